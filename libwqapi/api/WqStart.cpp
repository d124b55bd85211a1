// The external scheduler's start call (api/WqStart.h): one StartParms
// record to the central manager as Start (84), and its one-int answer.
#include "api/WqStart.h"

#include "api/WqCommand.h"
#include "api/WqQuery.h"
#include "model/Context.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"

int wq_start(const WqStartInfo* info) {
    if (!info || !info->step_id || !info->machines) return WQ_START_BAD_REQUEST;
    auto* p = new StartParms;
    p->get_ref("wq_start");
    p->name = info->step_id;
    for (const char** m = info->machines; *m; ++m) p->list0.insert(String(*m));
    for (const WqAdapterUsageInfo* a = info->adapters; a && a->device; ++a) {
        p->list1.insert(String(a->device));
        p->list2.insert(String(a->protocol ? a->protocol : ""));
        p->list3.insert(String(a->subsystem ? a->subsystem : ""));
        p->numberList.insert(a->window);
        p->wideNumbers.insert(static_cast<long long>(a->memory));
    }
    int rc = WQ_START_NOT_SENT;
    {
        WqCommand c("wq_start", wq::TC_Start);
        const int sent = c.sendTransaction(p, WQ_CM);
        if (sent == WqCommand::SENT || sent == WqCommand::REFUSED || c.answer() < 0) rc = c.answer();
        if (sent == WqCommand::NOT_SENT && c.answer() == 0) rc = WQ_START_NOT_SENT;
    }
    p->rel_ref("wq_start");
    return rc;
}

const char* wq_start_text(int code) {
    switch (code) {
        case WQ_START_OK:
            return "the step was started";
        case WQ_START_PROTOCOL_MISMATCH:
            return "the protocols differ between tasks";
        case WQ_START_NOT_SENT:
            return "no central manager answered";
        case WQ_START_NO_STEP:
            return "no such step";
        case WQ_START_BAD_REQUEST:
            return "the request was refused";
        case WQ_START_NOT_ADMINISTRATOR:
            return "only an administrator may start a step";
        case WQ_START_BAD_STATE:
            return "the step is not in a state that can be started";
        case WQ_START_NO_MACHINE:
            return "no such machine, or the machine is not available or busy";
        case WQ_START_NO_INITIATOR:
            return "the step's class has no free initiator on the machine";
        case WQ_START_NOT_MET:
            return "the step's requirements do not hold on the machine";
        case WQ_START_BAD_SHAPE:
            return "the machine list does not fit the step";
        case WQ_START_INTERNAL_SCHEDULER:
            return "the central manager does not run the external scheduler";
        case WQ_START_OUT_OF_ORDER:
            return "the entries of one machine are not consecutive";
        case WQ_START_NO_ADAPTER:
            return "an adapter is not on its machine";
        case WQ_START_ADAPTER_COUNT:
            return "the adapter usages do not fit the machine list";
        case WQ_START_IP_AND_US:
            return "one protocol is given with both US and IP";
        case WQ_START_UNKNOWN_PROTOCOL:
            return "unknown protocol";
        case WQ_START_EXCLUSIVE_PROTOCOL:
            return "MPI_XCPI or PVM is combined with another protocol";
        case WQ_START_BAD_SUBSYSTEM:
            return "a subsystem other than US or IP, or a user-space usage on an adapter without switch windows";
        default:
            return "unknown answer";
    }
}
