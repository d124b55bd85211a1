// The step state machine: a start daemon's status for one machine of a
// step (or the status the daemon applies in its place, Purge.cpp) moves the
// step through Pending, Starting and Running to its end. One handler per
// current state of the step chooses the next state from the machine's new
// status; reject, vacate, remove and completion are StepEnd.cpp.
//
// Every entry runs with the step's "ScheddStep lock" held by the caller.
#include "core/CentralManagerTransactions.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "core/ScheddRecords.h"
#include "core/ScheddStep.h"
#include "intake/ArrivalTransactions.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Status.h"
#include "records/Step.h"
#include "store/JobQueue.h"

namespace {

// The caller must know that the step exists, as getStep() is not checked here. A step without a
// job counts as not interactive.
bool interactive(ScheddStep* ss) {
    Job* j = ss->getStep()->job();
    return j && j->isInteractive();
}

// Compares the code the step keeps for each machine, the one ss->requeueStep(i, code) sets. That
// is a different call from KxDaemon::requeueStep(ss, state), which moves the step itself. With no
// machines the answer is true.
bool allAt(ScheddStep* ss, int code) {
    for (int i = 0; i < ss->machineCount(); ++i)
        if (ss->machineCode(i) != code) return false;
    return true;
}

// A stored status that carries the not-yet-applied mark (a change stored
// but not yet run through the state machine when the daemon stopped).
bool storedStatusIsPending(ScheddStep* ss, int index) {
    // The index counts positions in the step's machine list, so the list is walked with a counter
    // beside the cursor. An index past the end, a missing step or a missing status all give false.
    Step* s = ss ? ss->getStep() : nullptr;
    if (!s) return false;
    UiLink* cursor = nullptr;
    int i = 0;
    for (WqMachine* m = s->machineList().next(cursor); m; m = s->machineList().next(cursor), ++i) {
        if (i != index) continue;
        Status* st = s->machineList().attribute(cursor);
        return st && st->mark() != 0;
    }
    return false;
}

// The cast may yield null for a machine of another kind; jobStatusCommand handles that by logging
// it and doing nothing.
void applyStoredMachineStatus(Machine* m, ScheddStep* ss) {
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (d) d->jobStatusCommand(dynamic_cast<WqMachine*>(m), ss);
}

// The start-up scan re-applies such statuses through the state machine.
[[maybe_unused]] const bool kStoredStatusHooks = (KxDaemon::storedStatusPending = &storedStatusIsPending,
                                                  KxDaemon::applyStoredStatus = &applyStoredMachineStatus, true);

}  // namespace

// Returns -1 when there is no queue store or no step, otherwise what the queue's update returned.
// The flush argument lets a caller put off forcing the write to disk.
int KxDaemon::storeStep(ScheddStep* ss, const char* caller, JobQueue::Flush flush) {
    JobQueue* q = jobQueueStore();
    Step* s = ss ? ss->getStep() : nullptr;
    if (!q || !s) return -1;
    // This writes the whole step: a store gathered before is done with it.
    ss->storePending = false;
    // The sizes are read only when full debugging is on. If data grows from 5000 to 5600 and the
    // file from 8000 to 8200, the line shows 600(5600) and 200(8200): growth first, new total in
    // brackets.
    const bool sizes = dprintf_flag_is_set(D_FULLDEBUG);
    long long data0 = sizes ? q->dataSize() : 0, file0 = sizes ? q->fileSize() : 0;
    int rc = q->update(*s, flush);
    if (sizes) {
        long long data1 = q->dataSize(), file1 = q->fileSize();
        dprintfx(D_FULLDEBUG, "%s: Step %s updated in Job Queue -- Data size = %d(%d), File size increased by %d(%d)\n",
                 caller, s->id().c_str(), static_cast<int>(data1 - data0), static_cast<int>(data1),
                 static_cast<int>(file1 - file0), static_cast<int>(file1));
    }
    return rc;
}

// While the step's reports are being gathered, this only leaves a note in storePending, and the 0
// returned means noted, not written. Several transitions in one batch thus cost one write.
int KxDaemon::storeStepGathered(ScheddStep* ss, const char* caller) {
    if (ss && ss->storeGathering) {
        // The step's report lane stores it once its queued reports are in.
        ss->storePending = true;
        return 0;
    }
    // The central manager heard of the change before; a start daemon tells
    // it again should a power loss take the write.
    return storeStep(ss, caller, JobQueue::Flush::Later);
}

