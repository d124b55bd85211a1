// Stopping a step on the central manager's decision: preemption (the step
// is suspended and may be resumed), removal and vacating. Each changes the
// step's state and filing, queues the order to the step's schedule daemon
// and gives back what the step held where the scheduler in use expects it.
// The orders themselves (PreemptJob 95, JobTerminate 133) are here too.
#include "core/Preempt.h"

#include <climits>
#include <ctime>

#include "config/ConfigSnapshot.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "queues/StepQueues.h"
#include "receive/ReceiveSteps.h"
#include "records/Adapter.h"
#include "records/Job.h"
#include "records/Node.h"
#include "scheduler/JobStartPreempt.h"
#include "scheduler/Scheduler.h"
#include "state/ClassRec.h"
#include "state/UserRec.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"
#include "trans/BodiesSchedd.h"
#include "trans/MachineQueue.h"
#include "trans/SenderRole.h"
#include "xdr/WqStream.h"

namespace {

const char* sid(cmStep* s) {
    return s->id().c_str();
}

// Queues the order on the step's schedule daemon's queue; without the
// daemon object it is dropped.
void queue_order(cmStep* s, OutboundTransAction* t) {
    if (cm::thecm) {
        cm::thecm->queue_schedd_order(s, t);
        return;
    }
    wq::drop_unsent(t, "queue_order");
}

void lower(ResourceAmount<int>& a, int n) {
    a.setReal(a.getReal() - n);
}

void request_negotiation() {
    if (cm::thecm) cm::thecm->negotiation_requested = 1;
}

bool backfill() {
    auto* q = dynamic_cast<cmQueues*>(&cmModel::current());
    return q && q->backfill_scheduling();
}

// fn(node, machine, usage, tasks) for the central manager's machines of
// the step's nodes (cmStep::for_each_machine_usage).
template <class F>
void for_each_usage(cmStep* s, F fn) {
    s->for_each_machine_usage([&fn](Node* node, WqMachine* wm, NodeMachineUsage* usage, int tasks) {
        auto* m = dynamic_cast<cmMachine*>(wm);
        return !m || fn(node, m, usage, tasks);
    });
}

// The preemption marks of a step's machines (cmMachine::preemption_mark).
void mark_machines_of(cmStep* s, int mark) {
    for_each_usage(s, [mark](Node*, cmMachine* m, NodeMachineUsage*, int) {
        m->preemption_mark = mark;
        return true;
    });
}

}  // namespace

void send_order(OutboundTransAction& t, wq::TransBody& body, const char* what) {
    WqStream* s = t.stream();
    const String target = t.getQueueMachineName();
    if (!s || !wq::encode_body(*s, body)) {
        dprintfx(D_ALWAYS, "Cannot send %s data to schedd on %s\n", what, target.c_str());
        t.setStatus(0);
        return;
    }
    wq::AckBody ack(-1);
    if (!wq::decode_body(*s, ack)) {
        dprintfx(D_ALWAYS, "Error receiving %s ack from %s\n", what, target.c_str());
        t.setStatus(0);
        return;
    }
    t.setStatus(ack.value == 1 ? 1 : 0);
}

// ---- the orders -------------------------------------------------------------------

OutboundStepTransAction::OutboundStepTransAction(int code, SocketType type, cmStep* step)
    : OutboundTransAction(code, type), step_(step) {
    if (step_) step_->get_ref("OutboundStepTransAction");
    setSendingKind(3);
    setReceivingKind(2);
}

OutboundStepTransAction::~OutboundStepTransAction() {
    if (step_) step_->rel_ref("OutboundStepTransAction");
}

void OutboundStepTransAction::enqueued(MachineQueue* q) {
    OutboundTransAction::enqueued(q);
    if (step_) step_->enqueued(this);
}

void OutboundStepTransAction::dequeued() {
    if (step_) step_->dequeued(this);
    OutboundTransAction::dequeued();
}

