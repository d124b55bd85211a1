// Steps that end: the completed list, their machines and counts given back,
// their job told, and for a named step the dependent steps of the job
// evaluated again. Steps that are preempted: the user- or system-preempted
// queue with the preempted counts of their user, group and machines.
#include <ctime>

#include "log/Debug.h"
#include "queues/StepQueues.h"
#include "state/ClassRec.h"
#include "state/UserRec.h"
#include "state/cmJob.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/Clock.h"

using queue_detail::first_node_has_machines;
using queue_detail::has_first_run_mach;

namespace {
constexpr int kRemovedCode = 1001;
constexpr int kNotRunCode = 1002;

const char* sid(cmStep* s) {
    return s->id().c_str();
}

// A normal exit publishes its exit status, anything else the code itself.
int return_code(int code) {
    // A wait status with its low seven bits clear is a normal exit with the status in the next
    // byte: 768 gives 3. A step killed by signal 9 has status 9 and is published as 9, and the two
    // special codes pass unchanged.
    if (code != kRemovedCode && code != kNotRunCode && (code & 0x7f) == 0) return (code >> 8) & 0xff;
    return code;
}
}  // namespace

// Returns 1 only for a step whose last state was already COMPLETED, before anything is changed,
// and 0 otherwise. A removed step may pass through twice, first as REMOVE_PENDING and later in its
// final state; the first pass stops before machines are given back or the job is told.
int cmQueues::enqueue_step_completed(cmStep* s, int no_cascade) {
    switch (s->state()) {
        case Step::REMOVE_PENDING:
            dprintfx(D_FULLDEBUG, "Step %s enqueued REMOVE_PENDING\n", sid(s));
            s->completionCode = kRemovedCode;
            break;
        case Step::REMOVED:
            dprintfx(D_FULLDEBUG, "Step %s enqueued REMOVED\n", sid(s));
            s->completionCode = kRemovedCode;
            break;
        case Step::CANCELED:
            dprintfx(D_FULLDEBUG, "Step %s enqueued CANCELED\n", sid(s));
            s->completionCode = kRemovedCode;
            break;
        case Step::NOT_RUN:
            dprintfx(D_FULLDEBUG, "Step %s enqueued NOTRUN\n", sid(s));
            s->completionCode = kNotRunCode;
            break;
        // The remaining states keep the completion code already stored in the step, unlike the
        // cases above, which overwrite it.
        default:
            dprintfx(D_FULLDEBUG, "Step %s enqueued COMPLETED; completion code %d\n", sid(s), s->completionCode);
            if (s->last_state == Step::COMPLETED) {
                dprintfx(D_ALWAYS, "Step %s already COMPLETED\n", sid(s));
                return 1;
            }
            break;
    }
    // True when the step has its machines under the backfill scheduler and no preemption has
    // intervened. It is worked out before run_mach_count is reset and before the step leaves its
    // queues.
    const bool holds_counts = backfill_scheduling() && has_first_run_mach(s) && first_node_has_machines(s) &&
                              s->prevState() != Step::PREEMPTED && !s->released_by_preempt;
    auto leave_queues = [&] {
        if (s->cm_flags & QUEUED_STEP) {
            leave_user_queues(s);
            // For an ended state add_to_user takes its first branch: the step lands in the
            // not-queued queues and unqueue_step is called, because QUEUED_STEP is still set.
            add_to_user(s);
        } else {
            s->clearFlag(MAX_QUEUED_STEP);
        }
    };
    if (s->state() == Step::REMOVE_PENDING) {
        if (!enqueue_completed(s)) WQEXCEPT("Step %s already in completed queue.", sid(s));
        leave_queues();
        // A remove-pending step keeps its place in the counts until it is removed.
        if (holds_counts) change_running(s, +1);
        return 0;
    }
    if (has_first_run_mach(s) && first_node_has_machines(s)) {
        // Takes back the extra count that the REMOVE_PENDING pass added, so that the step is not
        // left counted after its machines are returned.
        if (holds_counts && s->prevState() == Step::REMOVE_PENDING) change_running(s, -1);
        give_back_machines(s);
    }
    s->run_mach_count = 0;
    if (!enqueue_completed(s)) WQEXCEPT("Step %s already in completed queue.", sid(s));
    leave_queues();
    check_maxrunning(s);
    // A date that is already set is kept; zero stands for no date.
    if (s->completionDate == 0) s->completionDate = static_cast<int>(Clock::now());

    // CM_ACTIVE makes sure each step is reported to its job once. A second arrival raises an
    // exception instead of lowering the job's active count again.
    if (!(s->cm_flags & CM_ACTIVE)) WQEXCEPT("Step %s not active in job.", sid(s));
    s->cm_flags &= ~CM_ACTIVE;
    // Without a cm job the count is 0, which also rules out the cascade below.
    const int active = s->cmjob() ? s->cmjob()->job_completed() : 0;

    // Passes names whose first byte is above '@', such as letters and the underscore; an empty
    // name or a leading digit fails. The cast keeps bytes from 128 up from comparing as negative
    // numbers.
    if (static_cast<unsigned char>(s->name().c_str()[0]) > 64) {
        // The job's named value of the step answers from the step itself.
        dprintfx(D_NEGOTIATE, "step %s is COMPLETED, step name is %s, wait status is %x (hex), rc is %d\n", sid(s),
                 s->name().c_str(), s->completionCode, return_code(s->completionCode));
        // A nonzero no_cascade suppresses the reevaluation, and with no active step left in the
        // job there is nothing to evaluate.
        if (no_cascade == 0 && active > 0) cascade(s);
    }
    return 0;
}