// Entry for a status already placed in the step's machine record, by a report or by the start-up
// scan. It copies the record into the step's bookkeeping and then runs the state machine with the
// record's state.
void KxDaemon::jobStatusCommand(WqMachine* m, ScheddStep* ss) {
    Step* s = ss ? ss->getStep() : nullptr;
    Status* record = (s && m) ? s->statusOf(m) : nullptr;
    if (!record) {
        dprintfx(D_ALWAYS, "JOB_STATUS: Step %s unable to update status for machine %s.\n", s ? s->id().c_str() : "",
                 m ? m->name().c_str() : "");
        return;
    }
    // The not-yet-applied mark is cleared before the transition, so that the store made by a
    // handler writes the status as applied and the start-up scan does not run it again.
    record->mark(0);
    // The first report with a real start time sets the step's; later machines do not move it.
    if (s->startTime == 0 && record->startTime() > 0) s->startTime = record->startTime();
    int index = ss->machineIndex(m);
    if (index < 0) {
        dprintfx(D_ALWAYS, "JOB_STATUS: Step %s unable to update status for machine %s.\n", s->id().c_str(),
                 m->name().c_str());
        return;
    }
    // Must come before updateJobStatus, because followSuspension reads the machine statuses and
    // needs to see the new one.
    ss->setMachineStatus(index, record);
    updateJobStatus(ss, record->state(), index);
}

// Chooses the handler by the step's current state; the handler then chooses by the machine's
// status. The purge and force paths enter here directly with a code and an index, without going
// through jobStatusCommand.
int KxDaemon::updateJobStatus(ScheddStep* ss, int status, int index) {
    Step* s = ss ? ss->getStep() : nullptr;
    if (!s) return 1;
    WqMachine* m = ss->machineAt(index);
    dprintfx(D_SCHEDD, "JOB_STATUS: Step %s has current state (%s) on server (%s). Updating to new state.\n",
             s->id().c_str(), s->stateName(), m ? m->name().c_str() : "unknown");
    // States without a case fall to the default, so a late report for a step in such a state
    // changes nothing. The drain check still runs afterwards.
    switch (s->state()) {
        case Step::IDLE:
        case Step::UNEXPANDED:
            handleIdle(ss, status);
            break;
        case Step::PENDING:
            handlePending(ss, status, index);
            break;
        case Step::STARTING:
            handleStarting(ss, status, index);
            break;
        case Step::RUNNING:
            handleRunning(ss, status, index);
            break;
        case Step::COMPLETE_PENDING:
            handleCompletePending(ss, status, index);
            break;
        case Step::REJECT_PENDING:
            handleRejectPending(ss, status, index);
            break;
        case Step::REMOVE_PENDING:
            handleRemovePending(ss, status, index);
            break;
        case Step::VACATE_PENDING:
            handleVacatePending(ss, status, index);
            break;
        case Step::PREEMPTED:
            handlePreempted(ss, status, index);
            break;
        case Step::PREEMPT_PENDING:
            handlePreemptPending(ss, status, index);
            break;
        case Step::RESUME_PENDING:
            handleResumePending(ss, status, index);
            break;
        default:
            break;
    }
    // A draining daemon whose last active step ended is drained now; the
    // central manager hears of it at once.
    checkDrained();
    return 1;
}

// ---- the reactions the rows share --------------------------------------------------

namespace {

// The five ways a terminal status can end a step. TERMINATED and VACATED share one; removal by the
// system is kept apart from an ordinary one because it sets no step messages.
enum class End { Complete, Reject, Remove, Vacate, SysRemove };

}  // namespace

