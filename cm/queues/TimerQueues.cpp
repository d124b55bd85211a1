// The central manager's timer queues of jobs and steps (TimerQueues.h).
#include "queues/TimerQueues.h"

#include <cstring>
#include <vector>

#include "log/Debug.h"
#include "queues/StepQueues.h"
#include "records/StepVars.h"
#include "state/ClassRec.h"
#include "state/cmJob.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/Clock.h"

namespace {

// Undoes ctx(). It holds only for entries of the queues that file steps: the inactive queue's
// entries are jobs and the reject queue's are records.
cmStep* step_of(Context* c) {
    return static_cast<cmStep*>(static_cast<Step*>(c));
}
Context* ctx(cmStep* s) {
    return static_cast<Context*>(static_cast<Step*>(s));
}
cmJob* job_of(Context* c) {
    return static_cast<cmJob*>(static_cast<Job*>(c));
}

// Gives -1, 0 or 1 without subtracting the operands, so distant values can't overflow: order(5, 9)
// is 0 - 1 = -1.
int order(long long a, long long b) {
    return (a > b) - (a < b);
}

int step_order(void* a, void* b) {
    return step_compare(static_cast<cmStep*>(a), static_cast<cmStep*>(b));
}

const char* sid(cmStep* s) {
    return s->id().c_str();
}

// An absolute time from the present clock, microseconds kept: 300 seconds asked at 1000.25 gives
// 1300.25.
struct timeval due_in(int seconds) {
    struct timeval t = Clock::time_of_day();
    t.tv_sec += seconds;
    return t;
}

// A step lock taken and released with the queue's function text.
struct StepWrite {
    cmStep* s;
    const char* fn;
    // The lock lasts as long as the object, so leaving the block in any way releases it. The step
    // must outlive the object, which is why the callers give back their references after the block
    // ends.
    StepWrite(cmStep* step, const char* function) : s(step), fn(function) { Step::writeLock(s, fn, __LINE__); }
    ~StepWrite() { Step::unlock(s, fn, __LINE__); }
    // A copy would unlock the same step a second time.
    StepWrite(const StepWrite&) = delete;
    StepWrite& operator=(const StepWrite&) = delete;
};

// The leading number is the limit kind handed to send_step_limit, and WallClockQueue::process also
// picks its function text by it. The texts are formats: exceeded and removed take the step's id,
// sent takes the step's id and a machine name.
const WallClockQueue::Kind kHard = {2, "WallClockHardQueue::process", "Step %s exceeded the hard wallclock limit\n",
                                    "WallClockHardQueue::process: Step %s removed from the queue\n",
                                    "WallClockHardQueue::process: Sent StepLimitOutboundTransaction for step %s to "
                                    "Startd on machine %s\n"};
const WallClockQueue::Kind kSoft = {3, "WallClockSoftQueue::process", "Step %s has reached soft wallclock limit\n",
                                    "WallClockSoftQueue::process: Step %s removed from the queue\n",
                                    "WallClockSoftQueue::process: Sent StepLimitOutboundTransaction for step %s to "
                                    "Startd on machine %s\n"};

}  // namespace

// ---- orders ------------------------------------------------------------------------

int job_date_compare(void* a, void* b) {
    auto* x = static_cast<cmJob*>(a);
    auto* y = static_cast<cmJob*>(b);
    // Jobs that fall due in the same second are told apart by job_compare.
    if (int c = order(x->inactive_until, y->inactive_until)) return c;
    return job_compare(x, y);
}

// Only whole seconds count. Within one second the step decides and then the machine's name, so one
// step rejected by two machines at once gives two distinct entries.
int step_rejected_date_compare(void* a, void* b) {
    auto* x = static_cast<RejectedStepRecord*>(a);
    auto* y = static_cast<RejectedStepRecord*>(b);
    if (int c = order(x->expiry.tv_sec, y->expiry.tv_sec)) return c;
    if (int c = step_compare(x->step(), y->step())) return c;
    const int c = std::strcmp(x->machine()->name().c_str(), y->machine()->name().c_str());
    // strcmp promises only a sign, so the result is brought to -1, 0 or 1 like the other orders.
    return (c > 0) - (c < 0);
}

