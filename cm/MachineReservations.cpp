// A machine's view of the reservations that hold it, and the per-node
// placement check of its adapters. This build has no advance reservations
// yet, so no machine is held by one: the overlap tests answer "none" and
// an availability test looks only at the permission and the running steps.
#include "cmMachine.h"
#include "cmStep.h"
#include "config/WqConfigRecords.h"
#include "util/Adapter.h"
#include "util/Debug.h"

bool cmMachine::overlapWithReservation(cmStep*, int) {
    return false;
}

int cmMachine::availableForReservation(int begin, int, cmReservation*, int who) {
    const char* fn = "int cmMachine::availableForReservation(int, int, cmReservation*, RESPrio)";
    lock(fn);
    int answer = 4;
    if (!reservation_permitted()) {
        answer = 0;
    } else {
        // Running steps that end after the window begins.
        bool overlap = false, only_preemptable = true;
        resident_steps.for_each([&](cmStep* s) {
            if (s->hard_end <= begin) return;
            overlap = true;
            if (!s->preemptable) only_preemptable = false;
        });
        if (overlap) {
            RecordRef<WqCluster> c = WqConfigRecords::cluster();
            const bool high = c && stricmp(c->getString(wq::setting::RESERVATION_PRIORITY).c_str(), "high") == 0;
            answer = who == 3 && high && only_preemptable ? 3 : 2;
        }
    }
    RESprio = answer;
    unlock(fn);
    return answer;
}

bool cmMachine::hasAdapter(const WqAdapter* adapter) const {
    if (!adapter) return false;
    ContextVector<WqAdapter>& list = const_cast<cmMachine*>(this)->adapters();
    for (int i = 0; i < list.size(); ++i) {
        const WqAdapter* a = list[i];
        if (a && a->adapterName() == adapter->adapterName() && a->networkType() == adapter->networkType()) return true;
    }
    return false;
}