// The common reaction of the running family to a terminal status, or false
// when the status is not one of them.
static bool terminalReaction(KxDaemon* d, ScheddStep* ss, int status, int i) {
    End e;
    switch (status) {
        case Status::COMPLETED:
            e = End::Complete;
            break;
        case Status::REJECTED:
            e = End::Reject;
            break;
        case Status::REMOVED:
            e = End::Remove;
            break;
        case Status::TERMINATED:
        case Status::VACATED:
            e = End::Vacate;
            break;
        case Status::SYSTEM_REMOVED:
            e = End::SysRemove;
            break;
        default:
            return false;
    }
    // An interactive step is not sent back to wait: a reject or a vacate becomes a removal, with
    // the step messages set first. A batch step goes through rejectStep or vacateStep instead.
    const bool api = interactive(ss);
    switch (e) {
        case End::Complete:
            // The machine's code has to be COMPLETED before handleCompletion runs, since that
            // method goes through the codes of all machines to see whether the step is finished.
            ss->requeueStep(i, Status::COMPLETED);
            d->handleCompletion(ss);
            break;
        case End::Reject:
            if (api) {
                d->setStepMessages(ss, i);
                ss->requeueStep(i, Status::REMOVED);
                d->removeStep(ss);
            } else {
                // The machine's code is wiped to NO_STATUS because it no longer holds the step,
                // and the step is put in REJECT_PENDING before rejectStep deals with its other
                // machines.
                ss->requeueStep(i, Status::NO_STATUS);
                d->requeueStep(ss, Step::REJECT_PENDING);
                d->rejectStep(ss, i);
            }
            break;
        case End::Remove:
            if (api) d->setStepMessages(ss, i);
            ss->requeueStep(i, Status::REMOVED);
            d->removeStep(ss);
            break;
        case End::Vacate:
            if (api) {
                d->setStepMessages(ss, i);
                ss->requeueStep(i, Status::REMOVED);
                d->removeStep(ss);
            } else {
                ss->requeueStep(i, Status::NO_STATUS);
                d->vacateStep(ss);
            }
            break;
        // The handlers of the pending-end states pass SYSTEM_REMOVED on purpose for statuses that
        // came in as something else, to get a removal that leaves the step messages alone.
        case End::SysRemove:
            ss->requeueStep(i, Status::REMOVED);
            d->removeStep(ss);
            break;
    }
    return true;
}

// True when the machine still holds the step, so that an end already under way has to be pursued
// there. The range test relies on the numeric order of the Status values, so a new value placed
// between START_ACCEPTED and RUNNING would count as active.
static bool stillActive(int status) {
    return (status >= Status::START_ACCEPTED && status <= Status::RUNNING) || status == Status::PREEMPTED;
}

// ---- one handler per state ---------------------------------------------------------

void KxDaemon::handleIdle(ScheddStep* ss, int status) {
    // An idle step has nothing running to end, so a reject or vacate of a batch step is ignored. A
    // removal still has to be carried out, and for an interactive step a reject or a vacate means
    // the same.
    const bool api = interactive(ss);
    if (status == Status::REMOVED || (api && (status == Status::REJECTED || status == Status::VACATED))) removeStep(ss);
}

// READY is recorded first, then the step moves on only if it was the last machine missing; both
// markStepRunning (for interactive steps) and tryToEnqueue test that. A status that is neither a
// start nor terminal is ignored.
void KxDaemon::handlePending(ScheddStep* ss, int status, int i) {
    switch (status) {
        case Status::READY:
            ss->requeueStep(i, Status::READY);
            if (interactive(ss))
                markStepRunning(ss);
            else
                tryToEnqueue(ss);
            return;
        case Status::SOME_RUNNING:
        case Status::RUNNING:
            switchToStarting(ss, status, i);
            return;
        default:
            terminalReaction(this, ss, status, i);
    }
}

// Handles a machine that reports running while the step is still PENDING. Machines that had only
// accepted the start are raised to READY: with codes START_ACCEPTED, READY, START_ACCEPTED and
// RUNNING from machine 0, a batch step ends with RUNNING, READY, READY and is itself marked
// running.
void KxDaemon::switchToStarting(ScheddStep* ss, int status, int i) {
    for (int k = 0; k < ss->machineCount(); ++k)
        if (ss->machineCode(k) == Status::START_ACCEPTED) ss->requeueStep(k, Status::READY);
    handleStarting(ss, status, i);
}

// The first running machine is enough to mark a batch step as running. Reports from the others
// then arrive in handleRunning, which doesn't record them, so their codes can stay READY for the
// whole run; resumeStep allows for that.
void KxDaemon::handleStarting(ScheddStep* ss, int status, int i) {
    if (status == Status::SOME_RUNNING || status == Status::RUNNING) {
        ss->requeueStep(i, Status::RUNNING);
        markStepRunning(ss);
        return;
    }
    terminalReaction(this, ss, status, i);
}

namespace {

// Whether a machine of the step has it suspended (its tasks stopped there).
bool suspendedSomewhere(ScheddStep* ss) {
    // Looks at the machines' Status records rather than their codes, because handleRunning leaves
    // the codes untouched on a suspension.
    for (int i = 0; i < ss->machineCount(); ++i)
        if (Status* st = ss->machineStatusAt(i); st && st->state() == Status::SUSPENDED) return true;
    return false;
}

}  // namespace

