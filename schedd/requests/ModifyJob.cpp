// The modify request (ModifyJob.h).
#include "requests/ModifyJob.h"

#include <climits>

#include "core/KxDaemon.h"
#include "core/ScheddStep.h"
#include "log/Debug.h"
#include "records/Adapter.h"
#include "records/CmdParms.h"
#include "records/Node.h"
#include "records/Step.h"
#include "records/StepVars.h"
#include "records/Task.h"
#include "store/JobQueue.h"
#include "traffic/StartdOrders.h"
#include "trans/BodiesStepData.h"
#include "xdr/WqStream.h"

namespace {

// Applies a modify request to the steps it names. do_command decodes the request and hands its
// parameters to jobModifyCommand, which takes the steps one by one: under the step's lock it
// applies each change, queues an order to the start daemon if a running wall-clock limit grew, and
// stores the step. The request holds parallel lists, where entry k of the kinds goes with entry k
// of the numbers and texts, and each change is applied to each named step.
const char* const kWho = "void KxDaemon::jobModifyCommand(WqModifyParms*)";

// Sets the amount of `resource` of every task of the step; logs whether
// a task had it already.
void set_consumable(Step* st, const char* resource, long long amount, const String& id) {
    for (int n = 0; n < st->nodes().size(); ++n) {
        Node* node = st->nodes()[n];
        // The test of `node` stands in the loop condition, so an empty node slot ends the inner
        // loop before its tasks are touched.
        for (int t = 0; node && t < node->tasks().size(); ++t) {
            Task* task = node->tasks()[t];
            if (!task) continue;
            // Asked before the amount is set; afterwards the resource would be found in either
            // case and the message would always say Updated.
            const bool had = task->getResourceReq(String(resource)) != nullptr;
            // A negative amount is stored as 0, since the cast would turn -1 into
            // 18446744073709551615.
            task->addResourceReq(String(resource), static_cast<unsigned long long>(amount < 0 ? 0 : amount));
            dprintfx(
                D_FULLDEBUG,
                had ? "MODIFY: Updated %s to %lld for step %s.\n" : "MODIFY: Created %s with value %lld for step %s.\n",
                resource, amount, id.c_str());
        }
    }
}

// A limit grown by `seconds`, kept unlimited when it is.
long long grown(long long limit, long long seconds) {
    // A negative limit stands for unlimited, and adding to it could make it a real, very short
    // one: -1 plus 1800 would be 1799 seconds.
    if (limit < 0) return limit;
    // Compared by subtraction because the sum itself could overflow. 3600 grown by 1800 gives
    // 5400; a sum beyond the range stays at LLONG_MAX.
    return limit > LLONG_MAX - seconds ? LLONG_MAX : limit + seconds;
}

// The current and original hard (soft) limits grown by `seconds`, logged.
void grow_limits(StepVars& vars, bool hard, long long seconds) {
    const char* kind = hard ? "Hard" : "Soft";
    // Both old values are read first, for the messages after the change. Each limit grows from its
    // own value, so a current limit that differs from the original keeps its distance.
    const long long cur = hard ? vars.wallClockLimit.hard() : vars.wallClockLimit.soft();
    const long long orig = hard ? vars.origWallClockLimit.hard() : vars.origWallClockLimit.soft();
    if (hard) {
        vars.wallClockLimit.setHard(grown(cur, seconds));
        vars.origWallClockLimit.setHard(grown(orig, seconds));
    } else {
        vars.wallClockLimit.setSoft(grown(cur, seconds));
        vars.origWallClockLimit.setSoft(grown(orig, seconds));
    }
    dprintfx(D_FULLDEBUG, "Current %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", kind, cur,
             hard ? vars.wallClockLimit.hard() : vars.wallClockLimit.soft());
    dprintfx(D_FULLDEBUG, "Original %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", kind, orig,
             hard ? vars.origWallClockLimit.hard() : vars.origWallClockLimit.soft());
}

}  // namespace

void JobModifyInboundTransaction::do_command() {
    WqStream* s = stream();
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (!s || !d) return;
    dprintfx(D_SCHEDD, "MODIFY: Received Modify request from CM.\n");
    wq::JobModifyBody body;
    wq::BodyFree freed(body);
    status_ = wq::decode_body(*s, body);
    auto* parms = dynamic_cast<WqModifyParms*>(body.parms);
    // A record of another type counts as a failed receipt, though decoding succeeded; status_ is
    // set to 0 for both.
    if (!status_ || !parms) {
        dprintfx(D_ALWAYS, "MODIFY: Cannot receive command parameters.\n");
        status_ = 0;
        return;
    }
    d->jobModifyCommand(parms);
}