int step_date_compare(void* a, void* b) {
    auto* x = static_cast<cmStep*>(a);
    auto* y = static_cast<cmStep*>(b);
    if (int c = order(x->stepVars().startDate, y->stepVars().startDate)) return c;
    return step_order(a, b);
}

int step_assigned_date_compare(void* a, void* b) {
    auto* x = static_cast<cmStep*>(a);
    auto* y = static_cast<cmStep*>(b);
    // assigned_time holds the end of the hold interval, as AssignedQueue::set_timestamp writes it,
    // so the step whose hold ends first sorts first.
    if (int c = order(x->assigned_time, y->assigned_time)) return c;
    return step_order(a, b);
}

// step_compare orders by the identifiers' text already, so it is the last
// tie-break of both wall-clock orders.
int step_wallclock_hard_date_compare(void* a, void* b) {
    if (int c = order(static_cast<cmStep*>(a)->hard_end, static_cast<cmStep*>(b)->hard_end)) return c;
    return step_order(a, b);
}

int step_wallclock_soft_date_compare(void* a, void* b) {
    if (int c = order(static_cast<cmStep*>(a)->soft_end, static_cast<cmStep*>(b)->soft_end)) return c;
    return step_order(a, b);
}

// ---- the reject record -----------------------------------------------------------------

RejectedStepRecord::RejectedStepRecord(cmStep* step, cmMachine* machine) : step_(step), machine_(machine) {
    // The record keeps its step alive until the destructor gives this reference back, so process
    // can use the step for as long as it holds the record.
    step_->get_ref("RejectedStepRecord");
}

RejectedStepRecord::~RejectedStepRecord() {
    step_->rel_ref("RejectedStepRecord");
}

// ---- the frame ----------------------------------------------------------------------------

void StepTimerQueue::hold(const char* requested) {
    // Logged before and after the wait, so a thread stuck on the lock shows as a request without
    // an acquisition. Every hold needs its release on the same path.
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", requested);
    owner_.update_queues.p();
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", requested);
}

void StepTimerQueue::release(const char* released) {
    owner_.update_queues.v();
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", released);
}

namespace {
// Carries the entry sought and the answer through the untyped argument of scan.
struct Finder {
    Context* want;
    bool found;
};
}  // namespace

// Compares addresses over the whole queue instead of searching by date, so the answer doesn't
// depend on the entry's present timestamp. The cost grows with the length of the queue.
bool StepTimerQueue::holds(Context* e) {
    Finder f{e, false};
    scan([](Context* c, void* a, void*) { static_cast<Finder*>(a)->found |= c == static_cast<Finder*>(a)->want; }, &f,
         nullptr);
    return f.found;
}

void StepTimerQueue::request_cycle(const char* message) {
    owner_.request_negotiation(message);
}

// ---- InactiveQueue ---------------------------------------------------------------------------

InactiveQueue::InactiveQueue(cmQueues& owner) : StepTimerQueue(owner, job_date_compare) {}

void InactiveQueue::set_timestamp(Context* e) {
    // Counted from the delay in force at this call, and kept as whole seconds.
    job_of(e)->inactive_until = static_cast<int>(due_in(delay()).tv_sec);
}

time_t InactiveQueue::get_timestamp(Context* e) {
    return job_of(e)->inactive_until;
}

