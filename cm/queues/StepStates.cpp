// The moves of a step between states (cmQueues::move_step) and what the
// queue log shows of them: the queues a step is on after each move, and
// any that disagree with the state table (StepStates.h).
#include "queues/StepStates.h"

#include "log/Debug.h"
#include "queues/StepQueues.h"
#include "records/StepVars.h"
#include "state/ClassRec.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"

using namespace step_states;

namespace {
// The timer queues hold Context pointers and compare them by address, so a step has to be passed
// through the same casts when it is filed and when it is looked up.
Context* ctx(cmStep* s) {
    return static_cast<Context*>(static_cast<Step*>(s));
}
// Null when the step has no first machine; queues_of then leaves both the pending and the running
// bit clear.
cmMachine* first_machine(cmStep* s) {
    return queue_detail::has_first_run_mach(s) ? s->run_mach()[0] : nullptr;
}
}  // namespace

// Asks the containers themselves and not the step's state, so the result can be held against the
// state table. A step found only on the hold list gives 1 << 5 = 32.
QueueSet cmQueues::queues_of(cmStep* s) {
    QueueSet on = 0;
    auto mark = [&on](Queue q, bool in) {
        if (in) on |= bit(q);
    };
    mark(kClassQueue, s->class_rec && s->class_rec->class_queue.contains(s));
    mark(kClassNotQueued, s->class_rec && s->class_rec->class_not_queued_queue.contains(s));
    mark(kGlobalWait, globalwaitpath.contains(s));
    mark(kMinimum, minimum_list.contains(s));
    mark(kHold, hold_list.contains(s));
    mark(kCompleted, completed_list.contains(s));
    mark(kRecovery, recoverypath.contains(s));
    mark(kUserPreempted, userpreemptedpath.contains(s));
    mark(kSystemPreempted, systempreemptedpath.contains(s));
    if (cmMachine* m = first_machine(s)) {
        mark(kPending, m->holds_pending(s));
        mark(kRunning, m->holds_running(s));
    }
    // Once the timer queues are closed they are no longer asked, and their four bits stay clear.
    if (!timer_queues_closed_) {
        mark(kAssigned, assigned_queue.holds(ctx(s)));
        mark(kDeferred, deferred_queue.holds(ctx(s)));
        mark(kWallClockHard, wallclockhardqueue.holds(ctx(s)));
        mark(kWallClockSoft, wallclocksoftqueue.holds(ctx(s)));
    }
    mark(kImmediate, in_immediate(s));
    return on;
}

Facts cmQueues::facts_of(cmStep* s) {
    Facts f;
    f.reservation = s->has_reservation_request();
    f.recovery = s->on_recovery_path() != 0;
    f.system_preempted = !s->preemptingStepId.empty();
    const WqLimit& limit = s->stepVars().wallClockLimit;
    // Only -1 means no limit; a limit of 0 counts as set.
    f.hard_limit = limit.hard() != -1;
    f.soft_limit = limit.soft() != -1;
    f.timed_by_queues = wallclock_by_queues();
    return f;
}

// Names come in the order of the Queue enum: the pending and hard wall-clock bits give "pending
// wallclockhard", and an empty set gives "-".
String cmQueues::queue_names(QueueSet set) {
    String out;
    for (int i = 0; i < kQueueCount; ++i) {
        if (!(set & bit(static_cast<Queue>(i)))) continue;
        if (!out.empty()) out += " ";
        out += queue_name(static_cast<Queue>(i));
    }
    return out.empty() ? String("-") : out;
}

// Changes the state alone: no queue is left or joined, and nothing is checked.
void cmQueues::change_step_state(cmStep* s, int state) {
    s->change_state(state);
}

void cmQueues::restate_step(cmStep* s, int state) {
    // Removed to Canceled has equal rows, so only the state changes; Idle to Hold goes through a
    // full move. A state the queues don't file in never counts as the same filing.
    if (!same_filing(s->state(), state)) {
        move_step(s, state);
        return;
    }
    const bool show = dprintf_flag_is_set(D_QUEUE);
    const QueueSet before = show ? queues_of(s) : 0;
    s->change_state(state);
    if (show) check_queues(s, before, s->last_state);
}

QueueSet cmQueues::begin_move(cmStep* s) {
    // Taken before dequeue_step, because a Kept entry is judged by where the step was when the
    // move began.
    const QueueSet before = dprintf_flag_is_set(D_QUEUE) ? queues_of(s) : 0;
    dequeue_step(s);
    return before;
}

void cmQueues::end_move(cmStep* s, QueueSet before) {
    // Decided before the filing: a step filed Terminated may be gone after.
    if (s->hasFlag(IMMEDIATE) && member(s->state(), kImmediate) == Member::Off) remove_immediate(s);
    if (!dprintf_flag_is_set(D_QUEUE)) {
        enqueue_step(s);
        return;
    }
    // The check looks at the step after its filing, so it keeps it alive.
    const char* fn = "void cmQueues::end_move(cmStep*)";
    s->get_ref(fn);
    const int last = s->last_state;
    enqueue_step(s);
    check_queues(s, before, last);
    s->rel_ref(fn);
}

Demand cmQueues::demanded(cmStep* s, QueueSet before, int last) {
    Demand want = demand(s->state(), facts_of(s), before);
    // With no change of state, the wall-clock bits are expected as they were, whatever the limits
    // say. Running to Running with a hard limit but no earlier hard timer would otherwise demand
    // one that nobody filed.
    if (s->state() == last) {
        const QueueSet clocks = bit(kWallClockHard) | bit(kWallClockSoft);
        want.required = (want.required & ~clocks) | (before & clocks);
        want.allowed = (want.allowed & ~clocks) | (before & clocks);
    }
    return want;
}

void cmQueues::check_queues(cmStep* s, QueueSet before, int last) {
    const int state = s->state();
    const QueueSet on = queues_of(s);
    const Demand want = demanded(s, before, last);
    dprintfx(D_QUEUE, "Step %s state %d (%s) is on queues: %s\n", s->id().c_str(), state, Step::stateName(state),
             queue_names(on).c_str());
    // A mismatch is only logged; the queues are left as they are. A Hold step on the hold list and
    // also in the pending tree is reported, since pending lies outside the allowed set.
    if (!want.met_by(on))
        dprintfx(D_ALWAYS, "Step %s state %d (%s) is on queues %s; its state calls for %s and allows %s\n",
                 s->id().c_str(), state, Step::stateName(state), queue_names(on).c_str(),
                 queue_names(want.required).c_str(), queue_names(want.allowed).c_str());
}
