// Commands between clusters, the schedule daemon's side.
//
// RemoteCmd (135), from a command of this cluster: its parameter record
// and where it waits; one int back at once (0 taken, -1 not readable or
// not the connection's user). The record is then relayed, over the TLS
// connection between clusters, to the first inbound schedule daemon of the
// addressed cluster that can be reached, as ScheddRemoteCmd (142).
//
// ScheddRemoteCmd (142), from another cluster's schedule daemon (proved by
// the TLS handshake; the record's word about its cluster must agree): one
// int back (0 taken, 2 this daemon is no inbound schedule daemon for that
// cluster, -1 not readable); then the command's user is mapped to a user
// of this cluster and the command goes to the central manager as that
// user (hold 40, cancel 39, priority 38, modify 35: RemoteModify.h).
//
// Every outcome and error goes back as return data: to the relaying
// schedule daemon of the command's cluster as RemoteReturn (136), which
// passes it on to the host and port where the command waits.
#pragma once

#include <vector>

#include "base/String.h"
#include "trans/TransAction.h"

class CmdParms;
class RemoteCmdParms;
class ReturnData;

class RemoteCmdInboundTransaction : public InboundTransAction {
public:
    RemoteCmdInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;
};

class ScheddRemoteCmdInboundTransaction : public InboundTransAction {
public:
    ScheddRemoteCmdInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;
    // A sender that is neither a machine of this cluster nor a TLS peer of
    // another cluster's schedule daemon: its record is not read.
    int validateFailure() override;
};

class RemoteReturnInboundTransaction : public InboundTransAction {
public:
    RemoteReturnInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;
    // A sender that is neither a machine of this cluster nor a TLS peer of
    // another cluster's schedule daemon: its record is not read.
    int validateFailure() override;
};

// A relayed hold, cancel or priority command on its way to this cluster's
// central manager, as the mapped user; the outcome returns to the command.
class UserCmdOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 3;
    // Takes over both records.
    UserCmdOutboundTransaction(int code, CmdParms* parms, RemoteCmdParms* remote);
    ~UserCmdOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override;

private:
    CmdParms* parms_;
    RemoteCmdParms* remote_;
    int retries_ = 0;
};

namespace remotecmd {

// Sends an outcome of a relayed command back towards the command: from
// this cluster's relaying daemon straight to the command, from the
// addressed cluster to the relaying daemon of the command's cluster. 1
// when it was sent or queued.
int return_to_command(const RemoteCmdParms& remote, int rc, const String& text);

// Notes that a command of user `uid` waits at host:port for the return
// data of a job this daemon sends to another cluster, so that RemoteReturn
// (136) passes them on to it.
void note_waiting_command(const String& host, int port, long uid);

// The word by which this cluster's stanza names this machine as one of its
// schedule daemons for other clusters ("" when it names none).
String my_gateway_word(const String& cluster);

// A checkpoint order (CkptParms), its user mapped: to the job's schedule
// daemon of this cluster (RemoteCkptRelay.h). Takes over both records.
void relay_ckpt(CmdParms* parms, RemoteCmdParms* remote);

// Sends `data` (the caller's reference is taken over) to the schedule
// daemon `schedd` of `cluster` as RemoteReturn (136), from a thread of
// its own, a few attempts; 1 when that thread started.
int pass_back(ReturnData* data, const String& cluster, const String& schedd);

}  // namespace remotecmd
