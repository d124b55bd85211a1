// Admission of steps into their user's and group's queues: holds, final
// states and undecided dependencies go to the not-queued queues, a false
// dependency makes the step Not Run, a user or group at its queued or idle
// limit holds the step back until room appears.
#include <ctime>

#include "config/Expr.h"
#include "config/ExprContexts.h"
#include "log/Debug.h"
#include "queues/StepQueues.h"
#include "state/ClassRec.h"
#include "state/UserRec.h"
#include "state/cmJob.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/Clock.h"

namespace {
const char* sid(cmStep* s) {
    return s->id().c_str();
}

// An idle step is refused only while SCHEDD_DOWN is set on it. Held, deferred and not-queued steps
// are always refused, any other state only once it has ended, so a step that is neither idle nor
// ended can still take a place in the class queues.
bool not_queueable(cmStep* s) {
    switch (s->state()) {
        case Step::IDLE:
            return s->hasFlag(SCHEDD_DOWN);
        case Step::HOLD:
        case Step::DEFERRED:
        case Step::NOT_QUEUED:
            return true;
        default:
            return Step::hasEnded(s->state());
    }
}

// The walks below rely on this giving the same answer when a step is taken out and when put_back
// files it again. The state must therefore not change in between, which is one reason the walked
// step stays write-locked.
bool requeued_with_step(int st) {
    return st == Step::IDLE || st == Step::PREEMPTED || st == Step::PREEMPT_PENDING;
}

// The results of the inserts are not looked at, so s must be in neither queue beforehand.
// add_to_user checks both before any path leads here.
void enter_not_queued(cmStep* s) {
    s->user_class_rec->class_not_queued_queue.insert(s);
    s->group_class_rec->class_not_queued_queue.insert(s);
}

void log_limit(const char* kind, UserGroupRec* r) {
    dprintfx(D_FULLDEBUG, "%s %s queued %d & running %d steps, maximum %d queued & %d idle.\n", kind, r->name(),
             r->queued, r->running, r->max_queued, r->max_idle);
    dprintfx(D_FULLDEBUG, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
             r->sys_preempted_steps_queued, r->user_preempted_steps_queued);
}

// The step before (after) s in its user-class queue.
cmStep* neighbour(cmStep* s, bool before) {
    return before ? s->user_class_rec->class_queue.before(s) : s->user_class_rec->class_queue.after(s);
}
}  // namespace

// Files s in exactly one pair of queues, class or not-queued, for its user and its group. The step
// must already be out of all four and be included in total_steps of both records; anything else
// raises an exception before a queue is touched.
void cmQueues::add_to_user(cmStep* s) {
    UserRec* u = s->user_rec;
    GroupRec* g = s->group_rec;
    AuxClassRec* uc = s->user_class_rec;
    AuxClassRec* gc = s->group_class_rec;
    if (!u || !g || !uc || !gc) WQEXCEPT("Step %s has no user, group or class record.", sid(s));
    if (uc->class_queue.contains(s)) WQEXCEPT("Step %s already in user class queue.", sid(s));
    if (uc->class_not_queued_queue.contains(s)) WQEXCEPT("Step %s already in user class not queued queue.", sid(s));
    if (u->total_steps == 0) WQEXCEPT("User %s step count zero and step %s is queued.", u->name(), sid(s));
    if (gc->class_queue.contains(s)) WQEXCEPT("Step %s already in group class queue.", sid(s));
    if (gc->class_not_queued_queue.contains(s)) WQEXCEPT("Step %s already in group class not queued queue.", sid(s));
    if (g->total_steps == 0) WQEXCEPT("Group %s step count zero and step %s is queued.", g->name(), sid(s));

    if (not_queueable(s)) {
        enter_not_queued(s);
        // A step that was counted as queued and has since become unqueueable gives its count back
        // here.
        if (s->cm_flags & QUEUED_STEP) unqueue_step(s);
        return;
    }
    // On false the step has already been filed in the not-queued queues, so nothing may be added
    // after it.
    if (s->hasFlag(DEPENDENT_STEP) && !resolve_dependency(s)) return;

    // QUEUED_STEP means the step is already in the queued counts. A step that is refiled with the
    // flag set skips both the limit test and the increments, so it is not counted twice.
    if (!(s->cm_flags & QUEUED_STEP)) {
        // The limits hold back idle steps only; a step in another state is counted and queued even
        // when its user or group is full. Either record at its limit is enough, and AT_QUEUE_LIMIT
        // is then set on whichever of the two is full, possibly both.
        if (s->state() == Step::IDLE && (u->at_queue_limit() || g->at_queue_limit())) {
            s->setFlag(MAX_QUEUED_STEP);
            dprintfx(D_FULLDEBUG, "Step %s not queued; user or group at max queued\n", sid(s));
            if (u->at_queue_limit()) {
                u->flags |= UserRec::AT_QUEUE_LIMIT;
                log_limit("User", u);
            }
            if (g->at_queue_limit()) {
                g->flags |= GroupRec::AT_QUEUE_LIMIT;
                log_limit("Group", g);
            }
            enter_not_queued(s);
            return;
        }
        s->cm_flags |= QUEUED_STEP;
        ++u->queued;
        ++g->queued;
    }

    // The user-class queue comes first because the repositioning finds neighbours in it and may
    // exchange the key of s. The group-class insert waits until both walks are done, so that s is
    // filed there under its final key.
    uc->class_queue.insert(s);
    dprintfx(D_FULLDEBUG, "New step id - %s, New StepCnt %d\n", sid(s), s->sequence);
    reposition_previous(s);
    reposition_following(s);
    if (!gc->class_queue.insert(s)) WQEXCEPT("Step %s already in group class queue.", sid(s));
}

