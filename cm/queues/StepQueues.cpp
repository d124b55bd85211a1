/*
 * Files steps into the B-trees and counters that match their state, and takes them out again
 * before the state changes. dequeue_step undoes the filing of the current state, the caller sets a
 * new state, and enqueue_step dispatches on it to the idle, running, completed, preempted or
 * terminated filing. The two must mirror each other: a step missing from a queue it should be in,
 * or already present where it is inserted, is mostly treated as fatal. Both rely on the step's
 * QUEUED_STEP flag, its run_mach array and last_state, and keep running and queued counts on the
 * user, group, class and schedule daemon records. A step that ends as Terminated leaves the global
 * index last and may no longer exist afterwards.
 */
#include "queues/StepQueues.h"

#include <sys/time.h>

#include <ctime>

#include "config/SchedulerKind.h"
#include "config/WqConfigRecords.h"
#include "log/Debug.h"
#include "state/ClassRec.h"
#include "state/UserRec.h"
#include "state/cmJob.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/Clock.h"

using queue_detail::first_node_has_machines;
using queue_detail::has_first_run_mach;

// Only the first node is examined, and a null first node counts as having no machines.
bool queue_detail::first_node_has_machines(cmStep* s) {
    return s->nodeCount() > 0 && s->nodes()[0] && s->nodes()[0]->machineCount() > 0;
}

// The order of the tests matters: entry 0 is read only once the array is known to exist and to
// have room for it.
bool queue_detail::has_first_run_mach(cmStep* s) {
    return s->run_mach() && s->run_mach_capacity() > 0 && s->run_mach()[0];
}

namespace {
constexpr int kQueueWidth = 32;

const char* sid(cmStep* s) {
    return s->id().c_str();
}

// Vacate Pending counts as running: such a step is still kept in its first machine's running tree
// and in the running counts.
bool running_state(int st) {
    return st == Step::RUNNING || st == Step::VACATE_PENDING;
}

// A step that requests no reservation is bound to none until reservations
// exist.
bool no_reservation(cmStep* s) {
    return !s->has_reservation_request();
}

// The entries are nulled but the array and its capacity stay, so it can be filled again; a step
// without an array is left alone.
void clear_run_machines(cmStep* s) {
    for (int i = 0; s->run_mach() && i < s->run_mach_capacity(); ++i) s->run_mach()[i] = nullptr;
}

void add_change(ResourceAmount<int>& a, int delta) {
    a.setReal(a.getReal() + delta);
    // The spaces after the last interfering one keep their value.
    const VirtualWindow w = VirtualWindow::current();
    // The opposite change goes in at the first space past the window. With delta 1 and a window
    // ending at space 2, -1 is recorded at space 3. A window that reaches the final space has
    // nothing after it to correct.
    if (w.last + 1 < ResourceAmountTime::numberVirtualSpaces) a.addChange(w.last + 1, -delta);
}
}  // namespace

// The comparator given here fixes each tree's order, and removal finds a step by that same order.
// Anything a comparator reads, such as a priority, may therefore change only while the step is out
// of the tree.
cmQueues::cmQueues()
    : hold_list(step_compare_v, kQueueWidth),
      completed_list(step_compare_v, kQueueWidth),
      minimum_list(step_compare_v, kQueueWidth),
      globalwaitpath(step_prio_compare_v, kQueueWidth),
      recoverypath(step_prio_compare_v, kQueueWidth),
      systempreemptedpath(step_preempted_prio_compare_v, kQueueWidth),
      userpreemptedpath(step_compare_v, kQueueWidth),
      global_steppath(step_id_compare_v, "global_steppath"),
      inactive_queue(*this),
      rejectqueue(*this),
      deferred_queue(*this),
      assigned_queue(*this),
      wallclockhardqueue(*this),
      wallclocksoftqueue(*this) {}

cmQueues::~cmQueues() {
    // Their threads call back into this object.
    run_timer_queues(0);
    timer_queues_closed_ = true;
}

void cmQueues::send_not_run(cmStep* s, const String&) {
    dprintfx(D_ALWAYS, "Not Run for step %s is not sent: no machine queues yet\n", sid(s));
}