// Only steps placed after s in the job are looked at. Each is locked, refiled if it is waiting on
// a dependency, and unlocked before the next, so the loop holds one such lock at a time.
void cmQueues::cascade(cmStep* s) {
    Job* job = s->job();
    if (!job) WQEXCEPT("Sustaining step %s cannot be found.", sid(s));
    int i = 0;
    const int n = job->stepCount();
    while (i < n && job->step(i) != s) ++i;
    if (i == n) WQEXCEPT("Sustaining step %s cannot be found.", sid(s));
    for (++i; i < n; ++i) {
        auto* it = dynamic_cast<cmStep*>(job->step(i));
        // Entries that are not cmStep objects are passed over.
        if (!it) continue;
        dprintfx(D_LOCKING, " LOCK: Requested lock for step %s in cm::enqueue_step_completed\n", sid(it));
        Step::writeLock(it, "int cm::enqueue_step_completed(cmStep*, int)", __LINE__);
        dprintfx(D_LOCKING, " LOCK: Acquired lock for step %s in cm::enqueue_step_completed\n", sid(it));
        // A step that still carries DEPENDENT_STEP has not been admitted, so finding it idle means
        // its state and its queues disagree.
        if (it->hasFlag(DEPENDENT_STEP) && it->state() == Step::IDLE)
            WQEXCEPT("Dependent step %s is IDLE and should be NOTQUEUED.", sid(it));
        if (it->hasFlag(DEPENDENT_STEP) && it->state() == Step::NOT_QUEUED) {
            // Left Not Queued, it is filed Idle again.
            refile_step(it, [this, it] {
                // The step must leave the not-queued queues first, since add_to_user refuses one
                // that is still there. add_to_user then evaluates the dependency: true goes on to
                // the limits, false becomes NOT_RUN, and undecided waits for another step to end.
                leave_user_not_queued(it);
                it->clearFlag(MAX_QUEUED_STEP);
                add_to_user(it);
            });
        }
        Step::unlock(it, "int cm::enqueue_step_completed(cmStep*, int)", __LINE__);
    }
}

// Adds or subtracts the step's tasks on each of its machines, under that machine's lock. With 2
// preempted initiators and 4 tasks, sign +1 gives 6 and a later -1 gives 2 again. The message is a
// format that must take the new count first and the machine name second.
void cmQueues::count_preempted(cmStep* s, int sign, const char* function, const char* message) {
    s->for_each_machine_usage([&](Node*, WqMachine* wm, NodeMachineUsage*, int tasks) {
        auto* m = dynamic_cast<cmMachine*>(wm);
        // Machines of another type carry no such counter and are skipped.
        if (!m) return true;
        dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", function, m->name().c_str());
        m->machine_lock().p();
        dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", function, m->name().c_str());
        m->preempted_initiators += sign * tasks;
        dprintfx(D_FULLDEBUG, message, m->preempted_initiators, m->name().c_str());
        m->machine_lock().v();
        dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", function, m->name().c_str());
        return true;
    });
}