// A running step stopped on a machine (the machine suspended) or running
// there again: the step's mark follows, and the central manager takes it
// from the step sent again, so that the listings show it.
static void followSuspension(KxDaemon* d, ScheddStep* ss) {
    Step* s = ss->getStep();
    const bool stopped = suspendedSomewhere(ss);
    // Only a change of the whole step is stored and sent on. If two machines are suspended and one
    // runs again, the step is still stopped and nothing happens until the second one runs too.
    if (stopped == s->hasFlag(MACHINE_SUSPENDED)) return;
    if (stopped)
        s->setFlag(MACHINE_SUSPENDED);
    else
        s->clearFlag(MACHINE_SUSPENDED);
    dprintfx(D_ALWAYS, "JOB_STATUS: Step %s is %s.\n", s->id().c_str(),
             stopped ? "suspended on its machine" : "running again on its machines");
    d->storeStep(ss, "void KxDaemon::handleRunning(ScheddStep*, int, int)");
    if (ss->getJob() && !d->queueNegotiator(new JobArrivedOutboundTransaction(wq::TC_JobUpdate, ss->getJob())))
        dprintfx(D_ALWAYS, "JOB_STATUS: Cannot queue the update of step %s to the central manager.\n", s->id().c_str());
}

void KxDaemon::handleRunning(ScheddStep* ss, int status, int i) {
    // These reports concern a step that goes on running, so only the suspension mark may change;
    // the machine's code and the step's state stay as they are.
    if (status == Status::SUSPENDED || status == Status::SOME_RUNNING || status == Status::RUNNING) {
        followSuspension(this, ss);
        return;
    }
    // Removed by the system while running: the owner learns who.
    if (status == Status::SYSTEM_REMOVED) ss->messageText += "Waveqor";
    terminalReaction(this, ss, status, i);
}

// An active report means this machine has not finished yet, so completion is examined again. The
// step is already COMPLETE_PENDING, so handleCompletion does not repeat its orders to the other
// machines.
void KxDaemon::handleCompletePending(ScheddStep* ss, int status, int i) {
    if (stillActive(status)) {
        handleCompletion(ss);
        return;
    }
    terminalReaction(this, ss, status, i);
}

// Once a step is being rejected, a machine that reports COMPLETED does not turn it into a
// completed step: its code is cleared and the rejection goes on.
void KxDaemon::handleRejectPending(ScheddStep* ss, int status, int i) {
    const bool api = interactive(ss);
    switch (status) {
        case Status::COMPLETED:
            ss->requeueStep(i, Status::NO_STATUS);
            rejectStep(ss, i);
            return;
        case Status::REJECTED:
        case Status::TERMINATED:
        case Status::VACATED:
            if (api) {
                // Passed on as REMOVED rather than SYSTEM_REMOVED so that the interactive step's
                // messages are set before it is removed.
                terminalReaction(this, ss, Status::REMOVED, i);
            } else {
                ss->requeueStep(i, Status::NO_STATUS);
                rejectStep(ss, i);
            }
            return;
        case Status::REMOVED:
        case Status::SYSTEM_REMOVED:
            terminalReaction(this, ss, Status::SYSTEM_REMOVED, i);
            return;
        default:
            // The machine still holds the step, so the rejection is pursued again, with its code
            // left as it is.
            if (stillActive(status)) rejectStep(ss, i);
    }
}

// A removal can't be overtaken by another end: any status from COMPLETED to SYSTEM_REMOVED is
// treated as a system removal. This too depends on the numeric order of the Status values.
void KxDaemon::handleRemovePending(ScheddStep* ss, int status, int i) {
    if (stillActive(status)) {
        removeStep(ss);
        return;
    }
    if (status >= Status::COMPLETED && status <= Status::SYSTEM_REMOVED)
        terminalReaction(this, ss, Status::SYSTEM_REMOVED, i);
}

void KxDaemon::handleVacatePending(ScheddStep* ss, int status, int i) {
    // The machine has not let go of the step yet, so the vacate is pursued again and its code is
    // kept.
    if (stillActive(status)) {
        vacateStep(ss);
        return;
    }
    switch (status) {
        case Status::COMPLETED:
        case Status::REJECTED:
        case Status::TERMINATED:
        case Status::VACATED:
            // Whatever the machine says, the step was being vacated.
            terminalReaction(this, ss, Status::VACATED, i);
            return;
        case Status::REMOVED:
        case Status::SYSTEM_REMOVED:
            terminalReaction(this, ss, Status::SYSTEM_REMOVED, i);
            return;
        default:
            return;
    }
}

