// Status processing and the reports to the schedule daemon (StepStatus.h).
#include "starters/StepStatus.h"

#include <errno.h>

#include <climits>
#include <cstdint>
#include <ctime>

#include "checkpoints/CkptTimers.h"
#include "checkpoints/CkptTransactions.h"
#include "core/Startd.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "log/StepEvent.h"
#include "machine/StartdMachine.h"
#include "machine/SwitchTables.h"
#include "net/TransactionCodes.h"
#include "orders/StepOrders.h"
#include "proc/StatusFile.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Node.h"
#include "records/Task.h"
#include "starters/StartdStep.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesStarter.h"
#include "trans/BodiesStatus.h"
#include "trans/BodiesStepData.h"
#include "trans/MachineQueue.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

// A report about one step to its schedule daemon: the step's id, and a
// copy of this machine's status made when the report was queued.
class StepReportOutboundTransaction : public OutboundTransAction {
public:
    StepReportOutboundTransaction(int code, StartdStep* step)
        : OutboundTransAction(code, WQ_STREAM_SOCKET), step_id_(step->id()), dispatch_(step->dispatchTime) {
        setSendingKind(4);
        setReceivingKind(2);
        if (Status* s = step->status()) {
            copy_ = new Status;
            *copy_ = *s;
            copy_->get_ref("StepReport");
        }
    }
    // A report made from `status` (a reference is taken) of a step no
    // longer listed.
    StepReportOutboundTransaction(int code, const String& stepId, int dispatch, Status* status)
        : OutboundTransAction(code, WQ_STREAM_SOCKET), step_id_(stepId), dispatch_(dispatch), copy_(status) {
        setSendingKind(4);
        setReceivingKind(2);
        if (copy_) copy_->get_ref("StepReport");
    }
    ~StepReportOutboundTransaction() override {
        if (copy_) copy_->rel_ref("StepReport");
    }
    void do_command() override {
        WqStream* s = stream();
        if (!s) return;
        int ok = 0;
        if (code() == wq::TC_JobStatus) {
            wq::JobStatusBody body;
            body.step = step_id_;
            body.dispatch_time = dispatch_;
            body.status = copy_;
            ok = wq::encode_body(*s, body);
        } else {
            wq::AcctUpdateBody body;
            body.step = step_id_;
            body.status = copy_;
            ok = wq::encode_body(*s, body);
        }
        if (!ok) {
            dprintfx(D_ALWAYS, "%s: Cannot send the report of step %s to its schedd.\n", wq::trans_code_label(code()),
                     step_id_.c_str());
            return;
        }
        wq::AckBody ack;
        if (!wq::decode_body(*s, ack) || !s->skiprecord()) {
            dprintfx(D_ALWAYS, "%s: No answer from the schedd for step %s.\n", wq::trans_code_label(code()),
                     step_id_.c_str());
            return;
        }
        if (code() == wq::TC_JobStatus && copy_ && Startd::theStartd) Startd::theStartd->incrJobCount(copy_->state());
        setStatus(1);
    }
    // A step's reports keep their order; different steps' pass each other.
    String orderKey() const override { return step_id_; }
    // Three more tries, then the schedule daemon asks again (verify).
    int reInit(int failures) override { return failures <= 3 ? REINIT_RESEND : REINIT_GIVE_UP; }

private:
    String step_id_;
    int dispatch_;
    Status* copy_ = nullptr;
};