PreemptJobOutboundTransaction::PreemptJobOutboundTransaction(const String& step, const String& preempting_step)
    : OutboundTransAction(wq::TC_PreemptJob, WQ_STREAM_SOCKET) {
    body_.step = step;
    body_.preempting_step = preempting_step;
    setSendingKind(3);
    setReceivingKind(2);
}

void PreemptJobOutboundTransaction::do_command() {
    send_order(*this, body_, "Preempt command");
}

JobTerminateCommand::JobTerminateCommand(cmStep* step, int type, const String& user)
    : OutboundStepTransAction(wq::TC_JobTerminate, WQ_STREAM_SOCKET, step), type_(type), user_(user) {}

void JobTerminateCommand::do_command() {
    wq::JobTerminateBody body;
    body.user = user_;
    body.type = type_;
    // The identifier is read under the step's lock; the lock is not held
    // across the exchange.
    Step::readLock(step(), "virtual void JobTerminateCommand::do_command()", __LINE__);
    body.step = step()->id();
    Step::unlock(step(), "virtual void JobTerminateCommand::do_command()", __LINE__);
    dprintfx(D_FULLDEBUG, "Sent %s (%d) for %s by %s\n", order_name(), code(), body.step.c_str(), user_.c_str());
    send_order(*this, body, order_name());
}

ResumeJobOutboundTransaction::ResumeJobOutboundTransaction(cmStep* step)
    : OutboundStepTransAction(wq::TC_JobResume, WQ_STREAM_SOCKET, step) {}

void ResumeJobOutboundTransaction::do_command() {
    wq::StepIdBody body(wq::TC_JobResume);
    Step::readLock(step(), "virtual void ResumeJobOutboundTransaction::do_command()", __LINE__);
    body.step = step()->id();
    Step::unlock(step(), "virtual void ResumeJobOutboundTransaction::do_command()", __LINE__);
    dprintfx(D_FULLDEBUG, "Sent JOB_RESUME (%d) for %s\n", code(), body.step.c_str());
    send_order(*this, body, "Resume command");
}

// ---- the schedule daemons' reports --------------------------------------------------

namespace {

// Reads the report and finds its step, heard only from the step's own
// schedule daemon; null (logged) otherwise. The answer 1 follows the read.
cmStep* reported_step(InboundScheddTransAction& t, int code, const char* label, int& status) {
    cm* d = cm::thecm;
    WqStream* s = t.stream();
    dprintfx(D_XDR, "Got %s command\n", label);
    wq::StepReportBody body(code);
    if (!d || !s || !wq::decode_body(*s, body)) {
        dprintfx(D_ALWAYS, "Got %s command for %s\n", label, body.step.c_str());
        dprintfx(D_ALWAYS, "Cannot receive stepid for %s command\n", label);
        status = 0;
        return nullptr;
    }
    wq::AckBody ack(1);
    wq::encode_body(*s, ack);
    status = 1;
    dprintfx(D_FULLDEBUG, "Got %s command for %s errorCode %d \n", label, body.step.c_str(), 0);
    cmStep* step = find_step(*d, body.step, label);
    if (!step) {
        dprintfx(D_ALWAYS, "Step %s not found by %s command.\n", body.step.c_str(), label);
        return nullptr;
    }
    if (!wq::confirm_sender(*s, t.machine(), code, step->schedd_machine)) {
        dprintfx(D_ALWAYS, "%s for step %s from %s is dropped.\n", label, body.step.c_str(),
                 t.machine() ? t.machine()->name().c_str() : "(unknown)");
        step->rel_ref("report");
        status = 0;
        return nullptr;
    }
    return step;
}

}  // namespace