// Returns true when the step may go on to the limit checks. Undecided and false dependencies are
// both filed as not queued, but only the undecided one keeps DEPENDENT_STEP, so that a later
// add_to_user evaluates it again.
bool cmQueues::resolve_dependency(cmStep* s) {
    if (s->cm_flags & QUEUED_STEP) WQEXCEPT("Unresolved dependent step %s was queued.", sid(s));
    // Starting from 1 makes an empty dependency count as true, and an expression that scan cannot
    // build count as undecided rather than false.
    int result = 1;
    int rc = EXPR_OK;
    if (!s->dependency.empty()) {
        const String text = String::format("DEPENDENCY = (%s)", s->dependency.c_str());
        Expr* e = scan(text.c_str());
        dprintfx(D_FULLDEBUG, "Step %s has dependency %s \n", sid(s), text.c_str());
        JobExprContext job_ctx(s->job());
        StepExprContext step_ctx(s, start_time());
        rc = e ? evaluate_bool(e, &result, &job_ctx, &step_ctx) : EXPR_ERR_NULL;
        free_expr(e);
    }
    // An error counts as undecided only while result is nonzero. With an error and result 0 the
    // step goes on to the false branch and becomes NOT_RUN.
    if (rc != EXPR_OK && result) {
        dprintfx(D_FULLDEBUG, "Step %s not queued; dependency cannot yet be determined\n", sid(s));
        enter_not_queued(s);
        return false;
    }
    s->clearFlag(DEPENDENT_STEP);
    if (!result) {
        s->change_state(Step::NOT_RUN);
        dprintfx(D_FULLDEBUG, "Adding to job attributes %s and %s\n",
                 String::format("machine.%s", s->name().c_str()).c_str(), "");
        // ctime_r needs room for 26 characters, including the newline and the terminating null.
        char when[32] = "";
        const time_t now = Clock::now();
        ctime_r(&now, when);
        const String message =
            String::format("%s: 7858-869 Step %s was marked \"not runnable\" at %s due to dependency.\n",
                           dprintf_command(), sid(s), when);
        dprintfx(D_ALWAYS | D_NLS | D_NEGOTIATE, 30, 19,
                 "%1$s: 7858-869 Step %2$s was marked \"not runnable\" at %3$s due to dependency.\n", dprintf_command(),
                 sid(s), when);
        send_not_run(s, message);
        dprintfx(D_FULLDEBUG, "Step %s not run; dependency FALSE\n", sid(s));
        enter_not_queued(s);
        return false;
    }
    dprintfx(D_FULLDEBUG, "Step %s to be queued; dependency TRUE\n", sid(s));
    return true;
}