// A job's delay has run out: its step identifiers are collected, each step is looked up again and
// moved to Terminated. All of it runs under the Update Queues lock.
int InactiveQueue::process(Context* e) {
    const char* fn = "virtual int InactiveQueue::process(Context*)";
    cmJob* job = job_of(e);
    hold("InactiveQueue::process");
    // Whoever takes the job off the queue handles it; if it has already left, nothing is
    // terminated.
    if (dequeue(e)) {
        dprintfx(D_FULLDEBUG, "Terminating job %s\n", job->id().c_str());
        // The identifiers first: terminating the last step may free the job.
        std::vector<String> ids;
        // A null slot is passed over, so there may be fewer identifiers than stepCount().
        for (int i = 0; i < job->stepCount(); ++i)
            if (Step* s = job->step(i)) ids.push_back(s->id());
        const String job_id = job->id();
        for (const String& id : ids) {
            dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath", fn);
            // Looked up anew for each identifier, because a step may have left the index since;
            // such a step is logged and the loop goes on with the next.
            cmStep* s = owner_.global_steppath.find(&id);
            dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath", fn);
            if (!s) {
                dprintfx(D_ALWAYS, "Step %s was not terminated because it was not found in steppath queue.\n",
                         id.c_str());
                continue;
            }
            {
                StepWrite w(s, fn);
                owner_.move_step(s, Step::TERMINATED);
            }
            // Comes after the lock's block: the unlock still needs the step, and giving up the
            // reference may end it.
            s->rel_ref(fn);
        }
        // Reached with no identifiers only when the job listed no steps. Steps that were listed
        // but not found have had their own messages above.
        if (ids.empty())
            dprintfx(D_ALWAYS, "Job %s was not terminated because no steps could be found.\n", job_id.c_str());
    }
    release("InactiveQueue:process");
    return 0;
}

// ---- RejectQueue -------------------------------------------------------------------------------

RejectQueue::RejectQueue(cmQueues& owner) : StepTimerQueue(owner, step_rejected_date_compare) {}

void RejectQueue::set_timestamp(Context* e) {
    // The microseconds are stored too, but the due time and the order both use only the seconds.
    static_cast<RejectedStepRecord*>(e)->expiry = due_in(delay());
}

time_t RejectQueue::get_timestamp(Context* e) {
    return static_cast<RejectedStepRecord*>(e)->expiry.tv_sec;
}

// A rejection has expired: the pair of step and machine is forgotten, and an idle step gets
// another chance at negotiation.
int RejectQueue::process(Context* e) {
    const char* fn = "virtual int RejectQueue::process(Context*)";
    auto* r = static_cast<RejectedStepRecord*>(e);
    // Keeps the record, and through it the step, alive across the dequeue and up to the last line
    // that uses either.
    r->get_ref(fn);
    hold("RejectQueue::process");
    cmStep* s = r->step();
    const char* machine = r->machine()->name().c_str();
    // Unlike in the other queues, an entry that is already gone is treated as an error here, not
    // as work another thread has done.
    if (!dequeue(e))
        WQEXCEPT("Unable to remove step_mach from rejectqueue for Step %s rejected by machine %s ", sid(s), machine);
    {
        StepWrite w(s, fn);
        dprintfx(D_FULLDEBUG, "Removing rejected_step_mach from rejectqueue for Step %s rejected by machine %s \n",
                 sid(s), machine);
        // Only looks at the extra data; a step without any has no rejection list to clean up.
        if (cmStep::Extra* x = s->extra_if_any()) {
            auto& list = x->rejected_machines;
            for (auto it = list.begin(); it != list.end(); ++it) {
                // Matches the machine and the expiry second that enqueue_rejected stored. The loop
                // must stop after the erase, which leaves the iterator invalid.
                if (it->machine == r->machine() && it->time == r->expiry.tv_sec) {
                    list.erase(it);
                    break;
                }
            }
            // The flag stands for the whole list: with machines A and B rejected, it survives A's
            // expiry and goes with B's.
            if (list.empty()) s->clearFlag(STEP_REJECTED);
        }
        // Only an idle step can gain from a new cycle. The class is marked for a rescan and the
        // step gets a fresh stamp before the cycle is requested.
        if (s->state() == Step::IDLE) {
            if (s->class_rec) s->class_rec->flags |= ClassRec::RESCAN;
            s->step_stamp = owner_.stamp_now();
            request_cycle("RejectQueue::process requests NEGOTIATOR CYCLE\n");
        }
    }
    release("RejectQueue::process");
    // The queue's reference, then this one (the last one frees the record).
    r->rel_ref("rejectqueue");
    r->rel_ref(fn);
    return 0;
}

