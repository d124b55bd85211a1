// The central manager's step queues: every step it knows is filed by its
// state in its user's, group's and class's queues, the hold list, the
// deferred queue, its first machine's pending or running tree, the
// completed list, one of the two preempted queues and the auxiliary trees
// the schedulers walk. A state change is a requeue: dequeue_step takes the
// step out of the containers of its current state, the caller changes the
// state, enqueue_step files it under the new one. Admission into the user
// and group queues (limits, dependencies) and the filing of completed and
// preempted steps with the dependency cascade are here too.
//
// The daemon object derives from cmQueues (instead of cmModel directly) so
// the records' hooks reach these queues. Every operation runs with "Update
// Queues" held for writing and the filed step's write lock held by the
// caller. Every container is a B-tree: filing and requeueing are O(log n).
#pragma once

#include "base/String.h"
#include "config/SchedulerKind.h"
#include "queues/StepStates.h"
#include "queues/TimerQueues.h"
#include "state/StepQueue.h"
#include "state/cmModel.h"
#include "thread/BTreeManager.h"

class cmQueues : public cmModel {
public:
    cmQueues();
    ~cmQueues() override;

    // ---- moving a step between states -------------------------------------
    // The one way a filed step changes state: it leaves the queues of its
    // state (dequeue_step), `out` runs, its state becomes `state`, `in`
    // runs, and it is filed by the new state (enqueue_step) on the queues
    // the state table gives (StepStates.h); a step entering a state that
    // keeps no immediate entry leaves the immediate list. kSameState files
    // it again in the state it is left in (Hold, Deferred and Not Queued
    // are left as Idle, and filed by their flags again). With D_QUEUE on,
    // each move logs the queues the step is on and any that disagree with
    // the table. The caller holds "Update Queues" and the step's write
    // lock; a step moved to Terminated may be gone when this returns.
    using cmModel::kSameState;
    void move_step_to(cmStep* s, int state) override { move_step(s, state); }
    struct NoStepWork {
        void operator()() const {}
    };
    template <class Out = NoStepWork, class In = NoStepWork>
    void move_step(cmStep* s, int state, Out out = Out{}, In in = In{}) {
        const step_states::QueueSet before = begin_move(s);
        out();
        if (state != kSameState) change_step_state(s, state);
        in();
        end_move(s, before);
    }
    template <class Out = NoStepWork>
    void refile_step(cmStep* s, Out out = Out{}) {
        move_step(s, kSameState, out);
    }
    // A state change between two states filed alike (Removed to Canceled,
    // Preempt Pending to Preempted): the state alone changes. Any other
    // pair is a move.
    void restate_step(cmStep* s, int state);
    // A refile in two halves, for a change of order that touches many
    // steps at once (favouring a user reorders every step of theirs): the
    // step leaves its queues, and is filed again in the state it is left
    // in later, under the same hold of "Update Queues"; put_back_step takes
    // what take_out_step answered.
    step_states::QueueSet take_out_step(cmStep* s) { return begin_move(s); }
    void put_back_step(cmStep* s, step_states::QueueSet before) { end_move(s, before); }
    // A new step's first filing by its state (nothing to leave).
    void file_step(cmStep* s) { end_move(s, 0); }
    // The queues the step is on now, and the table's word on them.
    step_states::QueueSet queues_of(cmStep* s);
    step_states::Facts facts_of(cmStep* s);
    // What the table asks of a filed step that was on `before` when its
    // move began, in state `last` (the wall-clock timers follow a change
    // of the filed state only).
    step_states::Demand demanded(cmStep* s, step_states::QueueSet before, int last);
    // The queues' names, space-separated ("-" for none).
    static String queue_names(step_states::QueueSet set);
    // Whether the scheduler in use times its steps through the wall-clock
    // queues (the gang and external schedulers do not).
    virtual bool wallclock_by_queues() const { return true; }
    // Whether the step is on the immediate list.
    virtual bool in_immediate(cmStep*) { return false; }

    // ---- routing by state -------------------------------------------------
    void enqueue_step(cmStep* s) override;
    void dequeue_step(cmStep* s) override;
    void enqueue_step_idle(cmStep* s);
    // 1 when the step was discarded (terminated), else 0.
    int enqueue_step_running(cmStep* s);
    void enqueue_step_terminated(cmStep* s);
    void unqueue_step(cmStep* s);