// Entry for a step that becomes preempted. The machine counters rise here, while the user and
// group counters rise in the queue-specific enqueue, so both parts are needed for the totals to
// agree.
void cmQueues::enqueue_step_preempted(cmStep* s) {
    // With no machines on the first node there is nothing to count. That is accepted only for a
    // step without a first run machine, which is discarded; otherwise an exception is raised.
    if (!first_node_has_machines(s)) {
        if (has_first_run_mach(s)) WQEXCEPT("No machines assigned to pending or running step %s.", sid(s));
        discard(s);
        return;
    }
    bool hold_counts = true;
    // This step has assigned machines but no first run machine, so old completion data is wiped
    // and no running counts are kept for it.
    if (!has_first_run_mach(s)) {
        s->completionCode = 0;
        s->completionDate = 0;
        hold_counts = false;
    }
    count_preempted(s, +1, "void cm::enqueue_step_preempted(cmStep*)",
                    "enqueue_step_preempted: preempted_initiators incremented to %d on machine %s\n");
    // A preempted step keeps its counts under the backfill scheduler.
    if (backfill_scheduling() && hold_counts) {
        change_running(s, +1);
        // Records on the step that it carries the extra running count added just above.
        s->cm_flags |= CM_PREEMPT_COUNTED;
    }
    // The id of the preempting step decides the queue: one that is set means system preempted, an
    // empty one user preempted.
    if (!s->preemptingStepId.empty())
        enqueue_step_system_preempted(s);
    else
        enqueue_step_user_preempted(s);
}

// The reverse of enqueue_step_preempted for the machine, user and group counters. The caller need
// not know which queue holds the step, as both are tried; it must be in one of them, or an
// exception follows.
int cmQueues::dequeue_preempted(cmStep* s) {
    count_preempted(s, -1, "int cm::dequeue_preempted(cmStep*)",
                    "dequeue_preempted: preempted_initiators decremented to %d on machine %s\n");
    if (dequeue_systempreempted(s)) return 1;
    dprintfx(D_FULLDEBUG, "dequeue_systempreempted returned 0, step not found\n");
    if (dequeue_userpreempted(s)) return 1;
    dprintfx(D_FULLDEBUG, "dequeue_userpreempted returned 0, step not found\n");
    WQEXCEPT("Step %s not found in systempreempted or userpreempted queues.", sid(s));
}

// Moves a preempted step between the two queues without touching the machine counters, since it
// stays preempted throughout. A nonempty id moves it to the system queue, an empty one to the user
// queue. False means it was not in the queue it should leave, and nothing has changed.
bool cmQueues::pass_preempted(cmStep* s, const String& preempting) {
    const bool to_system = !preempting.empty();
    const step_states::QueueSet before = dprintf_flag_is_set(D_QUEUE) ? queues_of(s) : 0;
    if (!(to_system ? dequeue_userpreempted(s) : dequeue_systempreempted(s))) return false;
    // Set after the removal has succeeded, so a failed move leaves the old id in place.
    s->preemptingStepId = preempting;
    if (to_system)
        enqueue_step_system_preempted(s);
    else
        enqueue_step_user_preempted(s);
    if (dprintf_flag_is_set(D_QUEUE)) check_queues(s, before, s->state());
    return true;
}

// Answers false, with state and id unchanged, when the step is not in the system-preempted queue.
// The dequeue lowers the user and group counters but not preempted_initiators on the machines.
bool cmQueues::restart_system_preempted(cmStep* s) {
    const step_states::QueueSet before = dprintf_flag_is_set(D_QUEUE) ? queues_of(s) : 0;
    if (!dequeue_systempreempted(s)) return false;
    s->preemptingStepId = "";
    // Logged before the change, while the previous and current states can still be read from the
    // step.
    dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", sid(s), Step::stateName(s->prevState()),
             s->stateName(), Step::stateName(Step::RESUME_PENDING));
    change_step_state(s, Step::RESUME_PENDING);
    end_move(s, before);
    return true;
}

void cmQueues::enqueue_step_user_preempted(cmStep* s) {
    dprintfx(D_FULLDEBUG, "Step %s enqueued user preempted\n", sid(s));
    enqueue_userpreempted(s);
}

void cmQueues::enqueue_step_system_preempted(cmStep* s) {
    dprintfx(D_FULLDEBUG, "Step %s enqueued system preempted\n", sid(s));
    enqueue_systempreempted(s);
}

void cmQueues::enqueue_userpreempted(cmStep* s) {
    dprintfx(D_FULLDEBUG, "enqueue_userpreempted:  userpreemptedpath count is %d.\n", userpreemptedpath.count());
    // The insert comes before the counters so that a duplicate raises an exception without being
    // counted. The counters of the user and group thus follow membership of the queue.
    if (!userpreemptedpath.insert(s)) WQEXCEPT("Step %s already in user preempted queue.", sid(s));
    dprintfx(D_FULLDEBUG, "enqueue_userpreempted:  after enqueue, userpreemptedpath.count is %d\n",
             userpreemptedpath.count());
    ++s->user_rec->user_preempted_steps_queued;
    ++s->group_rec->user_preempted_steps_queued;
    dprintfx(D_FULLDEBUG,
             "enqueue_userpreempted: user_rec user_preempted_steps_queued = %d , group_rec "
             "user_preempted_steps_queued=%d \n",
             s->user_rec->user_preempted_steps_queued, s->group_rec->user_preempted_steps_queued);
}

