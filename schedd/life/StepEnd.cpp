// Reject, hold, vacate and remove of a step, and its completion.
//
// Reject, vacate and remove fan one order out to each machine that still
// holds the step and finish only when none does: the state machine calls
// the same operation again on each machine's status report. Completion is
// the one place where a step's end is recorded; a step reaches it once.
//
// Every operation but queueVacateOrder runs with the step's "ScheddStep
// lock" held exclusively by its caller.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "config/ConfigSnapshot.h"
#include "core/CentralManagerTransactions.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "core/ScheddRecords.h"
#include "core/ScheddStep.h"
#include "intake/ArrivalTransactions.h"
#include "log/Debug.h"
#include "log/StepEvent.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Status.h"
#include "records/Step.h"
#include "records/StepVars.h"
#include "store/JobQueue.h"

namespace {

bool holdsStep(int code) {
    return (code >= Status::START_ACCEPTED && code <= Status::RUNNING) || code == Status::PREEMPTED || code == 19 ||
           code == 20;
}

// Vacate orders to every machine that still holds the step; true when none
// does any more. `who` prefixes the log lines.
bool sweepMachines(KxDaemon* d, ScheddStep* ss, const char* who, const char* verb) {
    bool finished = true;
    const String& id = ss->getStepId();
    for (int i = 0; i < ss->machineCount(); ++i) {
        int code = ss->machineCode(i);
        if (code == Status::COMPLETED || code == Status::TERMINATED) {
            ss->requeueStep(i, Status::NO_STATUS);
            code = Status::NO_STATUS;
        }
        if (code == Status::NO_STATUS) continue;
        finished = false;
        if (!holdsStep(code)) continue;
        WqMachine* m = ss->machineAt(i);
        if (!m) {
            dprintfx(D_ALWAYS, "%s: Step %s unable to queue vacate order to %s.\n", who, id.c_str(), "(none)");
            continue;
        }
        dprintfx(D_SCHEDD, "%s: Step %s %s vacate order to %s.\n", who, id.c_str(), verb, m->name().c_str());
        ss->requeueStep(i, Status::VACATE_SENT);
        d->sendStartdVacate(ss, i, 0);
    }
    return finished;
}

void removeFilesEverywhere(KxDaemon* d, ScheddStep* ss) {
    for (int i = 0; i < ss->machineCount(); ++i)
        if (ss->machineAt(i)) d->sendRmStartdFiles(ss, i);
}

}  // namespace

int KxDaemon::maxJobRejects() {
    std::shared_ptr<const ConfigSnapshot> cfg = theConfig();
    return cfg ? static_cast<int>(cfg->cluster().getInt(wq::setting::MAX_JOB_REJECT)) : -1;
}

int KxDaemon::actionOnMaxReject() {
    std::shared_ptr<const ConfigSnapshot> cfg = theConfig();
    String action = cfg ? cfg->cluster().getString(wq::setting::ACTION_ON_MAX_REJECT) : String("HOLD");
    return strcasecmp(action.c_str(), "CANCEL") == 0 ? 0 : 1;
}