// ---- DeferredQueue --------------------------------------------------------------------------------

DeferredQueue::DeferredQueue(cmQueues& owner) : StepTimerQueue(owner, step_date_compare) {}

time_t DeferredQueue::get_timestamp(Context* e) {
    // The due time is the step's own start date, so no delay applies to this queue.
    return step_of(e)->stepVars().startDate;
}

int DeferredQueue::insert(cmStep* s) {
    return enqueue(ctx(s));
}

int DeferredQueue::remove(cmStep* s) {
    return dequeue(ctx(s));
}

bool DeferredQueue::contains(cmStep* s) {
    return holds(ctx(s));
}

cmStep* DeferredQueue::as_step(Context* c) {
    return step_of(c);
}

// The start date has come: the step becomes idle and is filed anew, both for its user and on the
// queues.
int DeferredQueue::process(Context* e) {
    const char* fn = "virtual int DeferredQueue::process(Context*)";
    cmStep* s = step_of(e);
    hold("DeferredQueue::process");
    if (dequeue(e)) {
        StepWrite w(s, fn);
        dprintfx(D_FULLDEBUG, "Released step %s\n", sid(s));
        // change_state and not move_step, since the dequeue above has already taken the step off
        // the deferred queue and file_step does the filing below.
        s->change_state(Step::IDLE);
        // The held-back filing and its flag are undone before add_to_user takes the step up again;
        // the other order would leave the step with its user twice or undo the new filing.
        owner_.leave_user_not_queued(s);
        s->clearFlag(MAX_QUEUED_STEP);
        owner_.add_to_user(s);
        owner_.file_step(s);
    }
    release("DeferredQueue:process");
    // Even when another thread released the step first: it may be runnable.
    request_cycle("DeferredQueue:process requests NEGOTIATOR CYCLE\n");
    return 0;
}

// ---- AssignedQueue -----------------------------------------------------------------------------------

AssignedQueue::AssignedQueue(cmQueues& owner) : StepTimerQueue(owner, step_assigned_date_compare) {}

void AssignedQueue::set_timestamp(Context* e) {
    // This is a deadline, despite the field's name: with a delay of 300, a step stamped at 1000
    // gets 1300.
    step_of(e)->assigned_time = static_cast<int>(due_in(delay()).tv_sec);
}

time_t AssignedQueue::get_timestamp(Context* e) {
    return step_of(e)->assigned_time;
}

// The parallel hold interval ended before the step had all its machines, so it gives up those it
// holds and is filed again without them.
int AssignedQueue::process(Context* e) {
    const char* fn = "virtual int AssignedQueue::process(Context*)";
    cmStep* s = step_of(e);
    hold("AssignedQueue::process");
    if (dequeue(e)) {
        StepWrite w(s, fn);
        // The counts are released while the step still has its machines; removeMachines then takes
        // them away.
        owner_.release_step_counts(s);
        s->removeMachines();
        owner_.refile_step(s, [s] { dprintfx(D_FULLDEBUG, "Released processors held by step %s\n", sid(s)); });
    }
    release("AssignedQueue:process");
    // Requested after the lock is released, and also when the step had already left the queue.
    request_cycle("AssignedQueue::process requests NEGOTIATOR CYCLE\n");
    return 0;
}

// ---- the wall-clock queues ------------------------------------------------------------------------------

// The step is dequeued under "Update Queues" before it is touched: a step
// that was terminated (and perhaps freed) meanwhile has left the queue
// already and is left alone.
int WallClockQueue::process(Context* e) {
    const char* fn = kind_.limit == 2 ? "virtual int WallClockHardQueue::process(Context*)"
                                      : "virtual int WallClockSoftQueue::process(Context*)";
    cmStep* s = step_of(e);
    hold(kind_.process_name);
    if (dequeue(e)) {
        // Taken while the queue lock is held, so the step lasts until its own lock has been
        // released and the last message written.
        s->get_ref(fn);
        {
            StepWrite w(s, fn);
            dprintfx(D_ALWAYS, kind_.exceeded, sid(s));
            dprintfx(D_FULLDEBUG, kind_.removed, sid(s));
            // The step keeps its state and isn't put back on the queue here, so this filing
            // reports the limit once. Another report needs follow_wallclock to file the step
            // again.
            owner_.send_step_limit(s, kind_.limit);
            dprintfx(D_FULLDEBUG, kind_.sent, sid(s),
                     s->first_run_machine ? s->first_run_machine->name().c_str() : "(none)");
        }
        s->rel_ref(fn);
    }
    release(kind_.process_name);
    return 0;
}