void cmQueues::enqueue_systempreempted(cmStep* s) {
    dprintfx(D_FULLDEBUG, "enqueue_systempreempted:  systempreemptedpath count is %d.\n", systempreemptedpath.count());
    // Same order as for the user queue, with the system counters of both records.
    if (!systempreemptedpath.insert(s)) WQEXCEPT("Step %s already in system preempted queue.", sid(s));
    dprintfx(D_FULLDEBUG, "enqueue_systempreempted:  after enqueue, systempreemptedpath.count is %d\n",
             systempreemptedpath.count());
    ++s->user_rec->sys_preempted_steps_queued;
    ++s->group_rec->sys_preempted_steps_queued;
    dprintfx(D_FULLDEBUG,
             "enqueue_systempreempted: user_rec sys_preempted_steps_queued = %d , group_rec "
             "sys_preempted_steps_queued=%d \n",
             s->user_rec->sys_preempted_steps_queued, s->group_rec->sys_preempted_steps_queued);
}

int cmQueues::dequeue_userpreempted(cmStep* s) {
    dprintfx(D_FULLDEBUG, "dequeue_userpreempted:  userpreemptedpath count is %d.\n", userpreemptedpath.count());
    const int removed = userpreemptedpath.remove(s);
    dprintfx(D_FULLDEBUG, "dequeue_userpreempted:  userpreemptedpath.dequeue returned %d.\n", removed);
    dprintfx(D_FULLDEBUG, "dequeue_userpreempted:  userpreemptedpath count is %d.\n", userpreemptedpath.count());
    // A step that is not in the queue leaves the counters alone, which lets dequeue_preempted and
    // pass_preempted use the call as a test as well.
    if (!removed) return 0;
    --s->user_rec->user_preempted_steps_queued;
    --s->group_rec->user_preempted_steps_queued;
    dprintfx(D_FULLDEBUG,
             "dequeue_userpreempted: user_rec user_preempted_steps_queued = %d , group_rec "
             "user_preempted_steps_queued=%d \n",
             s->user_rec->user_preempted_steps_queued, s->group_rec->user_preempted_steps_queued);
    return 1;
}

int cmQueues::dequeue_systempreempted(cmStep* s) {
    dprintfx(D_FULLDEBUG, "dequeue_systempreempted:  systempreemptedpath count is %d.\n", systempreemptedpath.count());
    const int removed = systempreemptedpath.remove(s);
    dprintfx(D_FULLDEBUG, "dequeue_systempreempted:  systempreemptedpath.dequeue returned %d.\n", removed);
    dprintfx(D_FULLDEBUG, "dequeue_systempreempted:  systempreemptedpath count is %d.\n", systempreemptedpath.count());
    // dequeue_preempted tries this queue first and goes on to the user queue when the answer is 0.
    if (!removed) return 0;
    --s->user_rec->sys_preempted_steps_queued;
    --s->group_rec->sys_preempted_steps_queued;
    dprintfx(D_FULLDEBUG,
             "dequeue_systempreempted: user_rec sys_preempted_steps_queued = %d , group_rec "
             "sys_preempted_steps_queued=%d \n",
             s->user_rec->sys_preempted_steps_queued, s->group_rec->sys_preempted_steps_queued);
    return 1;
}

// Answers 1 if a step in either preempted queue is still PREEMPT_PENDING, meaning its preemption
// has not finished, and 0 if none is or both queues are empty.
int cmQueues::pendingPreempt() {
    int found = 0;
    auto look = [&](cmStep* e) {
        // The callback returns nothing and so cannot stop for_each; after a hit the remaining
        // steps are still visited, but without taking their locks.
        if (found) return;
        // The lock covers only the reading of the state, so the answer describes the moment of the
        // look and may be outdated when the caller uses it.
        Step::writeLock(e, "int cm::pendingPreempt()", __LINE__);
        const int st = e->state();
        Step::unlock(e, "int cm::pendingPreempt()", __LINE__);
        if (st == Step::PREEMPT_PENDING) found = 1;
    };
    systempreemptedpath.for_each(look);
    userpreemptedpath.for_each(look);
    return found;
}