    // 1 when inserted (removed), 0 when the step was there (absent).
    int enqueue_hold(cmStep* s) { return hold_list.insert(s); }
    int dequeue_hold(cmStep* s) { return hold_list.remove(s); }
    int enqueue_completed(cmStep* s) { return completed_list.insert(s); }
    int dequeue_completed(cmStep* s) { return completed_list.remove(s); }
    int enqueue_minimum(cmStep* s) { return minimum_list.insert(s); }
    int dequeue_minimum(cmStep* s) { return minimum_list.remove(s); }
    int enqueue_deferred(cmStep* s) { return deferred_queue.insert(s); }
    int dequeue_deferred(cmStep* s) { return deferred_queue.remove(s); }
    void enqueue_globalwait(cmStep* s);
    void dequeue_globalwait(cmStep* s);

    // ---- admission ------------------------------------------------------------
    void add_to_user(cmStep* s);
    void swap_key(cmStep* a, cmStep* b);
    bool addmax_step(cmStep* s) override;
    void check_maxrunning(cmStep* s);
    // An idle step other than `given` is stamped and its class rescanned.
    void set_rescan_on(cmStep* s, cmStep* given);

    // Out of the user-class and group-class not-queued queues (fatal when
    // absent).
    void leave_user_not_queued(cmStep* s);

    // ---- completion and preemption ------------------------------------------
    // no_cascade != 0 turns the dependency cascade off; 1 when the step was
    // completed already.
    int enqueue_step_completed(cmStep* s, int no_cascade);
    void enqueue_step_preempted(cmStep* s);
    int dequeue_preempted(cmStep* s);
    void enqueue_step_user_preempted(cmStep* s);
    void enqueue_step_system_preempted(cmStep* s);
    void enqueue_userpreempted(cmStep* s);
    void enqueue_systempreempted(cmStep* s);
    int dequeue_userpreempted(cmStep* s);
    int dequeue_systempreempted(cmStep* s);
    int pendingPreempt();
    // A preempted step passes to the other preempted queue, its state kept:
    // to the system's when `preempting` names a step, to the user's when
    // it is empty. False (nothing changes) when the step is not on the
    // queue it leaves.
    bool pass_preempted(cmStep* s, const String& preempting);
    // A system-preempted step restarted where it was (its machines'
    // preempted initiators given back by the caller): it leaves the
    // system-preempted queue for Resume Pending, its preempting step
    // forgotten. False (nothing changes) when it is not on that queue.
    bool restart_system_preempted(cmStep* s);

    // ---- services the daemon provides ----------------------------------------
    // Tells the step's schedule daemon that the step is Not Run, with the
    // message that says why (queued on its machine queue, not waited for).
    virtual void send_not_run(cmStep* s, const String& message);
    // Whether the configured scheduler is the backfill scheduler.
    virtual bool backfill_scheduling() const;
    // The scheduler SCHEDULER_TYPE names now (not the kind chosen at start-up).
    virtual wq::SchedulerKind configured_scheduler() const;
    // An immediate step joins the list the negotiation dispatches without
    // the cycle delay; false when it is there already.
    virtual bool add_immediate(cmStep*) { return false; }
    // Every entry of the step leaves that list (the others keep their order).
    virtual void remove_immediate(cmStep*) {}
    // The orders still queued for a step that is terminated are withdrawn
    // (cmStep::purgeTransActions).
    virtual void purge_orders(cmStep*) {}
    // Tells the schedule daemon `schedd` to remove its duplicate of a job
    // of another cluster (queued, not waited for).
    virtual void send_remove_duplicate(cmMachine* schedd, const String& job);
    // The reservation filing (nothing until reservations exist).
    virtual void enqueue_step_reservation(cmStep*) {}
    virtual void dequeue_step_reservation(cmStep*) {}

    // ---- what the timer queues ask of the daemon --------------------------------
    // A negotiation cycle, asked for with the queue's message (logged).
    virtual void request_negotiation(const char* message);
    // The wall-clock limit order (kind 2 hard, 3 soft) to the start daemon
    // of the step's first run machine.
    virtual void send_step_limit(cmStep* s, int kind);
    // The step's use of its machines leaves the machine, class, user and
    // group counters (a partly assigned step giving its machines back).
    virtual void release_step_counts(cmStep*) {}