WallClockHardQueue::WallClockHardQueue(cmQueues& owner)
    : WallClockQueue(owner, step_wallclock_hard_date_compare, kHard) {}

time_t WallClockHardQueue::get_timestamp(Context* e) {
    // Read straight from the step and also used for its place in the queue, so hard_end has to be
    // set before the step is filed.
    return step_of(e)->hard_end;
}

WallClockSoftQueue::WallClockSoftQueue(cmQueues& owner)
    : WallClockQueue(owner, step_wallclock_soft_date_compare, kSoft) {}

time_t WallClockSoftQueue::get_timestamp(Context* e) {
    return step_of(e)->soft_end;
}

// ---- the wall-clock timers follow the state -------------------------------------------------------------------

// The state table's word on the hard queue (the soft one's is the same).
cmQueues::WallClockFiling cmQueues::wallclock_filing(int state) {
    using step_states::Member;
    // A state that files nowhere, such as Vacated, says nothing about the timers, so they are left
    // running or stopped as they were.
    if (!step_states::filed(state)) return WallClockFiling::Unchanged;
    // Running gives Timed, Starting gives Unchanged and Hold gives Untimed. Terminated is a filed
    // state with an empty row, so it ends up Untimed as well.
    switch (step_states::member(state, step_states::kWallClockHard)) {
        case Member::If:
            return WallClockFiling::Timed;
        case Member::Kept:
            return WallClockFiling::Unchanged;
        // In practice this is Off: no row has On or May for the wall-clock queues.
        default:
            return WallClockFiling::Untimed;
    }
}

// Brings both wall-clock queues into line with the step's present state, so the state has to be
// changed before this is called.
void cmQueues::follow_wallclock(cmStep* s) {
    if (!s || timer_queues_closed_) return;
    const WallClockFiling f = wallclock_filing(s->state());
    if (f == WallClockFiling::Unchanged) return;
    const WqLimit& limit = s->stepVars().wallClockLimit;
    // Pairs each limit with its queue, end time and texts, so one loop serves both kinds.
    struct Kind {
        long long limit;
        WallClockQueue& queue;
        int end;
        const char* added;
        const char* removed;
    } kinds[] = {
        {limit.hard(), wallclockhardqueue, s->hard_end,
         "Scheduler::manage_wallclockqueue::added Step %s with end_time of %d to wallclockhardqueue\n",
         "Scheduler::manage_wallclockqueue:: removed Step %s removed from wallclockhardqueue\n"},
        {limit.soft(), wallclocksoftqueue, s->soft_end,
         "Scheduler::manage_wallclockqueue::Step %s with end_time of %d to wallclocksoftqueue\n",
         "Scheduler::manage_wallclockqueue:: removed Step %s from wallclocksoftqueue\n"},
    };
    for (Kind& k : kinds) {
        // A limit of -1 means there is nothing to time. A running step with a hard limit of 3600
        // and a soft one of -1 is filed on the hard queue only.
        if (k.limit == -1) continue;
        // Filed again by its present end time: one that moved (a resume, a
        // checkpoint's end) takes its new place.
        k.queue.dequeue(ctx(s));
        if (f == WallClockFiling::Untimed) {
            // Written whether or not the step was on the queue, because the result of the dequeue
            // isn't looked at.
            dprintfx(D_NEGOTIATE, k.removed, sid(s));
        } else {
            k.queue.enqueue(ctx(s));
            dprintfx(D_NEGOTIATE, k.added, sid(s), k.end);
        }
    }
}