// This goes through the virtual configured_scheduler, so a class that overrides that one changes
// this answer too.
bool cmQueues::backfill_scheduling() const {
    return configured_scheduler() == wq::SchedulerKind::Backfill;
}

// The cluster record is looked up on each call, so the answer can change while the daemon runs.
// Without a cluster record the answer is HoldAndDefer.
wq::SchedulerKind cmQueues::configured_scheduler() const {
    RecordRef<WqCluster> c = WqConfigRecords::cluster();
    return c ? wq::scheduler_kind_of(c->scheduler_type()) : wq::SchedulerKind::HoldAndDefer;
}

void cmQueues::send_remove_duplicate(cmMachine*, const String& job) {
    dprintfx(D_ALWAYS, "The removal of the duplicate of job %s is not sent: no machine queues yet\n", job.c_str());
}

// A record the step does not have is skipped, so the same records must be attached when the count
// goes down as when it went up. enqueue_step_running adds 1 and dequeue_step takes it away for
// both pending and running states, so a move from Pending to Running leaves these amounts
// unchanged.
void cmQueues::change_running(cmStep* s, int delta) {
    if (s->schedd_machine) add_change(s->schedd_machine->steps_scheduled, delta);
    if (s->user_rec) add_change(s->user_rec->steps_running, delta);
    if (s->group_rec) add_change(s->group_rec->steps_running, delta);
    if (s->class_rec) add_change(s->class_rec->steps_running, delta);
}

// A missing user-class or group-class record is as fatal as a missing entry. The caller must know
// that the step is in the queued pair of queues, not the not-queued pair.
void cmQueues::leave_user_queues(cmStep* s) {
    if (!s->user_class_rec || !s->user_class_rec->class_queue.remove(s))
        WQEXCEPT("Step %s not in user class queue.", sid(s));
    if (!s->group_class_rec || !s->group_class_rec->class_queue.remove(s))
        WQEXCEPT("Step %s not in group class queue.", sid(s));
}

void cmQueues::leave_user_not_queued(cmStep* s) {
    if (!s->user_class_rec || !s->user_class_rec->class_not_queued_queue.remove(s))
        WQEXCEPT("Step %s not in user class not queued queue.", sid(s));
    if (!s->group_class_rec || !s->group_class_rec->class_not_queued_queue.remove(s))
        WQEXCEPT("Step %s not in group class not queued queue.", sid(s));
}

// Emptying run_mach is what makes has_first_run_mach false afterwards, and enqueue_step_running
// relies on that to know that the step must be counted on its machines again.
void cmQueues::give_back_machines(cmStep* s) {
    dequeue_minimum(s);
    s->decrement_count();
    // The mark is reset along with the transformation, so one vacate transforms the step once.
    if (s->vacated == 1) {
        s->transformStep();
        s->vacated = 0;
    }
    clear_run_machines(s);
    s->removeMachines();
    s->run_mach_count = 0;
}