void KxDaemon::rejectStep(ScheddStep* ss, int machine) {
    Step* s = ss->getStep();
    bool refusal = false;
    if (Status* st = ss->machineStatusAt(machine); st && st->messages().size() > 0) {
        dprintfx(D_ALWAYS, "REJECT_STEP: Step %s reject_count=%d rejected for this reason:", s->id().c_str(),
                 ss->reject_count);
        String text;
        for (int k = 0; k < st->messages().size(); ++k) {
            dprintfx(D_ALWAYS | D_NOHEADER, "\t%s", st->messages()[k].c_str());
            if (k > 0) text += "\n";
            text += st->messages()[k];
        }
        dprintfx(D_ALWAYS | D_NOHEADER, "\n");
        // The step shows why its machine refused it, the latest refusal in
        // place of an earlier one, until it is offered again.
        s->message = text;
        refusal = true;
    }
    if (ss->rejectMachine() < 0) ss->setRejectMachine(machine);
    if (!sweepMachines(this, ss, "REJECT_STEP", "queueing")) return;

    const int limit = maxJobRejects();
    if (limit >= 0 && ss->reject_count >= limit) {
        if (actionOnMaxReject() == 0) {
            dprintfx(D_ALWAYS, "REJECT_STEP: Step %s canceled because it has been rejected %d times.\n",
                     s->id().c_str(), ss->reject_count);
            completeNonRestartableJob(ss, MAIL_MAX_REJECTS);
            return;
        }
        holdStep(ss, rejectHoldType() != 0 ? WqHoldParms::SYSTEM : WqHoldParms::USER);
        dprintfx(D_ALWAYS, "REJECT_STEP: Step %s put on hold because it has been rejected %d times.\n", s->id().c_str(),
                 ss->reject_count);
        notifyUser(ss, MAIL_MAX_REJECTS, Step::REJECTED);
        ss->reject_count = 0;
    }
    WqMachine* rejecting = ss->machineAt(ss->rejectMachine());
    String name = rejecting ? rejecting->name() : String();
    ss->setRejectMachine(-1);
    // Back to Idle purges what is still queued for the step; the
    // remove-files orders come after that, to the machines of the last start.
    requeueStep(ss, Step::IDLE);
    tellCM(ss, Step::REJECTED, name);
    // The central manager's copy of the step, which the listings show,
    // takes the refusal from the job sent again after the rejection.
    if (refusal && ss->getJob() && !queueNegotiator(new JobArrivedOutboundTransaction(wq::TC_JobUpdate, ss->getJob())))
        dprintfx(D_ALWAYS, "REJECT_STEP: Cannot queue the update of step %s to the central manager.\n",
                 s->id().c_str());
    tellCkptAPI(ss);
    storeStep(ss, "void KxDaemon::rejectStep(ScheddStep*, int)");
    removeFilesEverywhere(this, ss);
}

void KxDaemon::vacateStep(ScheddStep* ss) {
    Step* s = ss->getStep();
    if (s->state() != Step::VACATE_PENDING) requeueStep(ss, Step::VACATE_PENDING);
    if (!sweepMachines(this, ss, "VACATE_STEP", "Queueing")) return;
    if (!s->stepVars().restart()) {
        completeNonRestartableJob(ss, MAIL_NONRESTARTABLE);
        return;
    }
    if (s->hasFlag(USER_HOLD)) holdStep(ss, WqHoldParms::USER);
    notifyUser(ss, MAIL_COMPLETION, Step::VACATED);
    requeueStep(ss, Step::IDLE);
    tellCM(ss, Step::VACATED);
    tellCkptAPI(ss);
    storeStep(ss, "void KxDaemon::vacateStep(ScheddStep*)");
    removeFilesEverywhere(this, ss);
}

void KxDaemon::removeStep(ScheddStep* ss) {
    Step* s = ss->getStep();
    const String& id = ss->getStepId();
    switch (s->state()) {
        case Step::NOT_RUN:
            requeueStep(ss, Step::REMOVED);
            return;
        case Step::REMOVED:
        case Step::COMPLETED:
            // Ended already: a late report or a second order counts nothing.
            return;
        case Step::REJECT_PENDING:
        case Step::VACATE_PENDING:
            requeueStep(ss, Step::REMOVE_PENDING);
            break;
        case Step::REMOVE_PENDING:
            break;
        default: {
            requeueStep(ss, Step::REMOVE_PENDING);
            if (ss->hasStepFlag(ScheddStep::STEP_PURGING)) return;
            int queued = ss->activeTransactionCount();
            if (queued > 0) {
                dprintfx(D_SCHEDD, "REMOVE_STEP: Step %s purging %d transactions before terminating.\n", id.c_str(),
                         queued);
                ss->setStepFlag(ScheddStep::STEP_PURGING);
                ss->purgeTransActions();
                ss->clearStepFlag(ScheddStep::STEP_PURGING);
                // A purged order may have ended the step already.
                if (s->state() != Step::REMOVE_PENDING) return;
            } else {
                dprintfx(D_SCHEDD, "REMOVE_STEP: Step %s no transactions to be purged.\n", id.c_str());
            }
            break;
        }
    }
    bool finished = true;
    const bool noAllocate = s->hasFlag(NO_ALLOCATE);
    for (int i = 0; i < ss->machineCount(); ++i) {
        int code = ss->machineCode(i);
        if (code == Status::NO_STATUS || code == Status::TERMINATED) {
            ss->requeueStep(i, Status::REMOVED);
            code = Status::REMOVED;
        }
        if (code == Status::REMOVED || code == Status::COMPLETED || noAllocate) continue;
        finished = false;
        if (!holdsStep(code)) continue;
        WqMachine* m = ss->machineAt(i);
        if (!m) {
            dprintfx(D_ALWAYS, "REMOVE_STEP: Step %s unable to queue remove order to %s.\n", id.c_str(), "(none)");
            continue;
        }
        dprintfx(D_SCHEDD, "REMOVE_STEP: Step %s queueing remove order to %s.\n", id.c_str(), m->name().c_str());
        ss->requeueStep(i, Status::REMOVE_SENT);
        sendStartdRemove(ss, i);
    }
    if (finished) completeStep(ss, Step::REMOVED);
}