void JobPreemptedInboundTransaction::do_command() {
    const char* fn = "JobPreemptedCommand::do_command";
    cmStep* step = reported_step(*this, wq::TC_PreemptedJob, "JobPreempted", status_);
    if (!step) return;
    cm* d = cm::thecm;
    TracedLock::write(d->update_queues, fn, "Update Queues");
    const bool bf = backfill();
    JobStartPreemptCollection* c = bf ? JobStartPreemptCollection::instance() : nullptr;
    if (c) c->writeLock(fn);
    Step::writeLock(step, fn, __LINE__);
    if (step->state() == Step::PREEMPT_PENDING) {
        // Both states lie in the preempted queue: no move.
        d->restate_step(step, Step::PREEMPTED);
        dprintfx(D_FULLDEBUG, "Step %s state changed to preempted\n", sid(step));
        if (c) {
            step->preempt_used_resources();
            c->preemptSuccessEventHandler(step);
        }
        // Its tasks stopped, the step's wall clock stands still until it
        // is resumed, whatever the scheduler (its start daemon holds its
        // own timers the same way).
        step->set_last_preempt_time(Clock::now());
        d->dequeue_wallclock(step);
    } else {
        dprintfx(D_ALWAYS, "Step %s not found in preempt pending state by JobPreempted command.\n", sid(step));
    }
    Step::unlock(step, fn, __LINE__);
    if (c) c->unlock(fn);
    TracedLock::release(d->update_queues, fn, "Update Queues");
    step->rel_ref("report");
}

void JobResumedInboundTransaction::do_command() {
    const char* fn = "JobResumedCommand::do_command";
    cmStep* step = reported_step(*this, wq::TC_ResumedJob, "JobResumed", status_);
    if (!step) return;
    cm* d = cm::thecm;
    TracedLock::write(d->update_queues, fn, "Update Queues");
    const bool bf = backfill();
    Step::writeLock(step, fn, __LINE__);
    if (step->state() == Step::RESUME_PENDING) {
        d->move_step(step, Step::RUNNING);
        // The wall clock did not run for the step while it was suspended.
        const long long pause = Clock::now() - step->last_preempt_time();
        if (pause > 0) {
            const int by = pause > INT_MAX ? INT_MAX : static_cast<int>(pause);
            step->adj_expected_end_time(by);
            step->adj_soft_limit_end_time(by);
        }
        d->dequeue_wallclock(step);
        d->manage_wallclockqueue(step);
        Step::unlock(step, fn, __LINE__);
        if (bf) JobStartPreemptCollection::instance()->startSuccessEventHandler(step);
    } else {
        dprintfx(D_ALWAYS, "Step %s not found in resume pending state by JobResumed command.\n", sid(step));
        Step::unlock(step, fn, __LINE__);
    }
    TracedLock::release(d->update_queues, fn, "Update Queues");
    step->rel_ref("report");
}

// ---- the daemon's services ------------------------------------------------------

int cm::queue_schedd_order(cmStep* s, OutboundTransAction* t) {
    const String what = String::format("%s for step %s", wq::trans_code_label(t->code()), s ? sid(s) : "");
    return queueToDaemon(t, s ? s->schedd_machine : nullptr, wq::Program::Schedd, what.c_str());
}

// ---- preemption -------------------------------------------------------------------

void cmStep::preempt() {
    queue_order(this, new PreemptJobOutboundTransaction(id(), preemptingStepId));
    request_negotiation();
    // The backfill scheduler gives the resources back when the schedule
    // daemon reports the preemption.
    if (suspended_steps_keep_share())
        give_back_preemptable_resources();
    else if (!backfill())
        preempt_used_resources();
    set_preempt_count(preempt_count() + 1);
    set_last_preempt_time(Clock::now());
    mplId = -1;
}

void cmStep::preempt_hold() {
    preempt();
    const int before = state();
    cmModel& q = cmModel::current();
    q.move_step_to(this, PREEMPT_PENDING);
    last_state = before;
}

// The central manager does not tell the two apart: the schedule daemon
// decides what a hold means for the step.
void cmStep::preempt_nohold() {
    preempt_hold();
}