void cmQueues::enqueue_step(cmStep* s) {
    dprintfx(D_FULLDEBUG, "enqueue_step %s.\n", sid(s));
    const int st0 = s->state();
    // The minimum list never hands out a step that has left Idle (nor, see
    // give_back_machines, one that lost its machines).
    if (st0 != Step::IDLE) dequeue_minimum(s);
    // Vacate Pending is not among these states, while dequeue_step takes a step off this tree
    // whatever its state is.
    if (s->on_recovery_path() &&
        (st0 == Step::PENDING || st0 == Step::STARTING || st0 == Step::RUNNING || st0 == Step::RESUME_PENDING))
        recoverypath.insert(s);
    enqueue_step_reservation(s);
    switch (s->state()) {
        case Step::IDLE:
            enqueue_step_idle(s);
            break;
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        case Step::VACATE_PENDING:
        case Step::RESUME_PENDING:
            // A result of 1 means the step was discarded and may be gone, so neither the timers
            // nor last_state may be touched after it.
            if (enqueue_step_running(s)) return;
            break;
        case Step::REMOVE_PENDING:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::NOT_RUN:
            if (enqueue_step_completed(s, 0)) return;
            break;
        case Step::TERMINATED:
            enqueue_step_terminated(s);
            return;
        // Held and deferred steps arrive here as Idle, because dequeue_step sets them back to
        // that; enqueue_step_idle then decides from flags and start date whether they are held or
        // deferred again.
        case Step::HOLD:
            WQEXCEPT("Step %s cannot be enqueued hold.", sid(s));
        case Step::DEFERRED:
            WQEXCEPT("Step %s cannot be enqueued deferred.", sid(s));
        case Step::NOT_QUEUED:
            // A step filed directly as Not Queued must still be in its user-class and group-class
            // queues; it leaves them and goes through admission anew.
            leave_user_queues(s);
            add_to_user(s);
            if (!s->class_rec || !s->class_rec->class_not_queued_queue.insert(s))
                WQEXCEPT("Step %s already in class not queued queue.", sid(s));
            break;
        case Step::PREEMPTED:
        case Step::PREEMPT_PENDING:
            enqueue_step_preempted(s);
            break;
        default:
            WQEXCEPT("Step %s has been enqueued in unrecognizable state %d.", sid(s), s->state());
    }
    // The timers follow every change of the state the step is filed in.
    if (s->state() != s->last_state) manage_wallclockqueue(s);
    // The state is read again because the filing may have changed it, for instance from Idle to
    // Hold. It is stored only now because enqueue_step_idle compares against the previous value.
    s->last_state = s->state();
}

// Must run before the caller changes the state, since the state alone tells which containers to
// search. Hold, Deferred and Not Queued steps are left as Idle, so that the next enqueue_step
// judges them afresh.
void cmQueues::dequeue_step(cmStep* s) {
    dprintfx(D_FULLDEBUG, "dequeue_step %s.\n", sid(s));
    if (s->on_recovery_path()) recoverypath.remove(s);
    dequeue_step_reservation(s);
    switch (s->state()) {
        case Step::IDLE:
            if (!(s->cm_flags & QUEUED_STEP)) WQEXCEPT("Step %s IDLE and QUEUED_STEP flag is not on.", sid(s));
            // A partly assigned step gives its machines back: held, moved or
            // started anew, it waits for a whole new assignment, and the old
            // timer does not give back machines it is assigned later.
            if (assigned_queue.dequeue(static_cast<Context*>(static_cast<Step*>(s)))) {
                // The counts are released while the step still has its machines; only then are the
                // machines taken from it.
                release_step_counts(s);
                s->removeMachines();
                clear_run_machines(s);
                s->run_mach_count = 0;
            }
            // This is the same test that enqueue_step_idle used to put the step there, so the
            // reservation request must not change while the step is filed.
            if (no_reservation(s)) {
                dprintfx(D_FULLDEBUG, "Dequeue %s from globalwait queue\n", sid(s));
                dequeue_globalwait(s);
            }
            if (!s->class_rec || !s->class_rec->class_queue.remove(s)) WQEXCEPT("Step %s not in class queue.", sid(s));
            break;
        case Step::PENDING:
        case Step::STARTING:
        case Step::RESUME_PENDING:
            if (s->run_mach_count == 0) WQEXCEPT("No processors assigned to pending step %s", sid(s));
            change_running(s, -1);
            // The pending tree belongs to the first run machine, so run_mach must still start with
            // the machine the step was filed on.
            if (!has_first_run_mach(s) || !s->run_mach()[0]->dequeue_pending(s))
                WQEXCEPT("Step %s not in pending queue.", sid(s));
            break;
        case Step::RUNNING:
        case Step::VACATE_PENDING:
            if (s->run_mach_count == 0) WQEXCEPT("No processors assigned to running step %s", sid(s));
            change_running(s, -1);
            // Unlike steps_running, this count covers only Running and Vacate Pending. A step
            // going from Pending to Running therefore raises it by 1 while steps_running goes down
            // and up again.
            if (s->user_rec) --s->user_rec->running;
            if (s->group_rec) --s->group_rec->running;
            if (!has_first_run_mach(s) || !s->run_mach()[0]->dequeue_running(s))
                WQEXCEPT("Step %s not in running queue.", sid(s));
            break;
        case Step::REMOVE_PENDING:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::NOT_RUN:
            if (!dequeue_completed(s)) WQEXCEPT("Step %s not in completed queue.", sid(s));
            break;
        case Step::TERMINATED:
            WQEXCEPT("Step %s already terminated.", sid(s));
        case Step::HOLD:
            if (!dequeue_hold(s)) WQEXCEPT("Step %s not in hold queue.", sid(s));
            s->change_state(Step::IDLE);
            break;
        case Step::DEFERRED:
            if (!dequeue_deferred(s)) WQEXCEPT("Step %s not in deferred queue.", sid(s));
            s->change_state(Step::IDLE);
            break;
        case Step::NOT_QUEUED:
            if (s->cm_flags & QUEUED_STEP) WQEXCEPT("Step %s NOTQUEUED with QUEUED_STEP flag on.", sid(s));
            if (!s->class_rec || !s->class_rec->class_not_queued_queue.remove(s))
                WQEXCEPT("Step %s not in class not queued queue.", sid(s));
            // With this flag, enqueue_step_idle gives the step a new stamp and has its class
            // rescanned when it next files it as a queued step.
            s->cm_flags |= CM_REQUEUED;
            s->change_state(Step::IDLE);
            break;
        case Step::PREEMPT_PENDING:
        case Step::PREEMPTED:
            // What the filing kept is given back, whichever of the two
            // states the step reached meanwhile (21 becomes 20 without a
            // requeue).
            if (s->cm_flags & CM_PREEMPT_COUNTED) {
                s->cm_flags &= ~CM_PREEMPT_COUNTED;
                change_running(s, -1);
            }
            dequeue_preempted(s);
            break;
        default:
            break;
    }
}

