// The central manager's notice that machines of a step stopped reporting
// (MachineFailure, code 2). Every listed machine must be one of the step's:
// only then are their live statuses marked failed (14) with a text naming
// the machines, and the step stored. The answer goes back first; the state
// machine sees the change only when it was delivered, otherwise the change
// is undone in memory and in the store.
#include <vector>

#include "core/KxDaemon.h"
#include "core/ScheddStep.h"
#include "log/Debug.h"
#include "records/Machine.h"
#include "records/Status.h"
#include "records/Step.h"
#include "traffic/CmOrders.h"
#include "trans/BodiesCmMonitor.h"
#include "xdr/WqStream.h"

namespace {

const char* const kWho = "MachineFailureInboundTx";

// What one status held before it was marked failed. Both the current and the previous code are
// kept because undo has to put back the pair.
struct Changed {
    Status* status;
    int code;
    int prev;
};

// The previous code is set first and the current one second, so that the second call leaves the
// first as the previous state. For a status that held code 5 with previous 3, the calls are
// state(3), then state(5). Reversing them would swap the pair.
void undo(std::vector<Changed>& changed) {
    for (Changed& c : changed) {
        c.status->state(c.prev);
        c.status->state(c.code);
        c.status->clearMessages();
    }
}

}  // namespace

MachineFailureInboundTransaction::~MachineFailureInboundTransaction() = default;

void MachineFailureInboundTransaction::do_command() {
    WqStream& s = *stream();
    auto* sender = dynamic_cast<WqMachine*>(machine());
    const char* from = sender ? sender->name().c_str() : "(unknown)";
    wq::MachineDownBody notice;
    const char* failed = nullptr;
    // A notice that cannot be decoded gets no ack: status 0 is set and the method returns before
    // any step is looked up or locked.
    if (!wq::decode_body(s, notice, &failed)) {
        if (String(failed ? failed : "") == "step")
            dprintfx(D_ALWAYS, "MACH_FAILURE: Error receiving step id from Central Manager on %s.\n", from);
        else
            dprintfx(D_ALWAYS, "MACH_FAILURE: Error receiving machine list from Central Manager on %s.\n", from);
        status_ = 0;
        return;
    }
    dprintfx(D_SCHEDD, "MACH_FAILURE: Received step id %s from Central Manager on %s.\n", notice.step.c_str(), from);
    dprintfx(D_SCHEDD, "MACH_FAILURE: Received %d failed machines:", static_cast<int>(notice.machines.size()));
    for (const String& m : notice.machines) dprintfx(D_SCHEDD | D_NOHEADER, " %s", m.c_str());
    dprintfx(D_SCHEDD | D_NOHEADER, "\n");

    KxDaemon* d = KxDaemon::theKxDaemon;
    // Without a daemon ss is null as well, so the later uses of d, all reached only with a step,
    // need no check of their own. The reference is given back at the end.
    ScheddStep* ss = d ? d->findStep(notice.step, kWho) : nullptr;
    // The value sent back: 1 marked and stored, 0 the store failed, -1 the step or one of the
    // machines is not known here, -2 no listed machine had a live status.
    int result = -1;
    std::vector<Changed> changed;
    WqMachine* chosen = nullptr;
    if (!ss) {
        dprintfx(D_ALWAYS, "MACH_FAILURE: Could not find corresponding ScheddStep for %s.\n", notice.step.c_str());
    } else {
        dprintfx(D_FULLDEBUG, "MACH_FAILURE: Found corresponding ScheddStep for %s.\n", notice.step.c_str());
        // Held across the marking, the store, the ack and a possible undo, so that other holders
        // of the lock do not see a change that may yet be taken back.
        ss->lockStep(kWho);
        Step* st = ss->getStep();
        if (!st) {
            dprintfx(D_FULLDEBUG, "MACH_FAILURE: Could not find corresponding step for %s.\n", notice.step.c_str());
        } else {
            dprintfx(D_FULLDEBUG, "MACH_FAILURE: Found corresponding step for %s.\n", notice.step.c_str());
            // Every name is checked before anything changes: the notice is
            // the central manager's word about this daemon's own step.
            std::vector<std::pair<WqMachine*, Status*>> live;
            bool known = true;
            for (const String& name : notice.machines) {
                WqMachine* m = Machine::find_machine(name.c_str());
                Status* status = m ? st->statusOf(m) : nullptr;
                // A machine must have both a status in the step and a place in its machine list.
                // One bad name ends the loop with result -1, and machines already gathered in live
                // stay untouched.
                if (!status || ss->machineIndex(m) < 0) {
                    dprintfx(D_ALWAYS, "MACH_FAILURE: Machine %s, is not allocated to job step %s.\n", name.c_str(),
                             notice.step.c_str());
                    known = false;
                    break;
                }
                // A status that is already over is passed by without making the notice invalid; if
                // all are, the answer is -2.
                if (!status->isTerminated() && status->state() != Status::NO_STATUS && status->state() != 17)
                    live.emplace_back(m, status);
            }
            if (known) {
                for (auto& [m, status] : live) {
                    // Saved before the next line overwrites the state, else undo would have only
                    // the failed code to restore.
                    changed.push_back({status, status->state(), status->prevState()});
                    status->state(Status::TERMINATED);
                    // Ends as the last live machine in the notice's order. For A, B and C with C
                    // already terminated, B is chosen and carries the text, which still names all
                    // three.
                    chosen = m;
                }
                if (chosen) {
                    Status* cs = st->statusOf(chosen);
                    String text("The following machines failed while attempting to run the job step:\n");
                    for (const String& name : notice.machines) text += "\t" + name + "\n";
                    cs->mark(1);
                    cs->setMessage(text, 2);
                }
                if (changed.empty()) {
                    // The store comes before the ack, so a 1 is sent only for a change already
                    // stored. If the store fails, the statuses in memory are put back and 0 is
                    // sent.
                    result = -2;
                } else if (d->storeStep(ss, kWho) < 0) {
                    undo(changed);
                    result = 0;
                } else {
                    result = 1;
                }
                for (Changed& c : changed) c.status->mark(0);
            }
        }
    }
    status_ = KxDaemon::send_ack(s, result);
    if (!status_) dprintfx(D_ALWAYS, "MACH_FAILURE: Error sending acknowledgement for step %s.\n", notice.step.c_str());
    if (ss) {
        if (result > 0) {
            if (status_) {
                // Reached only with result 1, which needs at least one changed status, so chosen
                // is not null. The step is still locked during this call.
                d->jobStatusCommand(chosen, ss);
            } else {
                // The store already holds the failed statuses, so after the undo in memory the
                // step is stored a second time to replace them.
                undo(changed);
                d->storeStep(ss, kWho);
            }
        }
        // Unlock first, release last: ss must not be used once its reference is given up.
        ss->unlockStep(kWho);
        ss->rel_stepRef(kWho);
    }
}