// `p` belongs to the body decoded in do_command, so nothing here may keep it beyond the call. Its
// kinds are changed in the process.
void KxDaemon::jobModifyCommand(WqModifyParms* p) {
    // These stay outside the step loop because the flag bits are cleared from the request's own
    // list while the first step is handled. Later steps no longer find them there and rely on the
    // values kept here.
    bool hard = false, soft = false, gang = false;
    for (int i = 0; i < p->steps.size(); ++i) {
        const String& id = p->steps[i];
        ScheddStep* ss = findStep(id, "jobModifyCommand->findStep");
        // Only this step is skipped; those named after it are still modified.
        if (!ss) {
            dprintfx(D_ALWAYS, "MODIFY: Cannot find step %s. No modification will be done.\n", id.c_str());
            continue;
        }
        ss->lockStep(kWho);
        Step* st = ss->getStep();
        // Set anew for each step. Left at 0 it means that no wall-clock change was asked for, and
        // no order goes to a start daemon.
        long long extension = 0;
        for (int k = 0; st && k < p->kinds.size(); ++k) {
            int& word = p->kinds[k];
            if (word & WqModifyParms::EXTEND_HARD) {
                hard = true;
                dprintfx(D_FULLDEBUG, "MODIFY: extend hard wall clock limit.\n");
            }
            if (word & WqModifyParms::EXTEND_SOFT) {
                soft = true;
                dprintfx(D_FULLDEBUG, "MODIFY: extend soft wall clock limit.\n");
            }
            if (word & WqModifyParms::GANG) {
                gang = true;
                dprintfx(D_FULLDEBUG, "MODIFY: CM is running GANG scheduler.\n");
            }
            // The flags share the word with the kind, so they must go before the switch:
            // WALL_CLOCK with EXTEND_HARD would match no case otherwise.
            word &= ~(WqModifyParms::EXTEND_HARD | WqModifyParms::EXTEND_SOFT | WqModifyParms::GANG);
            // A list shorter than the kinds yields 0 or an empty text, so nothing is read past its
            // end.
            const long long number = k < p->numberValues.size() ? p->numberValues[k] : 0;
            const String text = k < p->textValues.size() ? p->textValues[k] : String();
            StepVars& vars = st->stepVars();
            switch (word) {
                case WqModifyParms::EXECUTION_FACTOR:
                    st->execFactor = static_cast<double>(number);
                    dprintfx(D_FULLDEBUG, "MODIFY: Updated Execution Factor to %d for step %s.\n",
                             static_cast<int>(number), id.c_str());
                    break;
                case WqModifyParms::CONSUMABLE_CPUS:
                    set_consumable(st, "ConsumableCpus", number, id);
                    break;
                case WqModifyParms::CONSUMABLE_MEMORY:
                    set_consumable(st, "ConsumableMemory", number, id);
                    break;
                case WqModifyParms::WALL_CLOCK: {
                    // The request counts in minutes, the limits in seconds: 30 becomes 1800. A
                    // number too large to multiply is held at LLONG_MAX.
                    extension = number > LLONG_MAX / 60 ? LLONG_MAX : number * 60;
                    if (hard) grow_limits(vars, true, extension);
                    if (soft) grow_limits(vars, false, extension);
                    break;
                }
                case WqModifyParms::JOB_CLASS:
                    vars.jobClass = text;
                    dprintfx(D_FULLDEBUG, "MODIFY: Updated JOB_CLASS to %s for step %s.\n", text.c_str(), id.c_str());
                    break;
                case WqModifyParms::ACCOUNT:
                    vars.account = text;
                    dprintfx(D_FULLDEBUG, "MODIFY: Updated ACCOUNT_NO to %s for step %s.\n", text.c_str(), id.c_str());
                    break;
                case WqModifyParms::PREEMPTABLE:
                    st->preemptable = number != 0 ? 1 : 0;
                    dprintfx(D_FULLDEBUG, "MODIFY: Updated PREEMPTABLE to %d for step %s.\n", static_cast<int>(number),
                             id.c_str());
                    break;
                case WqModifyParms::SYSPRIO:
                    // The old priority has to be saved before the next line overwrites it.
                    st->prev_q_sysprio = st->q_sysprio;
                    st->q_sysprio = static_cast<int>(number);
                    st->setFlag(SYSPRIO_FIXED);
                    dprintfx(D_FULLDEBUG, "MODIFY: Updated SYSPRIO to %d for step %s.\n", static_cast<int>(number),
                             id.c_str());
                    break;
                // A kind not handled above changes nothing, but the step is still stored below.
                default:
                    break;
            }
        }
        // The running limits move with the step under every scheduler: the
        // start daemon of its primary machine times it too, and would end
        // it at the old limit.
        if (st && extension > 0 && (hard || soft)) {
            WqMachine* primary = ss->getPrimaryMachine();
            // A serial step has no master task: its one machine times it.
            if (!primary && Step::isRunningLike(st->state()) && ss->machineCount() == 1) primary = ss->machineAt(0);
            // The order needs the machine's index within the step. A step without a usable
            // machine, or whose machine is not in its list, gets -1 and only the message below.
            const int index = primary ? ss->machineIndex(primary) : -1;
            if (index < 0) {
                // A step that is not running has no running limits.
                dprintfx(gang ? D_ALWAYS : D_FULLDEBUG, "No primary machine is found for step %s\n", id.c_str());
            } else {
                if (gang)
                    dprintfx(D_FULLDEBUG,
                             "MODIFY: CM is running GANG: send wall clock limit change request to Startd on %s.\n",
                             primary->name().c_str());
                else
                    dprintfx(D_FULLDEBUG, "MODIFY: send wall clock limit change request to Startd on %s.\n",
                             primary->name().c_str());
                // The order carries the growth in seconds, not the new limit, and as an int:
                // anything above 2147483647 is cut to that.
                queueStartd(new ExtendWallClockLimitsOutboundTransaction(
                                ss, index, extension > INT_MAX ? INT_MAX : static_cast<int>(extension), hard, soft),
                            primary);
            }
        }
        if (st) {
            // Stored with the step's lock still held, so that no other holder of the lock changes
            // the step between the modification and the write.
            if (JobQueue* q = jobQueueStore()) {
                if (q->update(*st) < 0) dprintfx(D_ALWAYS, "MODIFY: Cannot update step %s in JobQueue.\n", id.c_str());
            }
            dprintfx(D_SCHEDD, "MODIFY: Step %s modified and stored.\n", id.c_str());
        }
        // The lock goes before the reference: the reference keeps the step in existence, and
        // releasing it first could leave nothing to unlock.
        ss->unlockStep(kWho);
        ss->rel_stepRef(kWho);
    }
}