// cur goes back into its group-class queue and, in a state the system
// queues order, into them; its lock (taken by the walk) is released.
// `before` is what take_out_step answered for it.
void cmQueues::put_back(cmStep* cur, cmStep* s, step_states::QueueSet before) {
    // The walk neither locked s nor took it out of a group queue; add_to_user inserts it there
    // once both walks have finished.
    if (cur == s) return;
    if (!cur->group_class_rec->class_queue.insert(cur)) WQEXCEPT("Step %s already in group class queue.", sid(cur));
    if (requeued_with_step(cur->state())) put_back_step(cur, before);
    Step::unlock(cur, "void cm::add_to_user(cmStep*)", __LINE__);
}

// Steps keep their places in the user-class queue and exchange keys until the keys agree with that
// order. With ranks 5, 7 and a new step of 3, where lower compares first, the first swap gives 5,
// 3, 7 and the second 3, 5, 7.
void cmQueues::reposition_previous(cmStep* s) {
    cmStep* prev = neighbour(s, true);
    if (!prev) return;
    dprintfx(D_FULLDEBUG, "Previous step id - %s, Previous StepCnt %d\n", sid(prev), prev->sequence);
    if (step_prio_compare(prev, s) <= 0) return;
    dprintfx(D_FULLDEBUG, "Reposition previous steps on system queues\n");
    cmStep* cur = s;
    step_states::QueueSet cur_out = 0;
    while (prev && step_prio_compare(prev, cur) > 0) {
        // The next step is locked before put_back releases the current one, so the walk holds at
        // most two locks of its own.
        Step::writeLock(prev, "void cm::add_to_user(cmStep*)", __LINE__);
        if (!prev->group_class_rec->class_queue.remove(prev)) WQEXCEPT("Step %s not in group class queue.", sid(prev));
        step_states::QueueSet prev_out = 0;
        if (requeued_with_step(prev->state())) prev_out = take_out_step(prev);
        // Both steps are out of the group-class queue at this point, and out of the system queues
        // if their state is ordered there, so reinsertion files them by the new key.
        swap_key(cur, prev);
        put_back(cur, s, cur_out);
        cur = prev;
        cur_out = prev_out;
        prev = neighbour(prev, true);
    }
    // The last step reached still has to go back and be unlocked. If s was the last one, this does
    // nothing.
    put_back(cur, s, cur_out);
}

// The mirror of reposition_previous, except that only idle steps exchange keys. Others are stepped
// over and keep theirs, which is why take_out_step needs no state test here.
void cmQueues::reposition_following(cmStep* s) {
    cmStep* next = neighbour(s, false);
    if (!next) return;
    dprintfx(D_FULLDEBUG, "Next step id - %s, Next StepCnt %d\n", sid(next), next->sequence);
    if (step_prio_compare(next, s) >= 0) return;
    dprintfx(D_FULLDEBUG, "Reposition following steps on system queues\n");
    cmStep* cur = s;
    step_states::QueueSet cur_out = 0;
    while (next && step_prio_compare(next, cur) < 0) {
        if (next->state() != Step::IDLE) {
            next = neighbour(next, false);
            continue;
        }
        Step::writeLock(next, "void cm::add_to_user(cmStep*)", __LINE__);
        if (!next->group_class_rec->class_queue.remove(next)) WQEXCEPT("Step %s not in group class queue.", sid(next));
        const step_states::QueueSet next_out = take_out_step(next);
        swap_key(cur, next);
        put_back(cur, s, cur_out);
        cur = next;
        cur_out = next_out;
        next = neighbour(next, false);
    }
    put_back(cur, s, cur_out);
}

