// The checkpoint records: the order (CkptParms) and what the step's
// checkpoint updates (CkptUpdateData) do to the data model's step.
#include "records/CkptParms.h"
#include "records/Step.h"

AllocFcn<CkptParms> CkptParms::_allocFcn(WQ_TYPE_CKPT_PARMS, &CkptParms::allocate);

// The table is built on the first call and shared by every later one. It starts from the CmdParms
// fields, so an order carries the command's own fields as well as those added here.
const FieldTable* CkptParms::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable(CmdParms::fields_table());
        t->add<&CkptParms::stepId>(WQ_CKPTPARMS_STEP_ID, "step_id");
        t->add<&CkptParms::replyHost>(WQ_CKPTPARMS_REPLY_HOST, "reply_host");
        t->add<&CkptParms::replyPort>(WQ_CKPTPARMS_REPLY_PORT, "reply_port");
        t->add<&CkptParms::privileged>(WQ_CKPTPARMS_PRIVILEGED, "privileged");
        t->add<&CkptParms::ckptTimeLimit>(WQ_CKPTPARMS_TIME_LIMIT, "ckpt_time_limit");
        t->add<&CkptParms::type>(WQ_CKPTPARMS_TYPE, "type");
        t->add<&CkptParms::option>(WQ_CKPTPARMS_OPTION, "option");
        // Absent when empty: an order without it encodes as before.
        t->add<&CkptParms::remoteParms>(WQ_CKPTPARMS_REMOTE_PARMS, "remote_parms").offered =
            [](Context& c, WqStream&) -> int { return static_cast<bool>(static_cast<CkptParms&>(c).remoteParms); };
        return t;
    }();
    return table;
}

// The type is a plain int that may hold a value outside the enum; 4, for example, gives the
// general "CHECKPOINT", so the result is never null.
const char* CkptParms::typeName() const {
    switch (type) {
        case CKPT_AND_CONTINUE:
            return "CHECKPOINT_AND_CONTINUE";
        case CKPT_AND_TERMINATE:
            return "CHECKPOINT_AND_TERMINATE";
        case CKPT_AND_HOLD:
            return "CHECKPOINT_AND_HOLD";
        case ABORT:
            return "ABORT_CHECKPOINT";
        default:
            return "CHECKPOINT";
    }
}

const char* CkptUpdateData::eventName() const {
    switch (event) {
        case REQUEST:
            return "request";
        case START:
            return "start";
        case FAILED:
            return "failed";
        case END:
            return "end";
        case START_FAIL:
            return "start failure";
        default:
            return "unknown";
    }
}

int CkptUpdateData::processCkptStart(Step* step) {
    if (!step) return -1;
    // An event whose startTime is 0 falls back on its time. processCkptEnd reads the stored value
    // when the end event brings no start time.
    step->editCkpt().ckptStartTime = startTime ? startTime : time;
    return 0;
}

int CkptUpdateData::processCkptEnd(Step* step) {
    if (!step) return -1;
    const int end = endTime ? endTime : time;
    const int start = startTime ? startTime : step->ckpt().ckptStartTime;
    // Both conditions must hold: an END with a nonzero return code takes the failure branch, which
    // leaves the good time, length and accumulated seconds as they were.
    if (event == END && returnCode == 0) {
        step->editCkpt().goodCkptTime = end;
        // An unknown start (0) or an end not after the start counts as length 0, so the total
        // never shrinks. Start 1000 and end 1090 give 90.
        const long long length = start > 0 && end > start ? static_cast<long long>(end) - start : 0;
        step->editCkpt().ckptElapseTime = static_cast<int>(length);
        // Added in 64 bits and capped, since the field is an int: 2147483600 plus 90 is stored as
        // 2147483647.
        const long long total = static_cast<long long>(step->ckpt().ckptAccumTime) + length;
        step->editCkpt().ckptAccumTime = total > 2147483647LL ? 2147483647 : static_cast<int>(total);
    } else {
        step->editCkpt().failCkptTime = end;
    }
    step->editCkpt().ckptInProgress = 0;
    return 0;
}