// The tests are ordered: a hold wins over a future start date, and that wins over queueing. Later
// steps in this method look at the state chosen here, so they must stay after it.
void cmQueues::enqueue_step_idle(cmStep* s) {
    const bool queued = (s->cm_flags & QUEUED_STEP) != 0;
    // Zero means no start date. With a start of 1000 the step is deferred at time 999, but no
    // longer at 1000, as the comparison is strict.
    const int start = s->stepVars().startDate;
    if (s->hasFlag(USER_HOLD) || s->hasFlag(SYSTEM_HOLD) || s->hasFlag(MOVE_JOB_HOLD)) {
        dprintfx(D_FULLDEBUG, "Step %s enqueued HOLD\n", sid(s));
        s->change_state(Step::HOLD);
        if (!enqueue_hold(s)) WQEXCEPT("Step %s already in hold queue.", sid(s));
    } else if (start != 0 && start > Clock::now()) {
        dprintfx(D_FULLDEBUG, "Step %s enqueued DEFERRED,start time %d\n", sid(s), start);
        s->change_state(Step::DEFERRED);
        if (!enqueue_deferred(s)) WQEXCEPT("Step %s already in deferred queue.", sid(s));
    } else if (queued && !s->hasFlag(SCHEDD_DOWN)) {
        // A step last filed as Running that comes back Idle is marked here. One refiled from Idle
        // to Idle is not, and keeps its old stamp unless the mark was already set.
        if (s->state() != s->last_state) s->cm_flags |= CM_REQUEUED;
        if (s->cm_flags & CM_REQUEUED) {
            // The new stamp and the class's rescan bit make every machine
            // consider the step again; the other steps keep their stamps.
            s->step_stamp = stamp_now();
            if (s->class_rec) s->class_rec->flags |= ClassRec::RESCAN;
        }
        if (no_reservation(s)) {
            dprintfx(D_FULLDEBUG, "Step %s enqueued globalwait IDLE\n", sid(s));
            enqueue_globalwait(s);
        }
        if (!s->class_rec || !s->class_rec->class_queue.insert(s)) WQEXCEPT("Step %s already in class queue.", sid(s));
    } else {
        // A step with QUEUED_STEP on gets this far only when SCHEDD_DOWN is set.
        if (queued) {
            leave_user_queues(s);
            add_to_user(s);
        }
        if (!s->class_rec || !s->class_rec->class_not_queued_queue.insert(s))
            WQEXCEPT("Step %s already in class not queued queue.", sid(s));
        dprintfx(D_FULLDEBUG, "Step %s enqueued NOTQUEUED\n", sid(s));
    }

    // A step coming back from execution still has machines on both its first node and run_mach,
    // and gives them back. One without a first run machine only has its count and completion
    // fields reset.
    if (has_first_run_mach(s) && first_node_has_machines(s)) {
        give_back_machines(s);
    } else if (!has_first_run_mach(s)) {
        s->run_mach_count = 0;
        s->completionCode = 0;
        s->completionDate = 0;
    }
    s->released_by_preempt = 0;
    check_maxrunning(s);

    if (s->state() == Step::IDLE) {
        // No step is left Idle without QUEUED_STEP, which is why dequeue_step can treat an Idle
        // step lacking the flag as fatal.
        if (!(s->cm_flags & QUEUED_STEP)) s->change_state(Step::NOT_QUEUED);
        return;
    }
    if (s->state() == Step::HOLD || s->state() == Step::DEFERRED) {
        // A held or deferred step does not simply keep its admission. If queued, it is admitted
        // again from the start; if kept back by the queue limit, its mark is cleared first so that
        // add_to_user decides anew. With neither flag it stays in the not-queued queues.
        if (s->cm_flags & QUEUED_STEP) {
            leave_user_queues(s);
            add_to_user(s);
        } else if (s->hasFlag(MAX_QUEUED_STEP)) {
            leave_user_not_queued(s);
            s->clearFlag(MAX_QUEUED_STEP);
            add_to_user(s);
        }
    }
}