// A fixed priority on either side blocks the whole exchange, dates and sequence included.
// Otherwise priorities 100 and 80 become 80 and 100, with 100 and 80 kept as the previous values;
// equal priorities leave the previous values alone.
void cmQueues::swap_key(cmStep* a, cmStep* b) {
    if (a->hasFlag(SYSPRIO_FIXED) || b->hasFlag(SYSPRIO_FIXED)) return;
    if (a->q_sysprio != b->q_sysprio) {
        a->prev_q_sysprio = a->q_sysprio;
        b->prev_q_sysprio = b->q_sysprio;
        std::swap(a->q_sysprio, b->q_sysprio);
    }
    std::swap(a->order_date, b->order_date);
    std::swap(a->sequence, b->sequence);
}

bool cmQueues::addmax_step(cmStep* s) {
    const char* fn = "void cm::addmax_step(cmStep*)";
    Step::writeLock(s, fn, __LINE__);
    const bool show = dprintf_flag_is_set(D_QUEUE);
    if (show) {
        dprintfx(D_QUEUE, "Adding maxqueued step %s to system queues\n", sid(s));
        dprintfx(D_QUEUE, "\n");
        dprintfx(D_QUEUE, "Queues before adding maxqueued step\n");
        show_queues_usergroup();
    }
    refile_step(s, [this, s] {
        if (s->state() != Step::IDLE) WQEXCEPT("Step %s at max queued and not idle.", sid(s));
        // This must come before add_to_user, which raises an exception for a step still in a
        // not-queued queue.
        leave_user_not_queued(s);
        s->clearFlag(MAX_QUEUED_STEP);
        const int now = static_cast<int>(Clock::now());
        // The waiting time starts over: both dates become the moment of admission, not of
        // submission.
        s->queue_date = s->order_date = now;
        // calculate_sysprio logs the value, or the failure and takes 0.
        s->sysprio = s->calculate_sysprio();
        if (s->sysprio != s->q_sysprio) {
            s->prev_q_sysprio = s->q_sysprio;
            s->q_sysprio = s->sysprio;
        }
        // The limits are tested again here. If the user or group is still full, the step returns
        // to the not-queued queues with MAX_QUEUED_STEP set once more, and addmax_step still
        // answers true.
        add_to_user(s);
    });
    if (show) {
        dprintfx(D_QUEUE, "\n");
        dprintfx(D_QUEUE, "Queues after adding maxqueued step\n");
        show_queues_usergroup();
        dprintfx(D_QUEUE, "\n");
    }
    Step::unlock(s, fn, __LINE__);
    return true;
}

void cmQueues::set_rescan_on(cmStep* s, cmStep* given) {
    if (s == given || s->state() != Step::IDLE) return;
    dprintfx(D_FULLDEBUG, "Rescan needed for step %s\n", sid(s));
    s->step_stamp = stamp_now();
    if (s->class_rec) s->class_rec->flags |= ClassRec::RESCAN;
}

// Wakes idle steps when the end of s brings a running count just below its maximum. With a maximum
// of 4, a count of 3 matches since 3 + 1 = 4; a count of 2 does not, as room was there before.
void cmQueues::check_maxrunning(cmStep* s) {
    const int was = s->last_state;
    if (!Step::countsAsRunning(was)) return;
    if (cmMachine* m = s->schedd_machine; m && m->steps_scheduled.getReal() + 1 == m->max_jobs_scheduled) {
        // Taken out first: the index's own lock is not held while the
        // steps are marked.
        std::vector<cmStep*> steps;
        m->schedd_steppath.lock().p();
        // The callback captures nothing, so the vector reaches it through the void pointer
        // argument.
        m->schedd_steppath.do_scan(
            [](cmStep* e, void* v, void*) { static_cast<std::vector<cmStep*>*>(v)->push_back(e); }, &steps, nullptr);
        m->schedd_steppath.lock().v();
        for (cmStep* e : steps) set_rescan_on(e, s);
    }
    auto wake = [&](UserGroupRec* r) {
        if (!r || r->steps_running.getReal() + 1 != r->max_running) return;
        // Only the class queues are scanned; steps in the not-queued queues get no rescan mark.
        r->for_each_class([&](AuxClassRec* a) { a->class_queue.for_each([&](cmStep* e) { set_rescan_on(e, s); }); });
    };
    wake(s->user_rec);
    wake(s->group_rec);
}