// The step's job to the prestarted starter that took it.
class JobStepOutboundTransaction : public OutboundTransAction {
public:
    explicit JobStepOutboundTransaction(StartdStep* step) : OutboundTransAction(wq::TC_JobStepCmd, WQ_STREAM_SOCKET) {
        setSendingKind(4);
        setReceivingKind(5);
        step_ = step;
        StarterTable_ref(step_, true);
    }
    ~JobStepOutboundTransaction() override { StarterTable_ref(step_, false); }
    void do_command() override {
        WqStream* s = stream();
        if (!s) return;
        const char* fn = "virtual void JobStepOutboundTransaction::do_command()";
        step_->lockStep(fn);
        wq::StarterJobBody body(true);
        body.job = step_->job();
        if (!wq::encode_body(*s, body)) {
            dprintfx(D_ALWAYS, "%s: Cannot send job to Starter for step %s, errno = %d\n", fn, step_->id().c_str(),
                     errno);
        } else {
            wq::AckBody ack;
            if (wq::decode_body(*s, ack) && s->skiprecord()) {
                step_->addStepFlag(StartdStep::DELIVERED);
                wq::log_step_event(wq::StepEvent::StarterHas, step_->id().c_str(),
                                   ("starter=" + std::to_string(step_->starterPid())).c_str());
                setStatus(1);
            } else {
                dprintfx(D_ALWAYS, "%s: Cannot receive ack from Starter for step %s, errno = %d\n", fn,
                         step_->id().c_str(), errno);
            }
        }
        step_->unlockStep(fn);
    }
    int reInit(int failures) override {
        Startd* d = Startd::theStartd;
        if (!d || d->shuttingDownNow()) return REINIT_GIVE_UP;
        dprintfx(D_ALWAYS, "JobStep outbound transaction failed, retry_count=%d.\n", failures);
        return failures <= 3 ? REINIT_RESEND : REINIT_GIVE_UP;
    }

private:
    static void StarterTable_ref(StartdStep* s, bool take) {
        if (!s || !s->job()) return;
        if (take)
            s->job()->get_ref("JobStep");
        else
            s->job()->rel_ref("JobStep");
    }
    StartdStep* step_ = nullptr;
};

// JobLimit (78): a limit of the step was exceeded; tried three more times,
// not while the daemon ends.
class JobLimitOutboundTransaction : public OutboundTransAction {
public:
    JobLimitOutboundTransaction(StartdStep* step, int kind, int resource, long long hard, long long soft, bool endAfter)
        : OutboundTransAction(wq::TC_JobLimit, WQ_STREAM_SOCKET), step_id_(step->id()), end_after_(endAfter) {
        setSendingKind(4);
        setReceivingKind(5);
        body_.limit_kind = kind;
        body_.resource = resource;
        body_.hard = hard;
        body_.soft = soft;
    }
    void do_command() override {
        if (stream() && wq::encode_body(*stream(), body_)) {
            dprintfx(D_ALWAYS, "JobLimit: limit %d of step %s sent to its starter.\n", body_.limit_kind,
                     step_id_.c_str());
            setStatus(1);
            sent_ = true;
            return;
        }
        dprintfx(D_ALWAYS, "%s: Could not send limit to Starter, errno=%d.\n",
                 "virtual void JobLimitOutboundTransaction::do_command()", errno);
    }
    int reInit(int failures) override {
        Startd* d = Startd::theStartd;
        if (!d || d->shuttingDownNow()) return REINIT_GIVE_UP;
        dprintfx(D_ALWAYS, "JobLimit outbound transaction failed, retry_count=%d.\n", failures);
        return failures <= 3 ? REINIT_RESEND : REINIT_GIVE_UP;
    }
    // A starter told of a hard limit ends its step itself (a signal sent
    // with the order could end the starter before the order reached it);
    // one that cannot be told is ended by this daemon.
    void dequeued() override {
        OutboundTransAction::dequeued();
        Startd* d = Startd::theStartd;
        if (!end_after_ || sent_ || !d || d->shuttingDownNow()) return;
        dprintfx(D_ALWAYS, "JobLimit: the starter of step %s cannot be told of its hard limit; the step is ended.\n",
                 step_id_.c_str());
        d->starterTable().terminate_job(1, step_id_);
    }

private:
    String step_id_;
    wq::JobLimitBody body_;
    bool end_after_;
    bool sent_ = false;
};

// Queues a report to the step's schedule daemon (or the purge program
// that took the step over).
void queue_report(StartdStep* step, OutboundTransAction* t) {
    // What the schedule daemon does with the report may be logged here
    // next: the lines before it are out first.
    HeldLines::release();
    Startd* d = Startd::theStartd;
    const bool purged = step->purgePort >= 0;
    const String host = purged ? step->purgeHost : (step->job() ? step->job()->scheddHost() : String());
    WqMachine* m = host.empty() ? nullptr : Machine::find_machine(host.c_str());
    const int port = purged ? step->purgePort : (d ? d->scheddStreamPort(host) : 0);
    if (!m || port <= 0) {
        dprintfx(D_ALWAYS, "QUEUED_STATUS: Job %s unable locate schedd on %s.\n", step->id().c_str(), host.c_str());
        wq::drop_unsent(t);
        return;
    }
    MachineQueue::sendTo(m->name().c_str(), port, WQ_STREAM_SOCKET, t, m, MachineQueue::kStepLanes);
}

}  // namespace