// Any sign of a restart moves the step to RESUME_PENDING after recording the machine's code. Only
// a running machine has the whole step evaluated at once; after START_ACCEPTED or READY that waits
// for the next report, in handleResumePending.
void KxDaemon::handlePreempted(ScheddStep* ss, int status, int i) {
    switch (status) {
        case Status::START_ACCEPTED:
            ss->requeueStep(i, Status::START_ACCEPTED);
            requeueStep(ss, Step::RESUME_PENDING);
            return;
        case Status::READY:
            ss->requeueStep(i, Status::READY);
            requeueStep(ss, Step::RESUME_PENDING);
            return;
        case Status::SOME_RUNNING:
        case Status::RUNNING:
            ss->requeueStep(i, Status::RUNNING);
            requeueStep(ss, Step::RESUME_PENDING);
            resumeStep(ss);
            return;
        default:
            terminalReaction(this, ss, status, i);
    }
}

// A batch step may still be starting when its preemption begins, so READY is recorded and the
// start carried on; tryToEnqueue leaves the state at PREEMPT_PENDING. For an interactive step
// READY is ignored.
void KxDaemon::handlePreemptPending(ScheddStep* ss, int status, int i) {
    if (status == Status::READY) {
        Job* j = ss->getStep()->job();
        if (j && !j->isInteractive()) {
            ss->requeueStep(i, Status::READY);
            tryToEnqueue(ss);
        }
        return;
    }
    if (status == Status::PREEMPTED) {
        // Recorded before switchToPreempted, which waits until all machines have this code.
        ss->requeueStep(i, Status::PREEMPTED);
        switchToPreempted(ss);
        return;
    }
    terminalReaction(this, ss, status, i);
}

void KxDaemon::handleResumePending(ScheddStep* ss, int status, int i) {
    switch (status) {
        case Status::START_ACCEPTED:
        case Status::READY:
            // The code is stored before resumeStep, which decides from the codes of all machines
            // and not from this status alone.
            ss->requeueStep(i, status);
            resumeStep(ss);
            return;
        case Status::SOME_RUNNING:
        case Status::RUNNING:
            ss->requeueStep(i, Status::RUNNING);
            resumeStep(ss);
            return;
        default:
            terminalReaction(this, ss, status, i);
    }
}

// ---- the transitions -----------------------------------------------------------------

void KxDaemon::tryToEnqueue(ScheddStep* ss) {
    Step* s = ss->getStep();
    // Called for each machine that becomes ready; the calls before the last one return here. With
    // three machines, codes READY, READY, START_ACCEPTED stop, and the third READY goes through.
    if (!allAt(ss, Status::READY)) return;
    if (s->state() != Step::PREEMPT_PENDING) requeueStep(ss, Step::STARTING);
    // Parallel and PVM steps need an explicit order to begin, sent to the first machine alone.
    // Steps of other modes only change state here and are stored.
    if (s->mode() == Step::PARALLEL || s->mode() == Step::PVM) {
        if (WqMachine* first = ss->machineAt(0)) {
            if (sendInitiateExec(ss))
                dprintfx(D_ALWAYS, "START_EXEC: Step %s InitiateExecOutbound sent to Startd on %s.\n", s->id().c_str(),
                         first->name().c_str());
        } else {
            dprintfx(D_ALWAYS, "START_EXEC: Step %s cannot queue InitiateExecOutbound to %s.\n", s->id().c_str(),
                     "its first machine");
        }
    }
    storeStepGathered(ss, "void KxDaemon::tryToEnqueue(ScheddStep*)");
}

void KxDaemon::markStepRunning(ScheddStep* ss) {
    Step* s = ss->getStep();
    // Several machines may report running, so this return keeps the dispatch count, the notices
    // and the mail to once per start.
    if (s->state() == Step::RUNNING) return;
    const bool api = interactive(ss);
    // An interactive step runs only when all its machines are ready, while a batch step gets here
    // with its first running machine.
    if (api && !allAt(ss, Status::READY)) return;
    ++ss->dispatchCount;
    requeueStep(ss, Step::RUNNING);
    if (api) tellAPI(ss);
    // The central manager is told before the store below, because storeStepGathered may delay the
    // write on the ground that the change is already known there.
    tellCM(ss, Step::RUNNING);
    notifyUser(ss, MAIL_RUNNING, Step::RUNNING);
    storeStepGathered(ss, "void KxDaemon::markStepRunning(ScheddStep*)");
}