bool cmStep::preempt_unhold() {
    auto* q = dynamic_cast<cmQueues*>(&cmModel::current());
    if (!q || !q->pass_preempted(this, "user-initiated-unpreempted")) {
        dprintfx(D_ALWAYS, "step %s not found in user preempted queue\n", sid(this));
        return false;
    }
    request_negotiation();
    return true;
}

bool cmStep::suspended_steps_keep_share() {
    auto* q = dynamic_cast<cmQueues*>(&cmModel::current());
    return q && !q->backfill_scheduling() && !q->gang_scheduling() &&
           q->configured_scheduler() == wq::SchedulerKind::HoldAndDefer;
}

bool cmStep::resume_in_place() {
    if (!take_back_preemptable_resources()) return false;
    cmModel& q = cmModel::current();
    dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", sid(this), Step::stateName(prevState()),
             stateName(), Step::stateName(RESUME_PENDING));
    preemptingStepId = "";
    q.move_step_to(this, RESUME_PENDING);
    queue_order(this, new ResumeJobOutboundTransaction(this));
    return true;
}

void cmStep::preempt_used_resources() {
    const char* fn = "void cmStep::preempt_used_resources()";
    cmModel& model = cmModel::current();
    const bool gang = model.gang_scheduling();
    if (gang && mplId < 0) {
        dprintfx(D_ALWAYS, "%s: mpl %d - mpl not set returning\n", fn, mplId);
        return;
    }
    // A preempted step gives back its preemptable consumable resources,
    // the cluster's and its machines', and every adapter window it holds
    // (once: they are held by step identifier).
    give_back_floating_resources(WqResource::PREEMPTABLE);
    dprintfx(D_NEGOTIATE, "CONS %s: Release preemptable resources on %s\n", fn, sid(this));
    const bool exclusive = sharing == NOT_SHARED || (sharing == SLICE_NOT_SHARED && !gang);
    for_each_usage(this, [&](Node*, cmMachine* m, NodeMachineUsage*, int) {
        m->lock(fn);
        // Only what the step put into this machine's counters comes out of
        // them: a machine it was never counted on (a refused start, or a
        // step reported after a restart in a state that is not counted)
        // keeps its counts.
        CountedUse* use = nullptr;
        for (CountedUse& u : counted_uses)
            if (u.machine == m) use = &u;
        if (use) {
            const int tasks = use->tasks;
            int count = 0;
            // Taken back where the counting wrote it, so the plan's spaces
            // are as they were before the step.
            if (RunClassRec* rc = m->find_runclass(use->run_class.c_str())) {
                rc->count.undoRaise(tasks, use->space);
                rc->preempted_tasks += tasks;
                count = rc->count.getReal();
            } else {
                dprintfx(D_ALWAYS, "%s: no run class %s on machine %s for step %s\n", fn, use->run_class.c_str(),
                         m->name().c_str(), sid(this));
            }
            m->tasks_running.undoRaise(tasks, use->space);
            if (exclusive || use->exclusive) m->exclusive_use.undoRaise(m->exclusive_use.getReal(), use->space);
            m->steps_running.undoRaise(use->steps, use->space);
            dprintfx(D_NEGOTIATE,
                     "%s: after decrement on machine %s: tasks_running=%d steps_running=%d runclass_rec->count=%d\n",
                     fn, m->name().c_str(), m->tasks_running.getReal(), m->steps_running.getReal(), count);
            // The machine's share is given back; the class's, user's and
            // group's totals go with the step's end unless given back below.
            use->tasks = 0;
            use->steps = 0;
            use->exclusive = false;
        } else {
            dprintfx(D_NEGOTIATE, "%s: step %s was not counted on machine %s; its counters are left\n", fn, sid(this),
                     m->name().c_str());
        }
        // Resources are held by step identifier: every machine gives back
        // what of them is preemptable; the rest stays held until the end.
        give_back_resources(*m, WqResource::PREEMPTABLE);
        give_back_cpus(*m);
        // A gang step holds its slot at its MPL as long as it is resident
        // on the machine (the time slices themselves come with the gang
        // scheduler).
        const bool resident = m->resident_steps.remove(this) != 0;
        if (resident) m->rebuild_step_list();
        if (gang && resident && mplId < static_cast<int>(m->running_steps_mpl.size())) {
            --m->running_steps_mpl[static_cast<size_t>(mplId)];
            dprintfx(D_NEGOTIATE, "%s: after decrement, running_steps_mpl[%d]=%d on machine %s\n", fn, mplId,
                     m->running_steps_mpl[static_cast<size_t>(mplId)], m->name().c_str());
        } else if (gang) {
            dprintfx(D_NEGOTIATE, "%s: Step %s not found at MPL %d on machine %s\n", fn, sid(this), mplId,
                     m->name().c_str());
        }
        m->unlock(fn);
        return true;
    });
    if (backfill()) {
        // The totals come back where each counting wrote them.
        for (CountedUse& u : counted_uses) {
            for (ResourceAmount<int>* a :
                 {user_rec ? &user_rec->cur_total_tasks : nullptr, group_rec ? &group_rec->cur_total_tasks : nullptr,
                  class_rec ? &class_rec->cur_total_tasks : nullptr})
                if (a) a->undoRaise(u.totals, u.space);
            u.totals = 0;
        }
        if (schedd_machine) lower(schedd_machine->steps_scheduled, 1);
        if (user_rec) lower(user_rec->steps_running, 1);
        if (group_rec) lower(group_rec->steps_running, 1);
        if (class_rec) lower(class_rec->steps_running, 1);
    }
    released_by_preempt = 1;
}