namespace startd {

String reject_text(int reason) {
    switch (reason) {
        case 1:
            return "Startd can't read Status File or reach the Starter.";
        case 2:
            return "Startd machine suspended, drained or flushed.";
        case 3:
            return "Startd unable to start Starter process.";
        case 4:
            return "Startd Class specified is not available.";
        case 5:
            return "Startd can't eval START expression or is false.";
        case 6:
            return "Startd has reached maximum Starters for this machine.";
        case 7:
            return "Job step killed prior to starting.";
        case 10:
            return "Startd could not load the adapter windows.";
        case 11:
            return "Startd could not unload the adapter windows.";
        case 12:
            return "Startd could not enable the adapter windows.";
        case 13:
            return "Startd could not disable the adapter windows.";
        case 14:
            return "Duplicate job key encountered.";
        case 15:
            return "Adapter usage specifed in job step specifies incorrect adapter characteristics.";
        case 16:
            return String::format("The job step is a PVM job. Version %s of Waveqor does not support PVM.",
                                  StartdMachine::releaseText());
        case 17:
            return String::format("The job step is an NQS job. Version %s of Waveqor for Linux does not support NQS.",
                                  StartdMachine::releaseText());
        case 20:
            return String::format(
                "The job step is a checkpoint job. Version %s of Waveqor for Linux does not support checkpointing.",
                StartdMachine::releaseText());
        case 21:
            return String::format(
                "The job step is a parallel job. Version %s of Waveqor for Linux does not run parallel job steps.",
                StartdMachine::releaseText());
        default:
            return String();
    }
}

void handle_state_change(StartdStep* step, int code) {
    switch (code) {
        case Status::READY:
            // A preemption ordered before the step was ready is carried out now.
            if (step->pendingPreempt.exchange(false)) {
                dprintfx(D_ALWAYS, "JOB_PREEMPT: step %s is ready; its pending preemption is carried out.\n",
                         step->id().c_str());
                preempt(step);
            }
            break;
        case Status::SOME_RUNNING:
            step->change_state(StartdStep::RUNNING);
            start_ckpt_interval(step);
            break;
        case Status::RUNNING:
            step->countRunningReport();
            step->change_state(StartdStep::RUNNING);
            break;
        case Status::COMPLETED:
            step->change_state(StartdStep::COMPLETING);
            break;
        case Status::REJECTED:
        case Status::REMOVED:
            step->change_state(StartdStep::KILLING);
            break;
        case Status::VACATED:
            step->change_state(StartdStep::VACATING);
            break;
        case Status::PREEMPTED:
            if (Startd* d = Startd::theStartd) d->starterTable().postPrestarters(2);
            break;
        default:
            break;
    }
    if (Startd* d = Startd::theStartd) d->requestReport();
}

void receive_status(StartdStep* step) {
    if (step->isTerminated()) {
        if (Status* s = step->status()) {
            step->reportedJobUsage = s->rusage();
            step->reportedStarterUsage = s->starterRusage();
        }
        step_dies(step);
        return;
    }
    dprintfx(D_STARTD, "receive_status: process status\n");
    processStatus(step);
    step->lockStep(__func__);
    handle_state_change(step, step->status() ? step->status()->state() : 0);
    step->unlockStep(__func__);
}

void processStatus(StartdStep* step) {
    Status* s = step->status();
    if (s && s->prevState() == Status::RUNNING && s->state() == Status::READY) {
        dprintfx(D_STARTD, "JOB_STATUS: Job %s had status->old_state = RUNNING so not sending to schedd at %s.\n",
                 step->id().c_str(), step->job() ? step->job()->scheddHost().c_str() : "");
        return;
    }
    processStatusAlways(step);
}

void processStatusAlways(StartdStep* step) {
    Status* s = step->status();
    dprintfx(D_ALWAYS, "JOB_STATUS: Job %s Status = %s\n", step->id().c_str(), s ? s->stateName() : "(none)");
    const bool final_report =
        step->isTerminated() && step->purgePort < 0 && !(step->stepFlags() & StartdStep::FINAL_STATUS_ONLY);
    if (final_report) queue_report(step, new StepReportOutboundTransaction(wq::TC_AcctUpdate, step));
    dprintfx(D_ALWAYS, "QUEUED_STATUS: Step %s queueing status to schedd at %s\n", step->id().c_str(),
             step->job() ? step->job()->scheddHost().c_str() : "");
    auto* report = new StepReportOutboundTransaction(wq::TC_JobStatus, step);
    if (step->isTerminated() && !(step->stepFlags() & StartdStep::FINAL_STATUS_ONLY)) {
        if (Startd* d = Startd::theStartd) {
            // The status file keeps the final state for a later verify.
            // One write for both.
            if (s && step->statusFile()) {
                StatusFile::Batch b;
                b.addState(*s).add(StartdStep::kRecExitStatus, s->exitStatus());
                step->statusFile()->save(b);
            }
            d->starterTable().removeEntry(step);
            if (startd::scheduler_loads_switch_tables()) startd::unload_switch_tables(*step);
        }
    }
    if (step->isTerminated()) forget_ckpt_timers(step);
    queue_report(step, report);
    if (!step->isTerminated() && step->purgePort < 0) send_ckpt_follow_up(step);
}

namespace {

bool final_state(int state) {
    switch (state) {
        case Status::COMPLETED:
        case Status::REJECTED:
        case Status::REMOVED:
        case Status::TERMINATED:
        case Status::VACATED:
        case Status::SYSTEM_REMOVED:
            return true;
        default:
            return false;
    }
}

// The status a status file of the terminated directory holds, sent to the
// step's schedule daemon. `lost`: the file holds no final status (the start
// daemon ended before the step did and its starter is gone): a step that
// never ran is reported rejected, one that ran vacated, so that its
// schedule daemon can start it again instead of waiting for it for ever.
void send_terminated_status(const String& stepId, int dispatch, bool lost) {
    Startd* d = Startd::theStartd;
    if (!d) return;
    const StatusFile f(d->terminatedDirectory(), stepId);
    auto* status = new Status;
    status->get_ref(__func__);
    int exitStatus = 0;
    const String host = f.scheddHost();
    WqMachine* m = host.empty() ? nullptr : Machine::find_machine(host.c_str());
    const int port = m ? d->scheddStreamPort(host) : 0;
    const int restored = f.restoreState(*status);
    int starterPid = 0;
    if (restored == kSfNoRecord && m && port > 0) {
        // The daemon ended before the step's first state was written: its
        // schedule daemon must still hear that the step ended here, or it
        // waits for it for ever. Without a starter it never ran; with one
        // it may have, and is reported vacated.
        const bool started = f.restore(StartdStep::kRecStarterPid, starterPid) == kSfOk;
        status->state(started ? Status::VACATED : Status::REJECTED);
        status->setMessage(String("The start daemon restarted and the step's starter was gone."), 2);
        dprintfx(D_ALWAYS, "Step %s left no state here; it is reported %s to its schedd.\n", stepId.c_str(),
                 status->stateName());
        MachineQueue::sendTo(m->name().c_str(), port, WQ_STREAM_SOCKET,
                             new StepReportOutboundTransaction(wq::TC_JobStatus, stepId, dispatch, status), m);
    } else if (restored != kSfOk || !m || port <= 0) {
        dprintfx(D_ALWAYS, "VERIFY_JOB: The final status of step %s cannot be sent again.\n", stepId.c_str());
    } else if (lost) {
        if (!final_state(status->state())) {
            const bool ran = status->state() >= Status::SOME_RUNNING;
            status->state(ran ? Status::VACATED : Status::REJECTED);
            status->setMessage(String("The start daemon restarted and the step's starter was gone."), 2);
            dprintfx(D_ALWAYS, "Step %s was left without its starter; it is reported %s to its schedd.\n",
                     stepId.c_str(), status->stateName());
        } else {
            // A final state whose exit status was never written (the daemon
            // died between the two) still ends the step at its schedd.
            dprintfx(D_ALWAYS,
                     "Step %s ended here with status %s, its exit status unknown; it is sent to its schedd.\n",
                     stepId.c_str(), status->stateName());
        }
        MachineQueue::sendTo(m->name().c_str(), port, WQ_STREAM_SOCKET,
                             new StepReportOutboundTransaction(wq::TC_JobStatus, stepId, dispatch, status), m);
    } else {
        if (f.restore(StartdStep::kRecExitStatus, exitStatus) == kSfOk) status->exitStatus(exitStatus);
        dprintfx(D_ALWAYS, "VERIFY_JOB: Step %s ended here with status %s; it is sent to its schedd again.\n",
                 stepId.c_str(), status->stateName());
        MachineQueue::sendTo(m->name().c_str(), port, WQ_STREAM_SOCKET,
                             new StepReportOutboundTransaction(wq::TC_JobStatus, stepId, dispatch, status), m);
    }
    status->rel_ref(__func__);
}

}  // namespace

void resend_ended_status(const String& stepId, int dispatch) {
    send_terminated_status(stepId, dispatch, false);
}

void report_lost_step(const String& stepId, int dispatch) {
    send_terminated_status(stepId, dispatch, true);
}

void rejectJob(StartdStep* step, int reason) {
    step->lockStep(__func__);
    if (!step->isTerminated() && step->status()) {
        step->status()->state(Status::REJECTED);
        const String text = reject_text(reason);
        if (text.empty()) {
            dprintfx(D_ALWAYS, "Job step %s is being rejected.\n", step->id().c_str());
        } else {
            dprintfx(D_ALWAYS, "Job step %s is being rejected for the following reason:\n%s\n", step->id().c_str(),
                     text.c_str());
            step->status()->setMessage(text, 2);
        }
    }
    step->unlockStep(__func__);
    {
        std::lock_guard<RankedMutex> g(step->statusLock());
        step->ended.store(true);
        processStatus(step);
    }
    if (Startd* d = Startd::theStartd) d->requestReport();
}

void step_dies(StartdStep* step) {
    if (step->ended.exchange(true)) return;
    dprintfx(D_ALWAYS, "Step %s ends on this machine with status %s.\n", step->id().c_str(),
             step->status() ? step->status()->stateName() : "(none)");
    processStatus(step);
    if (Startd* d = Startd::theStartd) d->requestReport();
}

void send_acct_update(StartdStep* step) {
    queue_report(step, new StepReportOutboundTransaction(wq::TC_AcctUpdate, step));
}

void send_job_limit(StartdStep* step, int kind, int resource, long long hard, long long soft, bool endAfter) {
    Startd* d = Startd::theStartd;
    if (!d) return;
    step->unixStreamQueue(d->commDirectory())
        ->enQueue(new JobLimitOutboundTransaction(step, kind, resource, hard, soft, endAfter), d->myMachine());
}

void check_cpu_limits(StartdStep* step) {
    Status* s = step->status();
    if (!s || step->isTerminated()) return;
    const struct rusage& u = s->rusage().usage;
    const long long used = static_cast<long long>(u.ru_utime.tv_sec) + u.ru_stime.tv_sec;
    struct Check {
        long long limit;
        int flag;
        int kind;
        const char* what;
    };
    for (const Check& c :
         {Check{step->cpuHardLimit(), StartdStep::CPU_HARD_EXCEEDED, wq::JobLimitBody::kTaskCpuHard, "hard"},
          Check{step->cpuSoftLimit(), StartdStep::CPU_SOFT_EXCEEDED, wq::JobLimitBody::kTaskCpuSoft, "soft"}}) {
        if (c.limit == StartdStep::kNoLimit || c.limit <= 0 || used < c.limit || (step->stepFlags() & c.flag)) continue;
        step->addStepFlag(c.flag);
        dprintfx(D_ALWAYS, "Step %s used %lld seconds of CPU, over its %s limit of %lld seconds.\n", step->id().c_str(),
                 used, c.what, c.limit);
        send_job_limit(step, c.kind, 0, step->cpuHardLimit(), step->cpuSoftLimit());
    }
}

namespace {

// StepLimit (90) to the central manager: the step's wall-clock limit of
// `kind` passed on its primary node. The central manager orders it back.
class WallClockLimitOutboundTransaction : public OutboundTransAction {
public:
    WallClockLimitOutboundTransaction(int kind, const String& step)
        : OutboundTransAction(wq::TC_StepLimitCmd, WQ_STREAM_SOCKET), kind_(kind), step_(step) {
        setSendingKind(4);
        setReceivingKind(3);
    }
    void do_command() override {
        WqStream* s = stream();
        if (!s) return;
        wq::StepLimitBody body;
        body.step = step_;
        body.limit_type = kind_;
        wq::AckBody ack;
        if (!wq::encode_body(*s, body) || !wq::decode_body(*s, ack)) {
            dprintfx(D_ALWAYS, "StepLimit: Cannot send the limit of step %s to the central manager.\n", step_.c_str());
            setStatus(0);
        }
    }
    int reInit(int failures) override { return failures > 3 ? REINIT_GIVE_UP : REINIT_RESEND; }

private:
    int kind_;
    String step_;
};

}  // namespace

bool is_primary_node(StartdStep* step, const String& machine) {
    if (!step || machine.empty()) return false;
    ContextVector<Node>& nodes = step->nodes();
    TaskInstance* first = nullptr;
    for (int n = 0; n < nodes.size(); ++n) {
        ContextVector<Task>& tasks = nodes[n]->tasks();
        for (int t = 0; t < tasks.size(); ++t) {
            ContextVector<TaskInstance>& inst = tasks[t]->instances();
            // The first master task's first instance holds the machine.
            if (tasks[t]->isMaster()) return inst.size() > 0 && inst[0] && inst[0]->machineName() == machine;
            for (int k = 0; k < inst.size(); ++k)
                if (inst[k] && !inst[k]->machineName().empty() && (!first || inst[k]->index() < first->index()))
                    first = inst[k];
        }
    }
    // Without a master task, the machine of the step's first task instance;
    // a step without placed instances has this machine alone.
    if (first) return first->machineName() == machine;
    return step->machineCount() <= 1;
}

bool check_wall_clock(StartdStep* step, int now) {
    const WqLimit& wall = step->stepVars().wallClockLimit;
    const int started = step->started.load();
    // A step stopped by a preemption does not use up its wall clock. The
    // limit counts from the start, but its order waits until the starter
    // has taken the step: a slow starter could not carry it out, and the
    // step would end without its starter's own end.
    if (started <= 0 || step->isTerminated() || step->stopped.load() || step->wallClockHeld.load()) return false;
    if (!(step->stepFlags() & StartdStep::DELIVERED)) return false;
    const long long ran = now - started;
    struct Check {
        long long limit;
        int kind;
        const char* what;
    };
    // Only the primary node times the step. It carries the limit out at
    // once (its starter ends a parallel step on every machine) and tells
    // the central manager, whose order that follows finds it done; no
    // other machine acts on its own clock.
    Startd* d = Startd::theStartd;
    if (!d || !is_primary_node(step, d->machineName())) return false;
    bool end = false;
    for (const Check& c : {Check{wall.soft(), wq::JobLimitBody::kWallClockSoft, "soft"},
                           Check{wall.hard(), wq::JobLimitBody::kWallClockHard, "hard"}}) {
        if (c.limit <= 0 || ran < c.limit || (step->wallClockReported.fetch_or(1 << c.kind) & (1 << c.kind))) continue;
        const bool hardLimit = c.kind == wq::JobLimitBody::kWallClockHard;
        dprintfx(D_ALWAYS, "Step %s reached its %s wall-clock limit of %lld seconds.\n", step->id().c_str(), c.what,
                 c.limit);
        dprintfx(D_ALWAYS, "%s: %s exceeded for step %s\n", "StartdStep::waitForWallClock",
                 hardLimit ? "WALL_CLOCK_LIMIT_HARD" : "WALL_CLOCK_LIMIT_SOFT", step->id().c_str());
        const int kind = hardLimit ? wq::StepLimitBody::kHardWallClock : wq::StepLimitBody::kSoftWallClock;
        if (!d->queueNegotiator(new WallClockLimitOutboundTransaction(kind, step->id())))
            dprintfx(D_ALWAYS, "StepLimit: Unable to queue the limit of step %s to the central manager.\n",
                     step->id().c_str());
        // Told to the starter once, whoever tells it first.
        if (step->wallClockTold.fetch_or(1 << c.kind) & (1 << c.kind)) continue;
        if (hardLimit) step->addStepFlag(StartdStep::USAGE_FROZEN);
        send_job_limit(step, c.kind, WqLimit::WALL_CLOCK, wall.hard(), wall.soft(), hardLimit);
        end = end || hardLimit;
    }
    return end;
}

int ignore_wall_clock(StartdStep* step, int now) {
    Startd* d = Startd::theStartd;
    if (!d || !is_primary_node(step, d->machineName())) return 0;
    const WqLimit& wall = step->stepVars().wallClockLimit;
    const int started = step->started.load();
    // While the step is stopped its clock stands already.
    const int until = step->stopped.load() ? step->stoppedAt.load() : now;
    const long long ran = started > 0 && until > started ? until - started : 0;
    const long long limit = wall.hard() > 0 ? wall.hard() : wall.soft();
    const long long left = limit > 0 ? (limit > ran ? limit - ran : 0) : 0;
    if (!step->wallClockHeld.exchange(true)) {
        step->wallClockHeldAt.store(now);
        step->startedAtHold.store(started);
        dprintfx(D_STARTD, "Step %s: its wall-clock limits are held, %lld seconds left.\n", step->id().c_str(), left);
    }
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

void monitor_wall_clock(StartdStep* step, int now) {
    if (!step->wallClockHeld.exchange(false)) return;
    // The time held does not count, less what a resume meanwhile took off
    // already; while the step is stopped, only the part before the stop
    // (its resume takes the rest off).
    const int heldAt = step->wallClockHeldAt.load();
    int until = now;
    if (step->stopped.load()) until = step->stoppedAt.load() > heldAt ? step->stoppedAt.load() : heldAt;
    const int moved = step->started.load() - step->startedAtHold.load();
    const int shift = until - heldAt - moved;
    if (shift > 0 && step->started.load() > 0) step->started.fetch_add(shift);
    dprintfx(D_STARTD, "Step %s: its wall-clock limits run again.\n", step->id().c_str());
}

void queue_ckpt_update(const String& host, OutboundTransAction* t) {
    Startd* d = Startd::theStartd;
    WqMachine* m = host.empty() ? nullptr : Machine::find_machine(host.c_str());
    const int port = d && m ? d->scheddStreamPort(host) : 0;
    if (!m || port <= 0) {
        dprintfx(D_ALWAYS, "CkptUpdate: No schedd known on %s; the update is dropped.\n", host.c_str());
        wq::drop_unsent(t);
        return;
    }
    MachineQueue::sendTo(m->name().c_str(), port, WQ_STREAM_SOCKET, t, m, MachineQueue::kStepLanes);
}

void adjust_wall_clock(StartdStep* step, long long seconds, int hard, int soft) {
    dprintfx(D_STARTD, "Calling StartdStep::adjustWallClock: inc_sec=%lld, inc_hard=%d, inc_soft=%d.\n", seconds, hard,
             soft);
    const char* fn = "void StartdStep::adjustWallClock()";
    step->lockStep(fn);
    auto& wall = step->stepVars().wallClockLimit;
    const int ran = step->started.load() > 0 ? static_cast<int>(::time(nullptr)) - step->started.load() : 0;
    struct Change {
        int flag;
        int kind;
        const char* what;
        const char* timer;
    };
    for (const Change& c : {Change{hard, wq::JobLimitBody::kWallClockHard, "Hard", "_hard_wall_clock_timer"},
                            Change{soft, wq::JobLimitBody::kWallClockSoft, "Soft", "_soft_wall_clock_timer"}}) {
        const bool isHard = c.kind == wq::JobLimitBody::kWallClockHard;
        const long long old = isHard ? wall.hard() : wall.soft();
        if (!c.flag || old <= 0) continue;
        // Kept within 32 bits, as the limit travels.
        const long long grown = static_cast<long long>(static_cast<int32_t>(old + seconds));
        if (isHard)
            wall.setHard(grown);
        else
            wall.setSoft(grown);
        dprintfx(D_STARTD, "Current %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", c.what, old, grown);
        // A limit reached already was told; only its stored value changes.
        if (!(step->wallClockTold.load() & (1 << c.kind)) && old > ran)
            dprintfx(D_STARTD, "%s prolonged by %lld sec.\n", c.timer, seconds);
        else
            dprintfx(D_STARTD, "%s is already expired.\n", c.timer);
    }
    step->unlockStep(fn);
}

void send_job_step(StartdStep* step) {
    Startd* d = Startd::theStartd;
    if (!d) return;
    MachineQueue* q = step->unixStreamQueue(d->commDirectory());
    q->enQueue(new JobStepOutboundTransaction(step), d->myMachine());
}

}  // namespace startd