void KxDaemon::handleCompletion(ScheddStep* ss) {
    Step* s = ss->getStep();
    WqMachine* primary = ss->machineAt(0);
    // The step's completion code is the exit status of its first machine, read from that machine's
    // Status record. Until that record says COMPLETED, completionCode is left alone.
    Status* first = primary ? s->statusOf(primary) : nullptr;
    const bool primaryDone = first && first->state() == Status::COMPLETED;
    if (primaryDone) s->completionCode = first->exitStatus();
    // When the first machine of a parallel step is done, the others are told to finish: with four
    // machines, orders go to 1, 2 and 3. Moving to COMPLETE_PENDING afterwards keeps a later call
    // from sending them again.
    if (s->mode() == Step::PARALLEL && primaryDone && s->state() != Step::COMPLETE_PENDING) {
        dprintfx(D_ALWAYS, "handleCompletion: Send CompleteJobCmd for step %s to %d machines.\n", s->id().c_str(),
                 ss->machineCount() - 1);
        for (int i = 1; i < ss->machineCount(); ++i) {
            WqMachine* m = ss->machineAt(i);
            if (!m) {
                dprintfx(D_ALWAYS, "handleCompletion: Unable to queue CompleteJobCmd to %s.\n", "(none)");
                continue;
            }
            if (sendCompleteJob(ss, i))
                dprintfx(D_SCHEDD, "handleCompletion: Sending CompleteJobCmd to %s.\n", m->name().c_str());
            else
                dprintfx(D_ALWAYS, "handleCompletion: Unable to queue CompleteJobCmd to %s.\n", m->name().c_str());
        }
        requeueStep(ss, Step::COMPLETE_PENDING);
    }
    bool finished = true;
    // Machines that hold nothing of the step count as completed. Codes COMPLETED, REMOVED, RUNNING
    // become COMPLETED, COMPLETED, RUNNING and the step waits; when machine 2 completes, the next
    // call finds all done and ends it.
    for (int i = 0; i < ss->machineCount(); ++i) {
        int code = ss->machineCode(i);
        if (code == Status::NO_STATUS || code == Status::REMOVED) {
            ss->requeueStep(i, Status::COMPLETED);
            code = Status::COMPLETED;
        }
        if (code != Status::COMPLETED) finished = false;
    }
    if (finished) completeStep(ss, Step::COMPLETED);
}

void KxDaemon::switchToPreempted(ScheddStep* ss) {
    // Preemption takes effect for the step as a whole: until the last machine is PREEMPTED it
    // stays in its present state.
    if (!allAt(ss, Status::PREEMPTED)) return;
    requeueStep(ss, Step::PREEMPTED);
    tellCM(ss, Step::PREEMPTED);
    storeStep(ss, "void KxDaemon::switchToPreempted(ScheddStep*)");
}

void KxDaemon::resumeStep(ScheddStep* ss) {
    // `early` holds while all codes are START_ACCEPTED or READY, `started` while all are READY or
    // RUNNING. The loop stops once neither can hold.
    bool early = true, started = true;
    for (int i = 0; i < ss->machineCount() && (early || started); ++i) {
        int code = ss->machineCode(i);
        if (code != Status::START_ACCEPTED && code != Status::READY) early = false;
        if (code != Status::READY && code != Status::RUNNING) started = false;
    }
    // All READY satisfies both tests, and early wins: the step goes to PENDING and is at once
    // taken through the normal start. If some machine has only accepted, it stays PENDING until
    // that one reports.
    if (early) {
        requeueStep(ss, Step::PENDING);
        tellCM(ss, Step::PENDING);
        if (interactive(ss))
            markStepRunning(ss);
        else
            tryToEnqueue(ss);
    } else if (started) {
        // READY with RUNNING lands here and the step is running again without a new start, so
        // dispatchCount is not raised and no mail is sent.
        requeueStep(ss, Step::RUNNING);
        tellCMRunning(ss, Step::RUNNING, Step::RESUME_PENDING);
    } else {
        // A mix such as START_ACCEPTED with RUNNING fits neither case; the step is left as it is,
        // unstored, until another report settles it.
        return;
    }
    storeStep(ss, "void KxDaemon::resumeStep(ScheddStep*)");
}