void KxDaemon::doJobRemoveCommand(ScheddStep* ss) {
    Step* s = ss->getStep();
    dprintfx(D_SCHEDD, "REMOVE_STEP: Step %s starting remove.\n", s->id().c_str());
    int state = s->state();
    if (Step::hasEnded(state)) {
        dprintfx(D_SCHEDD, "REMOVE_STEP: Cannot remove step %s, remove already in progress.\n", s->id().c_str());
        return;
    }
    Job* j = s->job();
    if (j && j->isInteractive() && s->hasFlag(NO_ALLOCATE)) tellISS(ss);
    if (state != Step::RUNNING) ss->setStepFlag(ScheddStep::STEP_REMOVED_NOT_RUNNING);
    removeStep(ss);
}

void KxDaemon::completeNonRestartableJob(ScheddStep* ss, MailId kind) {
    Step* s = ss->getStep();
    dprintfx(D_ALWAYS, "COMPLETE_NONRESTARTABLE_JOB: Step %s Completing.\n", s->id().c_str());
    s->completionDate = static_cast<int>(time(nullptr));
    notifyUser(ss, kind, Step::REMOVED);
    tellCM(ss, Step::REMOVED);
    // The central manager has been told: the removal's completion is not
    // reported a second time.
    ss->setStepFlag(ScheddStep::STEP_NO_CM_REPORT);
    doJobRemoveCommand(ss);
}

void KxDaemon::holdStep(ScheddStep* ss, int type) {
    auto* parms = new WqHoldParms(2);
    parms->steps.insert(ss->getStepId());
    sendHoldCmd(parms, type);
}

void KxDaemon::holdJob(const String& jobId, int type) {
    auto* parms = new WqHoldParms(2);
    parms->jobs.insert(jobId);
    sendHoldCmd(parms, type);
}

void KxDaemon::queueVacateOrder(ScheddStep* ss) {
    static const char kWho[] = "KxDaemon::queueVacateOrder";
    KxDaemon* d = theKxDaemon;
    if (!d || !ss) return;
    ss->readLockStep(kWho);
    for (int i = 0; i < ss->machineCount(); ++i) {
        if (!ss->machineAt(i)) {
            dprintfx(D_ALWAYS, "REJECT_PROC: %s unable to queue vacate order to %s.\n", ss->getStepId().c_str(),
                     "(none)");
            continue;
        }
        d->sendStartdVacate(ss, i, 1);
    }
    ss->unlockStep(kWho);
}

// ---- completion ------------------------------------------------------------------------