// ---- what cmQueues does with them ---------------------------------------------------------------------------

void cmQueues::request_negotiation(const char* message) {
    // The message goes through "%s", so a percent sign in it is printed and not read as a format.
    dprintfx(D_NEGOTIATE, "%s", message);
}

void cmQueues::send_step_limit(cmStep* s, int kind) {
    dprintfx(D_ALWAYS, "No start daemon queue for the limit (kind %d) of step %s.\n", kind, sid(s));
}

int cmQueues::enqueue_inactive(cmJob* j) {
    return inactive_queue.enqueue(static_cast<Context*>(static_cast<Job*>(j)));
}

void cmQueues::dequeue_inactive(cmJob* j) {
    inactive_queue.dequeue(static_cast<Context*>(static_cast<Job*>(j)));
}

// Returns true only when a new rejection was queued; a null step or machine, or a pair that is
// already waiting, gives false.
bool cmQueues::enqueue_rejected(cmStep* s, cmMachine* m) {
    if (!s || !m) return false;
    // One pair per step and machine: the step's list holds every queued one.
    if (const cmStep::Extra* x = s->extra_if_any())
        for (const RejectedStepMach& q : x->rejected_machines)
            if (q.machine == m) return false;
    auto* r = new RejectedStepRecord(s, m);
    // The queue's own reference, under the name RejectQueue::process uses to give it back. It is
    // taken first, so the record is never on the queue without it.
    r->get_ref("rejectqueue");
    if (!rejectqueue.enqueue(r)) {
        // That machine's rejection of the step is waiting already.
        r->rel_ref("rejectqueue");
        return false;
    }
    // Newest first.
    auto& list = s->extra().rejected_machines;
    // Keeps the expiry in whole seconds, the value RejectQueue::process later looks for to remove
    // exactly this pair.
    list.insert(list.begin(), {m, static_cast<long long>(r->expiry.tv_sec)});
    s->setFlag(STEP_REJECTED);
    return true;
}

void cmQueues::leave_user_class_queues(cmStep* s) {
    // QUEUED_STEP tells which side holds the step: the admitted queues or the held-back ones. Only
    // the held-back side has MAX_QUEUED_STEP to clear.
    if (s->cm_flags & QUEUED_STEP) {
        leave_user_queues(s);
    } else {
        leave_user_not_queued(s);
        s->clearFlag(MAX_QUEUED_STEP);
    }
}

void cmQueues::set_timer_queue_delays(int remove_completed, int reject_defer, int parallel_hold) {
    struct Delay {
        TimeDelayQueue& q;
        // Only these three queues count from a delay; the deferred and wall-clock ones take their
        // due times from the step.
        int seconds;
    } delays[] = {{inactive_queue, remove_completed}, {rejectqueue, reject_defer}, {assigned_queue, parallel_hold}};
    for (Delay& d : delays) {
        // Each queue's lock is held just for its own change, so no two timer locks are held
        // together here.
        d.q.timerLock().p();
        d.q.set_delay(d.seconds);
        d.q.timerLock().v();
    }
}

// A positive period sets the interval of all six queues; zero or a negative one stops them.
void cmQueues::run_timer_queues(int period_ms) {
    TimeDelayQueue* all[] = {&inactive_queue, &rejectqueue,        &deferred_queue,
                             &assigned_queue, &wallclockhardqueue, &wallclocksoftqueue};
    for (TimeDelayQueue* q : all) {
        if (period_ms > 0)
            q->update_interval(period_ms);
        else
            q->stop();
    }
}

// The step need not be on any of these, as the results are ignored. The inactive and reject queues
// are not touched: they hold jobs and rejection records, not steps.
void cmQueues::drop_from_timer_queues(cmStep* s) {
    if (timer_queues_closed_) return;
    deferred_queue.remove(s);
    assigned_queue.dequeue(ctx(s));
    wallclockhardqueue.dequeue(ctx(s));
    wallclocksoftqueue.dequeue(ctx(s));
}