int cmQueues::enqueue_step_running(cmStep* s) {
    dprintfx(D_FULLDEBUG, running_state(s->state()) ? "Step %s enqueued RUNNING\n" : "Step %s enqueued PENDING\n",
             sid(s));
    // Machines in run_mach but none on the first node is a contradiction and fatal. With neither,
    // the step cannot run and is discarded, before any running count has been raised for it.
    if (!first_node_has_machines(s)) {
        if (has_first_run_mach(s)) WQEXCEPT("No machines assigned to pending or running step %s.", sid(s));
        discard(s);
        return 1;
    }
    // The nodes have machines but run_mach is empty, so the step is not yet counted on them.
    // increment_count must leave a first machine in run_mach, which the second test verifies. A
    // step moving from Pending to Running skips this and is not counted twice.
    if (!has_first_run_mach(s)) {
        s->increment_count();
        s->completionCode = 0;
        s->completionDate = 0;
        if (!has_first_run_mach(s)) WQEXCEPT("No machines assigned to pending or running step %s.", sid(s));
    }
    change_running(s, +1);
    s->released_by_preempt = 0;
    // A step on several machines is filed on the first one only.
    cmMachine* first = s->run_mach()[0];
    if (running_state(s->state())) {
        if (!first->enqueue_running(s)) WQEXCEPT("Step %s already in running queue.", sid(s));
        if (s->user_rec) ++s->user_rec->running;
        if (s->group_rec) ++s->group_rec->running;
        // The job's "machine.<step name>" answers from the step's first
        // machine from now on.
        dprintfx(D_FULLDEBUG, "Adding to job attributes %s and %s\n",
                 String::format("machine.%s", s->name().c_str()).c_str(), first->name().c_str());
    } else if (!first->enqueue_pending(s)) {
        WQEXCEPT("Step %s already in pending queue.", sid(s));
    }
    return 0;
}

// The state is set directly, without dequeue_step, because the step is not yet in a pending or
// running tree. The caller must not use the step after this returns.
void cmQueues::discard(cmStep* s) {
    dprintfx(D_ALWAYS, ">>>>\n");
    dprintfx(D_ALWAYS, ">>>>\n");
    dprintfx(D_ALWAYS, ">>>> No machines assigned to pending or running step %s; step discarded\n", sid(s));
    dprintfx(D_ALWAYS, ">>>>\n");
    dprintfx(D_ALWAYS, ">>>>\n");
    s->change_state(Step::TERMINATED);
    enqueue_step_terminated(s);
}