void KxDaemon::completeStep(ScheddStep* ss, int final) {
    static const char kWho[] = "void KxDaemon::completeStep(ScheddStep*, Step::state_code)";
    Step* s = ss->getStep();
    if (!s) return;
    // Each step ends once: a report or an order that arrives after the end
    // (a duplicate completion, a late removal) is not recorded again.
    if (s->state() == final && (final == Step::COMPLETED || final == Step::REMOVED || final == Step::NOT_RUN)) {
        dprintfx(D_SCHEDD, "%s: Step %s has ended already as %s.\n", kWho, s->id().c_str(), s->stateName());
        return;
    }
    s->completionDate = static_cast<int>(time(nullptr));
    // The final statuses carried the last usage of each machine.
    s->recalcUsageTotal();
    dprintfx(D_SCHEDD, "%s: Step %s has used %s.\n", kWho, s->id().c_str(), usageText(*s).c_str());
    tellCkptAPI(ss);
    storeCompleteStepStatus(s, final);
    wq::log_step_event(wq::StepEvent::Ended, s->id().c_str(),
                       ("state=" + wq::step_event_word(Step::stateName(final))).c_str());
    // That wrote the whole step: nothing gathered before is left to store.
    ss->storePending = false;
    const bool report = !ss->hasStepFlag(ScheddStep::STEP_NO_CM_REPORT);
    switch (final) {
        case Step::COMPLETED:
            notifyUser(ss, MAIL_COMPLETION, Step::COMPLETED);
            if (report) {
                dprintfx(D_SCHEDD, "%s: Telling CM that step %s is complete.\n", kWho, s->id().c_str());
                tellCM(ss, Step::COMPLETED, s->completionCode);
            }
            break;
        case Step::REMOVED:
            notifyUser(ss, MAIL_COMPLETION, Step::REMOVED);
            if (report) tellCM(ss, Step::REMOVED);
            break;
        case Step::NOT_RUN:
            notifyUser(ss, MAIL_NOT_RUNNABLE, Step::NOT_RUN);
            break;
        default:
            break;
    }
    // The central manager knows the end now: nothing later reports it again.
    ss->setStepFlag(ScheddStep::STEP_NO_CM_REPORT);
    // The orders go out before the requeue can start the job's termination.
    removeFilesEverywhere(this, ss);
    Job* j = s->job();
    if (j && j->isInteractive() && !s->hasFlag(NO_ALLOCATE)) tellAPI(ss);
    recordCkptFileName(s);
    requeueStep(ss, final);
}

void KxDaemon::storeCompleteStepStatus(Step* s, int state) {
    static const char kWho[] = "void KxDaemon::storeCompleteStepStatus(Step*, Step::state_code)";
    int old = s->state();
    dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", s->id().c_str(),
             Step::stateName(s->prevState()), Step::stateName(old), Step::stateName(state));
    s->setState(state);
    JobQueue* q = jobQueueStore();
    if (q) {
        const bool sizes = dprintf_flag_is_set(D_FULLDEBUG);
        long long data0 = sizes ? q->dataSize() : 0, file0 = sizes ? q->fileSize() : 0;
        if (q->update(*s) < 0) {
            int err = errno;
            dprintfx(D_ALWAYS, "storeCompleteStepStatus: Cannot store updated step %s, errno = %d (%s)\n",
                     s->id().c_str(), err, strerror(err));
        }
        if (sizes) {
            long long data1 = q->dataSize(), file1 = q->fileSize();
            dprintfx(D_FULLDEBUG,
                     "%s: Step %s updated in Job Queue -- Data size = %d(%d), File size increased by %d(%d)\n", kWho,
                     s->id().c_str(), static_cast<int>(data1 - data0), static_cast<int>(data1),
                     static_cast<int>(file1 - file0), static_cast<int>(file1));
        }
    }
    dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", s->id().c_str(), Step::stateName(old),
             Step::stateName(state), Step::stateName(old));
    s->setState(old);
}

void KxDaemon::recordCkptFileName(Step* s) {
    StepVars& v = s->stepVars();
    if (v.checkpoint == StepVars::CHECKPOINT_NO) return;
    std::shared_ptr<const ConfigSnapshot> cfg = theConfig();
    if (!cfg || cfg->cluster().getInt(wq::setting::CKPT_CLEANUP_INTERVAL) <= 0) return;
    String line = v.ckptDir.length() ? String(v.ckptDir) + "/" + String(v.ckptFile) : String(v.ckptFile);
    // The cleanup's recorder refuses an empty name or one with a line end.
    recordCkptFile(line);
}
