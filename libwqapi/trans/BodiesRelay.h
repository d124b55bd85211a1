// The body of a user command given for another cluster.
//
// RemoteCmd (135) goes from the command to a schedule daemon of its own
// cluster, ScheddRemoteCmd (142) from that schedule daemon to an inbound
// schedule daemon of the addressed cluster over the TLS connection between
// clusters. Both carry the same body: the command's parameter record (a
// hold, cancel, priority or modify record, routed whole) and the remote part
// (RemoteCmdParms), which says where the command waits for return data.
// Each is answered with one int (135: 0 taken, -1 not readable or not the
// connection's user; 142: 0 taken, 2 not an inbound schedule daemon for the
// sending cluster, -1 not readable). The wire form is listed in
// docs/protocol.md.
#pragma once

#include "trans/TransBody.h"

class Element;

namespace wq {

struct RemoteCmdBody : TransBody {
    int code;
    Element* parms = nullptr;   // any parameter record; the receiver checks its kind
    Element* remote = nullptr;  // a RemoteCmdParms record
    explicit RemoteCmdBody(int c = 135) : code(c) {}
    const char* name() const override;
    bool route(BodyRoute& r) override;
};

}  // namespace wq