void cmMachine::rebuild_step_list() {
    set_step_list(nullptr);
    resident_steps.for_each([this](cmStep* s) { append_step(s->id()); });
}

// ---- preemption rules -----------------------------------------------------------

bool cmStep::getPreemptRuleForStep(cmStep* other, int& type, int& priority) {
    if (!other || class_rec == other->class_rec || !class_rec || !class_rec->preempt_class_rule) return false;
    const PreemptClassRec& rule = *class_rec->preempt_class_rule;
    for (int i = 0; i < rule.size(); ++i) {
        if (rule.preempt_class_rec[i] != other->class_rec && rule.preempt_class_name[i] != "allclasses") continue;
        type = rule.preemption_type[i];
        priority = rule.preemption_priority[i];
        return true;
    }
    return false;
}

bool cmStep::getPreemptMethodForStep(cmStep* other, int& method) {
    if (!other || class_rec == other->class_rec || !class_rec || !class_rec->preempt_class_rule) return false;
    const PreemptClassRec& rule = *class_rec->preempt_class_rule;
    for (int i = 0; i < rule.size(); ++i) {
        if (rule.preempt_class_rec[i] != other->class_rec && rule.preempt_class_name[i] != "allclasses") continue;
        method = rule.preemption_method[i];
        return true;
    }
    return false;
}

bool cmStep::getPreemptRuleForStep(cmStep* other, int& type) {
    int priority = 0;
    return getPreemptRuleForStep(other, type, priority);
}

bool cmStep::canPreemptStep(cmStep* other) {
    int type = 0;
    return getPreemptRuleForStep(other, type);
}

bool cmStep::sharesMachinesWithStep(cmStep* other) {
    if (!other) return false;
    mark_machines_of(other, 0);
    mark_machines_of(this, 1);
    bool shared = false;
    for_each_usage(other, [&shared](Node*, cmMachine* m, NodeMachineUsage*, int) {
        shared = m->preemption_mark != 0;
        return !shared;
    });
    mark_machines_of(this, 0);
    return shared;
}

// ---- termination ------------------------------------------------------------------

