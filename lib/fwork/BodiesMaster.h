// The bodies of the master's transactions: the control command that the
// administrators' command sends it (Control, 71), and the notices among
// the masters of the central-manager list that carry nothing but their
// header (CMheartbeat 68, CMrequest 69, CMretiring 70). The central
// manager's name in CMtimeout (66) and CMnotify (67) is in BodiesSchedd.h.
// The wire form of every one is listed in docs/protocol.md.
#pragma once

#include "fwork/TransBody.h"

class Element;

namespace wq {

// Control (71): the control parameters, one CtlParms record (kind 303): the
// operation, the class list of a class drain or resume (its first entry the
// event name of an accounting event), the user name and process id the
// command claims (for log lines only: the master acts by the connection's
// uid). Answered with an Ack: 0 accepted, -1 refused.
struct ControlBody : TransBody {
    Element* parms = nullptr;
    const char* name() const override;
    bool route(BodyRoute& r) override;
};

}  // namespace wq
