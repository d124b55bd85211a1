// The bodies of the administration requests to the central manager that
// carry a record of their own. RunScheduler (134) asks for one negotiation
// cycle now; its record, WqRunSchedulerParms, says who asks (the claimed
// user name, checked against the connection's user). It is answered with
// one Ack: 0 accepted, -7 the requester is not an administrator, -4 the
// negotiator runs on its own interval. CkptUpdate (93), a schedule
// daemon's word that a checkpoint of a step started or ended, carries the
// checkpoint update record (CkptUpdateData, 84) and has no answer. The
// wire form of each is listed in docs/protocol.md.
#pragma once

#include "records/CmdParms.h"
#include "trans/TransBody.h"

class Element;

// RunScheduler (134): nothing of its own beyond the parameter record's
// common fields.
class WqRunSchedulerParms : public CmdParms {
public:
    explicit WqRunSchedulerParms(CmdType cmd = 0) : CmdParms(cmd) {}
    int sub_type() const override;
    static AllocFcn<WqRunSchedulerParms> _allocFcn;
    static WqRunSchedulerParms* allocate() { return new WqRunSchedulerParms; }
};

namespace wq {

struct RunSchedulerBody : TransBody {
    Element* parms = nullptr;
    const char* name() const override;
    bool route(BodyRoute& r) override;
};

// CleanMachCmd (21): `machines`, the names of machines declared down, one
// array element of strings. No answer.
struct CleanMachBody : TransBody {
    Element* machines = nullptr;
    const char* name() const override;
    bool route(BodyRoute& r) override { return r.item("machines", machines, 0); }
};

// ScheddInfoCmd (23): a schedule daemon's machine record (WqMachine, 6) in
// element form, decoded at once (ScheddInfo 19 carries it as an opaque
// block). Listed as "ScheddInfoRecord": the code shares its name with 19.
struct ScheddInfoRecordBody : TransBody {
    Element* record = nullptr;
    const char* name() const override { return "ScheddInfoRecord"; }
    bool route(BodyRoute& r) override;
};

struct CkptUpdateBody : TransBody {
    Element* update = nullptr;
    const char* name() const override;
    bool route(BodyRoute& r) override;
};

// RemoteCkptUpdate (146): the same update record, with the routing back to
// a command of another cluster in it; answered with one Ack 1.
struct RemoteCkptUpdateBody : CkptUpdateBody {
    const char* name() const override;
};

}  // namespace wq
