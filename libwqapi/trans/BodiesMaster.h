// The bodies of the master's transactions: the control command that the
// administrators' command sends it (Control, 71), and the notices among
// the masters of the central-manager list that carry nothing but their
// header (CMheartbeat 68, CMrequest 69, CMretiring 70). The central
// manager's name in CMtimeout (66) and CMnotify (67) is in BodiesSchedd.h.
// The wire form of every one is listed in docs/protocol.md.
#pragma once

#include "trans/TransBody.h"

class Element;

namespace wq {

// Control (71): the control parameters, one CtlParms record (kind 303): the
// operation, the class list of a class drain or resume (its first entry the
// event name of an accounting event), the user name and process id the
// command claims (for log lines only: the master acts by the connection's
// uid). Answered with an Ack: 0 accepted, -1 refused.
// The master's orders to the start daemon of its machine carry the same
// record: the class drain (DrainClass 85) and resume (ResumeClass 86), whose
// class list names the classes, and the accounting event (AcctEventStartd
// 61), whose first class names the event. None is answered.
struct ControlBody : TransBody {
    Element* parms = nullptr;
    explicit ControlBody(int code = 71) : code_(code) {}
    const char* name() const override;
    bool route(BodyRoute& r) override;

private:
    int code_;
};

// The master's on/off switches to its machine's daemons (ControlAccounting
// 113 and ControlReservationAccounting 145 at the schedule daemon, and the
// log switches): `value`, an integer element, 0 off and 1 on. Answered
// with one int (the schedule daemon's 1; not examined).
struct ControlSwitchBody : TransBody {
    Element* value = nullptr;
    explicit ControlSwitchBody(int code) : code_(code) {}
    const char* name() const override;
    bool route(BodyRoute& r) override { return r.item("value", value, 0); }
    // The switch's value; false when the element is no integer.
    bool on_off(int& v) const;

private:
    int code_;
};

// The answer to RequestSchedType (51) at a master, and to SendAllAdapters
// (120) at a central manager for a start daemon of version 91 or later:
// the tag 17038, the scheduler type (an integer element), the tag 17080,
// the preempt support type (an integer element), the end tag 4001.
struct SchedulerTypeAnswer : TransBody {
    static constexpr int kSchedulerTypeTag = 17038;
    static constexpr int kPreemptSupportTag = 17080;
    static constexpr int kEndTag = 4001;
    int scheduler_type = 0;
    int preempt_support = 0;
    const char* name() const override { return "SchedulerTypeAnswer"; }
    bool route(BodyRoute& r) override;
};

// The answer to GetScheddListTx (15): `schedds`, the names of the public
// schedule daemons that are up, one array element of strings.
struct ScheddListAnswer : TransBody {
    Element* schedds = nullptr;
    const char* name() const override { return "ScheddListAnswer"; }
    bool route(BodyRoute& r) override { return r.item("schedds", schedds, 0); }
};

}  // namespace wq