void cmStep::terminate(const String& requester, int type) {
    cmModel& q = cmModel::current();
    if (type == 0) {
        const bool show = dprintf_flag_is_set(D_QUEUE);
        if (show) {
            dprintfx(D_QUEUE, "Removing step %s\n", sid(this));
            dprintfx(D_QUEUE, "\n");
            dprintfx(D_QUEUE, "Queues before remove\n");
            if (cm::thecm) cm::thecm->show_queues(this);
        }
        q.move_step_to(this, REMOVE_PENDING);
        request_negotiation();
        if (show) {
            dprintfx(D_QUEUE, "\n");
            dprintfx(D_QUEUE, "Queues after remove\n");
            if (cm::thecm) cm::thecm->show_queues(this);
            dprintfx(D_QUEUE, "\n");
        }
        // What was still queued for the step is moot now; the removal
        // order below is queued after the purge.
        purgeTransActions();
    } else {
        q.move_step_to(this, VACATE_PENDING);
        if (type == 2) setFlag(USER_HOLD);
        if (type == 3) setFlag(SYSTEM_HOLD);
    }
    queue_order(this, new JobTerminateCommand(this, type, requester));
}

// ---- outstanding orders -----------------------------------------------------------

namespace {
// The activeTransactions lock with its trace lines.
struct ActiveTransactionsLock {
    Semaphore& s;
    const char* fn;
    ActiveTransactionsLock(Semaphore& sem, const char* function) : s(sem), fn(function) {
        dprintfx(D_LOCKING, "%s: Attempting to get activeTransactions lock, value = %d\n", fn, s.value());
        s.p("activeTransactions lock");
        dprintfx(D_LOCKING, "%s: Got activeTransactions lock, value = %d\n", fn, s.value());
    }
    ~ActiveTransactionsLock() {
        dprintfx(D_LOCKING, "%s: Releasing activeTransactions lock, value = %d\n", fn, s.value());
        s.v();
    }
    ActiveTransactionsLock(const ActiveTransactionsLock&) = delete;
    ActiveTransactionsLock& operator=(const ActiveTransactionsLock&) = delete;
};
}  // namespace

void cmStep::enqueued(OutboundTransAction* t) {
    const char* fn = "void cmStep::enqueued(OutboundTransAction*)";
    Extra& x = extra();
    ActiveTransactionsLock lock(x.activeTransactions, fn);
    const int refs = t->get_ref(fn);
    dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", fn, refs);
    x.transactions.insert_last(t);
}

void cmStep::dequeued(OutboundTransAction* t) {
    const char* fn = "void cmStep::dequeued(OutboundTransAction*)";
    Extra& x = extra();
    bool found = false;
    {
        ActiveTransactionsLock lock(x.activeTransactions, fn);
        found = x.transactions.delete_elem(t) != nullptr;
    }
    if (!found) return;
    dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", fn, t->display_ref() - 1);
    t->rel_ref(fn);
}

void cmStep::purgeTransActions() {
    const char* fn = "void cmStep::purgeTransActions()";
    Extra* x = extra_if_any();
    if (!x) return;
    UiList<OutboundTransAction> purging;
    {
        ActiveTransactionsLock lock(x->activeTransactions, fn);
        if (x->transactions.empty()) return;
        dprintfx(D_FULLDEBUG, "Step %s purging %d transactions before terminating.\n", job() ? job()->id().c_str() : "",
                 x->transactions.count());
        purging.transfer(x->transactions);
    }
    // Purging runs the order's dequeued hook, which no longer finds it
    // listed; the list's reference is given back here.
    while (OutboundTransAction* t = purging.delete_first()) {
        t->purge();
        dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", fn, t->display_ref() - 1);
        t->rel_ref(fn);
    }
}

int cmStep::outstanding_transactions() {
    Extra* x = extra_if_any();
    if (!x) return 0;
    ActiveTransactionsLock lock(x->activeTransactions, "int cmStep::outstanding_transactions()");
    return x->transactions.count();
}