void cmQueues::enqueue_step_terminated(cmStep* s) {
    dprintfx(D_FULLDEBUG, "Step %s enqueued TERMINATED\n", sid(s));
    dequeue_minimum(s);
    if (s->run_mach_count <= 0)
        s->run_mach_count = 1;
    else
        give_back_machines(s);
    if (s->cm_flags & CM_ACTIVE) {
        // The flag is cleared before the job is told, so a step is reported to its job as
        // completed only once here.
        s->cm_flags &= ~CM_ACTIVE;
        if (s->cmjob()) s->cmjob()->job_completed();
    }
    if (s->cm_flags & QUEUED_STEP) {
        // The step is out of the queues before unqueue_step runs the limit checks of its user and
        // group.
        leave_user_queues(s);
        unqueue_step(s);
    } else {
        leave_user_not_queued(s);
        s->clearFlag(MAX_QUEUED_STEP);
    }
    // Orders still queued for the step are withdrawn, and its immediate
    // entry goes: it is going.
    purge_orders(s);
    if (s->hasFlag(IMMEDIATE)) remove_immediate(s);
    if (s->user_rec) --s->user_rec->total_steps;
    if (s->group_rec) --s->group_rec->total_steps;
    if (s->schedd_machine) {
        const String key = s->id();
        s->schedd_machine->schedd_steppath.lock().p();
        const int removed = s->schedd_machine->schedd_steppath.do_dequeue(s);
        s->schedd_machine->schedd_steppath.lock().v();
        if (!removed) WQEXCEPT("Step %s not in schedd queue.", key.c_str());
    }
    // This comes before the global index lets go of the step, so that no timer queue still holds a
    // step that is gone.
    drop_from_timer_queues(s);
    if (s->cmjob()) s->cmjob()->job_terminated();
    const char* fn = "void cm::enqueue_step_terminated(cmStep*)";
    dprintfx(D_LOCKING, "%s: Attempting to acquire lock for global_steppath\n", fn);
    // The identifier is copied because the removal below may destroy the step, and the fatal
    // message after it still prints the name. Everything that reads the step, including the call
    // on its job, has to come earlier.
    const String key = s->id();
    global_steppath.lock().p();
    // The index's reference may be the step's last: nothing reads it after.
    const int removed = global_steppath.do_dequeue(&key);
    global_steppath.lock().v();
    if (!removed) WQEXCEPT("Step %s is not in the global step index.", key.c_str());
    dprintfx(D_LOCKING, "%s: Acquired, and released lock for global_steppath\n", fn);
}

// Both counts go down before either limit check, so the checks see the freed place: a user at a
// limit of 5 queued steps is checked with a count of 4. A record not marked as at its limit is not
// checked.
void cmQueues::unqueue_step(cmStep* s) {
    s->cm_flags &= ~QUEUED_STEP;
    if (s->user_rec) --s->user_rec->queued;
    if (s->group_rec) --s->group_rec->queued;
    if (s->user_rec && (s->user_rec->flags & UserRec::AT_QUEUE_LIMIT)) s->user_rec->check_maxqueued_user();
    if (s->group_rec && (s->group_rec->flags & GroupRec::AT_QUEUE_LIMIT)) s->group_rec->check_maxqueued_group();
}

// A duplicate is fatal, so the two logged counts differ by one unless another step is filed in
// between.
void cmQueues::enqueue_globalwait(cmStep* s) {
    const char* fn = "void cm::enqueue_globalwait(cmStep*)";
    dprintfx(D_QUEUE, "%s: before enqueue, globalwaitpath count is %d\n", fn, globalwaitpath.count());
    if (!globalwaitpath.insert(s)) WQEXCEPT("Step %s already in global wait queue.", sid(s));
    dprintfx(D_QUEUE, "%s: after enqueue, globalwaitpath count is %d\n", fn, globalwaitpath.count());
}

void cmQueues::dequeue_globalwait(cmStep* s) {
    const char* fn = "void cm::dequeue_globalwait(cmStep*)";
    dprintfx(D_QUEUE, "%s: before dequeue, globalwaitpath count is %d\n", fn, globalwaitpath.count());
    if (!globalwaitpath.remove(s)) WQEXCEPT("Step %s not in global wait queue.", sid(s));
    dprintfx(D_QUEUE, "%s: after dequeue, globalwaitpath count is %d\n", fn, globalwaitpath.count());
}