    // ---- the timer queues ---------------------------------------------------------
    // The inactive-job queue (InactiveQueue).
    int enqueue_inactive(cmJob* j) override;
    void dequeue_inactive(cmJob* j) override;
    // A rejection of the step by the machine: kept on the step and in the
    // reject queue for the reject-defer interval. The caller holds "Update
    // Queues" and the step's write lock. False when that pair is queued
    // already (nothing changes then).
    bool enqueue_rejected(cmStep* s, cmMachine* m);
    // The delays of the queues that have one, and their timers' period
    // (0 stops them). Each delay is set under its queue's own lock.
    void set_timer_queue_delays(int remove_completed, int reject_defer, int parallel_hold);
    void run_timer_queues(int period_ms);
    // Out of the user-class and group-class queues it is in (the queued
    // ones, else the not-queued ones, which also clears its held-back
    // mark); fatal when it is not there.
    void leave_user_class_queues(cmStep* s);
    // A step that is going away leaves every timer queue.
    void drop_from_timer_queues(cmStep* s);
    void step_freed(cmStep* s) override { drop_from_timer_queues(s); }

    // ---- the wall-clock timers follow the state -----------------------------------
    // What a step's state means for its wall-clock timers: a step that is
    // dispatched or running is timed; one out of execution (idle, held,
    // deferred, not queued, completed, removed, canceled, not run,
    // terminated) is not; the states between (starting, remove, vacate,
    // preempt or resume pending, preempted) leave the timers as they are.
    enum class WallClockFiling { Timed, Untimed, Unchanged };
    static WallClockFiling wallclock_filing(int state);
    // Puts the step on, or takes it off, each wall-clock queue as its state
    // says; a kind whose limit is -1 leaves its queue alone. A timed step is
    // filed (again) by its end time of each kind. enqueue_step calls it
    // (through manage_wallclockqueue, which the scheduler in use may
    // override) whenever the state it files differs from the last one, so
    // every state change reaches it. The caller holds "Update Queues" and
    // the step's write lock; the end times are set.
    void follow_wallclock(cmStep* s);
    void manage_wallclockqueue(cmStep* s) override { follow_wallclock(s); }

    // ---- the containers ---------------------------------------------------------
    StepQueue hold_list;       // Hold (17), by identifier
    StepQueue completed_list;  // 6, 8, 10, 12, 13, by identifier
    StepQueue minimum_list;    // idle steps short of their maximum machines
    StepQueue globalwaitpath;  // admitted idle steps without a reservation
    StepQueue recoverypath;    // pending and running steps on the recovery path
    StepQueue systempreemptedpath;
    StepQueue userpreemptedpath;  // by identifier
    // Every step the central manager knows, by identifier (counted); the
    // receiving code enters a step on arrival.
    BTreeManager<cmStep, String> global_steppath;

    // The timer queues; last, so that their threads stop before the
    // containers they work on go.
    InactiveQueue inactive_queue;
    RejectQueue rejectqueue;
    DeferredQueue deferred_queue;  // Deferred (18), by start date
    AssignedQueue assigned_queue;
    WallClockHardQueue wallclockhardqueue;
    WallClockSoftQueue wallclocksoftqueue;

private:
    friend class DeferredQueue;
    // The halves of move_step: the queues it was on (observed only with
    // D_QUEUE on), then the filing, its immediate entry and the check.
    step_states::QueueSet begin_move(cmStep* s);
    void end_move(cmStep* s, step_states::QueueSet before);
    // Logs the queues a filed step is on (D_QUEUE), and any that disagree
    // with the table; `last` is the filed state before the move.
    void check_queues(cmStep* s, step_states::QueueSet before, int last);
    void change_step_state(cmStep* s, int state);
    // Set when the object is going: the queues are no longer to be touched.
    bool timer_queues_closed_ = false;
    // The machines, counts and completion fields a step gives back when it
    // leaves a running state for an idle or final one.
    void give_back_machines(cmStep* s);
    // Out of the user-class and group-class queues (fatal when absent).
    void leave_user_queues(cmStep* s);
    // The running-step amounts of the step's schedule daemon, user, group
    // and class, one up (+1) or down (-1) for the present.
    void change_running(cmStep* s, int delta);
    // False when the dependency cannot be decided yet or is false (the step
    // is filed in the not-queued queues); true to go on admitting.
    bool resolve_dependency(cmStep* s);
    void reposition_previous(cmStep* s);
    void reposition_following(cmStep* s);
    void put_back(cmStep* cur, cmStep* s, step_states::QueueSet before);
    // The preempted count of every machine of the step's nodes, by sign.
    void count_preempted(cmStep* s, int sign, const char* function, const char* message);
    void cascade(cmStep* s);
    // A pending, running or preempted step without machines: the banner,
    // then Terminated.
    void discard(cmStep* s);
};

namespace queue_detail {
// Whether the step's first node was given machines, and whether run_mach
// holds a first machine.
bool first_node_has_machines(cmStep* s);
bool has_first_run_mach(cmStep* s);
}  // namespace queue_detail
