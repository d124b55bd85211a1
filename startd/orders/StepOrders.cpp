// The orders of a step's schedule daemon: start (3), kill (53), verify
// (55), vacate (56), complete (89), preempt (95), resume (96) and the
// removal of an ended step's files (17). Each is taken only from the
// schedule daemon the step belongs to: for a listed step the machine its
// job names, else the machine the step identifier names.
//
// The start order (JobStart, 3): the job with the step to start as its
// first step, from the schedule daemon that owns it. The sender must be
// the configured machine the job names as its schedule daemon (the
// framework has matched the connection to the authenticated machine at the
// peer's address); any other is refused and logged, nothing is written and
// nothing answered. The job's owner is the job as that daemon sent it.
//
// The step must be assigned to this machine and its identifier must have
// the system's syntax before its status file is made in the execute
// directory (created exclusively, so no link is followed). The answer is
// one int: 1 accepted, 2 the step is here already or ended here with this
// dispatch, -1 here with another dispatch, 0 not accepted.
#include "orders/StepOrders.h"

#include <errno.h>

#include <cstring>
#include <ctime>

#include "core/Startd.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "orders/ClientTransactions.h"
#include "proc/StatusFile.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Step.h"
#include "starters/ExecuteDir.h"
#include "starters/StartdStep.h"
#include "starters/StepStatus.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesStarter.h"
#include "trans/BodiesStepData.h"
#include "trans/MachineQueue.h"
#include "trans/SenderRole.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

constexpr unsigned kJobStartRoute = 0x24000003;

using startd::dispatch_text;

class JobStartInboundTransaction : public InboundTransAction {
public:
    JobStartInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    int commandFilter() override { return Startd::theStartd && Startd::theStartd->shuttingDownNow() ? 1 : 0; }

    void do_command() override {
        const char* fn = "JOB_START";
        const String from = machine() ? machine()->name() : String("(unknown)");
        dprintfx(D_ALWAYS, "%s: Received start order from %s.\n", fn, from.c_str());
        WqStream* s = stream();
        Startd* d = Startd::theStartd;
        if (!s || !d) return;
        s->set_route_flag(kJobStartRoute);
        wq::StartdJobStartBody body;
        wq::BodyFree release(body);
        const char* failed = nullptr;
        if (!wq::decode_body(*s, body, &failed)) {
            dprintfx(D_ALWAYS, "%s: Cannot receive the job from %s (%s).\n", fn, from.c_str(), failed ? failed : "?");
            return;
        }
        // The handler holds the job to its end: the starter table may take
        // the step and give it up again before then.
        Job* job = static_cast<Job*>(body.job);
        body.job = nullptr;
        job->get_ref("JobStart");
        struct Held {
            Job* j;
            ~Held() { j->rel_ref("JobStart"); }
        } held{job};
        Step* step = job->stepCount() > 0 ? job->step(0) : nullptr;
        if (!step) {
            dprintfx(D_ALWAYS, "%s: The job from %s holds no step.\n", fn, from.c_str());
            return;
        }
        // Only the step's own schedule daemon may start it.
        const Machine* owner = Machine::find_machine(job->scheddHost().c_str());
        if (!wq::confirm_sender(*s, machine(), wq::TC_JobStart, owner)) {
            dprintfx(D_ALWAYS, "%s: Step %s names schedd %s; the start order from %s is refused.\n", fn,
                     step->id().c_str(), job->scheddHost().c_str(), from.c_str());
            return;
        }
        if (!startd::valid_step_id(step->id())) {
            dprintfx(D_ALWAYS, "%s: The step identifier \"%s\" from %s is not valid; the order is refused.\n", fn,
                     step->id().c_str(), from.c_str());
            return;
        }
        dprintfx(D_STARTD, "%s: Step %s (dispatched at %s) received from schedd.\n", fn, step->id().c_str(),
                 dispatch_text(step->dispatchTime).c_str());
        if (step->jobKey != -1)
            dprintfx(D_STARTD, "%s: Step %s, is assigned job key %d.\n", fn, step->id().c_str(), step->jobKey);
        auto* ss = dynamic_cast<StartdStep*>(step);
        if (!ss) {
            dprintfx(D_ALWAYS, "%s: Step %s is not a start daemon step; the order is refused.\n", fn,
                     step->id().c_str());
            return;
        }
        StarterTable& table = d->starterTable();
        int answer = 0;
        bool io_error = false;
        if (ss->initialize(d->myMachine(), d->executeDirectory()) != 0) {
            dprintfx(D_ALWAYS, "%s: Step %s is not assigned to this machine.\n", fn, step->id().c_str());
        } else {
            StartdStep* active = table.getEntry(ss->id());
            answer = ss->accept_start_job_request(d->terminatedDirectory(), active, &d->spareFiles());
            if (active) StarterTable::release(active);
            io_error = answer == 0;
        }
        wq::AckBody ack(answer);
        const bool sent = wq::encode_body(*s, ack);
        if (!sent) {
            dprintfx(D_ALWAYS, "%s: Step %s Can't send ack. errno = %d. Step will not be started.\n", fn,
                     step->id().c_str(), errno);
            if (answer == 1) ss->delete_files();
        }
        // After the answer: the mail may take a while.
        if (io_error) d->handleIOerror(StatusFile(d->executeDirectory(), step->id()).path());
        if (!sent) return;
        status_ = 1;
        if (answer != 1) return;
        // The owner is the job's credential as its schedule daemon sent it.
        dprintfx(D_ALWAYS, "%s: Step %s of %s accepted.\n", fn, step->id().c_str(),
                 ss->ownerName().empty() ? "(no owner)" : ss->ownerName().c_str());
        if (table.addEntry(ss) == 1) table.start_job_request(ss);
    }
};

// The schedule daemon that owns `stepId`: the machine the listed step's
// job names, else the machine the identifier's host part names.
const Machine* step_owner(StartdStep* listed, const String& stepId) {
    if (listed && listed->job()) return Machine::find_machine(listed->job()->scheddHost().c_str());
    // Parsed as a step identifier (the one-argument form reads a path).
    const StatusFile parsed(String("."), stepId);
    return parsed.scheddHost().empty() ? nullptr : Machine::find_machine(parsed.scheddHost().c_str());
}

// An order to a step's starter without items (initiate 64, complete 89,
// preempt 95, resume 96), tried three more times.
class StarterOrderOutboundTransaction : public OutboundTransAction {
public:
    StarterOrderOutboundTransaction(int code, StartdStep* step) : OutboundTransAction(code, WQ_STREAM_SOCKET) {
        setSendingKind(4);
        setReceivingKind(5);
        step_id_ = step->id();
    }
    void do_command() override {
        wq::StarterOrderBody body(code());
        if (stream() && wq::encode_body(*stream(), body)) setStatus(1);
    }
    int reInit(int failures) override {
        if (code() == wq::TC_CompleteJob) {
            if (Startd* d = Startd::theStartd) d->starterTable().terminate_job(0, step_id_);
            return REINIT_GIVE_UP;
        }
        // A starter that cannot be told to start its tasks is vacated.
        if (code() == wq::TC_InitiateExec && failures > 3) {
            if (Startd* d = Startd::theStartd) {
                if (StartdStep* s = d->starterTable().getEntry(step_id_)) {
                    d->starterTable().vacate_order(s);
                    StarterTable::release(s);
                }
            }
            return REINIT_GIVE_UP;
        }
        return failures <= 3 ? REINIT_RESEND : REINIT_GIVE_UP;
    }

private:
    String step_id_;
};

void queue_to_starter(StartdStep* step, int code) {
    Startd* d = Startd::theStartd;
    if (!d) return;
    step->unixStreamQueue(d->commDirectory())->enQueue(new StarterOrderOutboundTransaction(code, step), d->myMachine());
}

// The orders that name one step: the identifier is read and checked, the
// step looked up and the sender confirmed before the order's own work.
class StepIdOrder : public InboundTransAction {
public:
    StepIdOrder(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    int commandFilter() override { return Startd::theStartd && Startd::theStartd->shuttingDownNow() ? 1 : 0; }

protected:
    // Reads `body`; false (logged with `cannot`) when it cannot be read,
    // the identifier is not valid or the sender does not own the step.
    // `also`: a machine heard besides the step's schedule daemon.
    bool read_order(wq::TransBody& body, const String& stepId, int code, const char* cannot,
                    const Machine* (*also)(const String&) = nullptr) {
        WqStream* s = stream();
        if (!s || !wq::decode_body(*s, body)) {
            dprintfx(D_ALWAYS, "%s\n", cannot);
            return false;
        }
        if (!startd::valid_step_id(stepId)) {
            dprintfx(D_ALWAYS, "The step identifier \"%s\" of an order of code %d is not valid; it is refused.\n",
                     stepId.c_str(), code);
            return false;
        }
        step_ = daemon().starterTable().getEntry(stepId);
        const Machine* allowed[2] = {step_owner(step_, stepId), also ? also(stepId) : nullptr};
        if (!wq::confirm_sender(*s, machine(), code, allowed, allowed[1] ? 2 : 1)) {
            dprintfx(D_ALWAYS, "The order of code %d for step %s from %s is refused: not the step's schedd.\n", code,
                     stepId.c_str(), machine() ? machine()->name().c_str() : "(unknown)");
            return false;
        }
        return true;
    }
    bool answer(int v, const char* failure, const String& stepId) {
        wq::AckBody ack(v);
        if (stream() && wq::encode_body(*stream(), ack)) return true;
        dprintfx(D_ALWAYS, failure, stepId.c_str(), errno);
        return false;
    }
    // 1 when the step's status file is in the terminated directory.
    static int ended_here(const String& stepId, int* dispatch = nullptr) {
        StatusFile f(daemon().terminatedDirectory(), stepId);
        if (!f.fileExists()) return 0;
        if (dispatch && f.restore(StartdStep::kRecDispatchTime, *dispatch) != kSfOk) *dispatch = -1;
        return 1;
    }
    static Startd& daemon() { return *Startd::theStartd; }
    ~StepIdOrder() override {
        if (step_) StarterTable::release(step_);
    }
    StartdStep* step_ = nullptr;
};

// KillJob (53): answered 1 when the step's status file exists, then the
// orderly kill whatever the answer.
class KillJobCommand : public StepIdOrder {
public:
    using StepIdOrder::StepIdOrder;
    void do_command() override {
        wq::StepIdBody body(wq::TC_KillJob);
        if (!read_order(body, body.step, wq::TC_KillJob, "TERMINATE_JOB: Cannot read sid")) return;
        const int exists = StatusFile(daemon().executeDirectory(), body.step).fileExists();
        answer(exists, "TERMINATE_JOB: Job %s Cannot send ack. errno = %d\n", body.step);
        dprintfx(D_ALWAYS, "TERMINATE_JOB: Received kill order for step %s.\n", body.step.c_str());
        daemon().starterTable().terminate_job(1, body.step);
        status_ = 1;
    }
};

// VerifyJob (55): 1 active with that dispatch, 2 ended here with it, else 0.
class VerifyJobCommand : public StepIdOrder {
public:
    using StepIdOrder::StepIdOrder;
    void do_command() override {
        wq::VerifyJobBody body;
        if (!read_order(body, body.step, wq::TC_VerifyJob, "VERIFY_JOB: Cannot read step id")) return;
        int v = 0;
        int ended_dispatch = 0;
        if (step_)
            v = step_->dispatchTime == body.dispatch_time ? 1 : 0;
        else if (ended_here(body.step, &ended_dispatch) && ended_dispatch == body.dispatch_time)
            v = 2;
        if (!answer(v, "VERIFY_JOB: Job %s Cannot send ack. errno = %d\n", body.step)) return;
        status_ = 1;
        if (v == 1) {
            std::lock_guard<RankedMutex> g(step_->statusLock());
            startd::processStatus(step_);
        } else if (v == 0) {
            dprintfx(D_ALWAYS, "VERIFY_JOB: Step %s (dispatched at %s) not found.\n", body.step.c_str(),
                     dispatch_text(body.dispatch_time).c_str());
            if (step_) daemon().starterTable().terminate_job(0, body.step);
        } else {
            startd::resend_ended_status(body.step, body.dispatch_time);
        }
    }
};

// VacateJob (56): answered 1 before anything is done.
class VacateJobCommand : public StepIdOrder {
public:
    using StepIdOrder::StepIdOrder;
    void do_command() override {
        wq::StepIdBody body(wq::TC_VacateJob);
        if (!read_order(body, body.step, wq::TC_VacateJob, "VACATE_JOB: Can't receive sid")) return;
        if (!answer(1, "VACATE_JOB: Job %s Can't send ack. errno = %d\n", body.step)) return;
        status_ = 1;
        dprintfx(D_STARTD, "VACATE_JOB: Received vacate order for step %s.\n", body.step.c_str());
        if (step_)
            daemon().starterTable().vacate_order(step_);
        else
            dprintfx(D_ALWAYS, "VACATE_JOB: Step %s can not be found in the Starter table.\n", body.step.c_str());
    }
};

// CompleteJob (89): 1 found (the order goes to the starter), 2 ended here,
// else 0.
class CompleteJobInboundCommand : public StepIdOrder {
public:
    using StepIdOrder::StepIdOrder;
    void do_command() override {
        wq::StepIdBody body(wq::TC_CompleteJob);
        if (!read_order(body, body.step, wq::TC_CompleteJob, "COMPLETE_JOB: Cannot read Step id.")) return;
        dprintfx(D_STARTD, "COMPLETE_JOB: received transaction from schedd for step %s.\n", body.step.c_str());
        int v = 0;
        if (step_) {
            v = 1;
        } else if (ended_here(body.step)) {
            v = 2;
            dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s has already terminated.\n", body.step.c_str());
        } else {
            dprintfx(D_ALWAYS, "COMPLETE_JOB: Unable to locate job data for step %s.\n", body.step.c_str());
        }
        answer(v, "COMPLETE_JOB: Step %s Cannot send ack. errno = %d\n", body.step);
        if (v == 1) queue_to_starter(step_, wq::TC_CompleteJob);
        status_ = 1;
    }
};

// InitiateExec (64): the tasks of a ready parallel step are to start; the
// order goes to its starter. 1 found, -1 not.
class InitiateExecInboundCommand : public StepIdOrder {
public:
    using StepIdOrder::StepIdOrder;
    void do_command() override {
        wq::StepIdBody body(wq::TC_InitiateExec);
        if (!read_order(body, body.step, wq::TC_InitiateExec, "EXEC_START: Cannot read Step id.")) return;
        dprintfx(D_STARTD, "EXEC_START: received START_FRGN_EXECUTABLE from schedd for job %s.\n", body.step.c_str());
        int v = -1;
        if (step_) {
            v = 1;
            queue_to_starter(step_, wq::TC_InitiateExec);
        } else {
            dprintfx(D_ALWAYS, "EXEC_START: Unable to locate job data for step %s. Can't contact starter.\n",
                     body.step.c_str());
        }
        answer(v, "EXEC_START: Step %s Can't send ack. errno = %d\n", body.step);
        status_ = 1;
    }
};

// JobPreempt (95) and JobResume (96): passed to the step's starter. No answer.
template <int Code>
class PreemptResumeCommand : public StepIdOrder {
public:
    using StepIdOrder::StepIdOrder;
    void do_command() override {
        const bool preempt = Code == wq::TC_PreemptJob;
        const char* tag = preempt ? "JOB_PREEMPT" : "JOB_RESUME";
        wq::StepIdBody body(Code);
        const String cannot = String::format("%s: Cannot read step_id", tag);
        if (!read_order(body, body.step, Code, cannot.c_str())) return;
        status_ = 1;
        if (!step_) {
            dprintfx(D_ALWAYS, "%s: Unable to locate job data for step %s.\n", tag, body.step.c_str());
            return;
        }
        dprintfx(D_STARTD, "%s: received %s order for %s\n", tag, preempt ? "preemption" : "resume", body.step.c_str());
        const int rc = preempt ? startd::preempt(step_) : startd::unpreempt(step_);
        // The step's accounting shows when it stood still; a step that is
        // ending was neither stopped nor resumed.
        if (rc == 0)
            daemon().starterTable().recordAcctingEvent(step_, preempt ? "preempt_start" : "preempt_end",
                                                       daemon().periods().acct_ms > 0);
    }
};

// ModifyJob (35) from the step's schedule daemon: its wall-clock limits
// grow (the hard one when its flag is set, the soft one likewise). No
// answer.
class ExtendWallClockLimitsInboundTransaction : public StepIdOrder {
public:
    using StepIdOrder::StepIdOrder;
    void do_command() override {
        wq::ExtendWallClockBody body;
        if (!read_order(body, body.step, wq::TC_ModifyJob, "EXTEND_WALLCLOCK_LIMIT: Cannot read step_id")) return;
        status_ = 1;
        if (!step_) {
            dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Unable to locate job data for step %s.\n", body.step.c_str());
            return;
        }
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: received modify order for %s\n", body.step.c_str());
        startd::adjust_wall_clock(step_, body.increment, body.hard, body.soft);
    }
};

// RmStartdFilesTx (17): the ended step's files leave the terminated
// directory, and its directory in the execute directory goes once its
// starter has ended. A step still in the starter table (dispatched again,
// or rebuilt after a restart) keeps its directory. No answer.
class RmStartdFilesInboundTransaction : public StepIdOrder {
public:
    using StepIdOrder::StepIdOrder;
    void do_command() override {
        wq::StepIdBody body(wq::TC_RmStartdFilesTx);
        // Also from the purge program that took the step over.
        if (!read_order(body, body.step, wq::TC_RmStartdFilesTx, "REMOVE_FILES: Cannot read step id",
                        &startd::purge_taker))
            return;
        StatusFile ended(daemon().terminatedDirectory(), body.step);
        int starter = 0;
        if (step_) {
            dprintfx(D_STARTD, "REMOVE_FILES: Step %s is active here; its directory stays.\n", body.step.c_str());
        } else {
            // The pid kept when the step left the table, else its file's.
            const int kept = daemon().starterTable().takeEndedStarter(body.step);
            if (!ended.fileExists())
                starter = 0;
            else if (kept >= 0)
                starter = kept;
            else if (ended.restore(StartdStep::kRecStarterPid, starter) != kSfOk)
                starter = 0;
            startd::remove_step_directory_after(daemon().executeDirectory(), body.step, starter);
        }
        // A status file that no starter can write any more becomes a spare
        // for a later step instead of going.
        ended.close();
        if (!startd::process_gone(starter) || !daemon().spareFiles().keep(ended.path())) ended.remove();
        startd::remove_usage_file(UsageFile(daemon().terminatedDirectory(), body.step));
        dprintfx(D_STARTD, "REMOVE_FILES: The files of step %s are removed.\n", body.step.c_str());
        status_ = 1;
    }
};

// A step that is ending, or about to, is neither preempted nor resumed.
bool ending(StartdStep* step) {
    const int l = step->localState();
    return step->isTerminated() || l == StartdStep::KILLING || l == StartdStep::VACATING ||
           l == StartdStep::COMPLETING || l == StartdStep::TASKS_ENDED;
}

const char* stop_resume_text(int rc) {
    return rc == 0 ? "Operation successful for step %s\n" : "Step %s is terminated or is about to be.\n";
}

}  // namespace

namespace startd {

int preempt(StartdStep* step) {
    Status* s = step->status();
    // Before the ready report the step cannot be preempted yet; it is then.
    if (!ending(step) && s && s->state() == Status::START_ACCEPTED) {
        dprintfx(D_ALWAYS, "JOB_PREEMPT: step %s has not reached READY state, setting a pending preempt request.\n",
                 step->id().c_str());
        step->pendingPreempt.store(true);
        return 0;
    }
    if (ending(step) || !s || !s->isPreemptable()) {
        dprintfx(D_ALWAYS, "Step %s is either terminated or in the process of termination. Skipping preemption.\n",
                 step->id().c_str());
        return 1;
    }
    dprintfx(D_STARTD, "Sending preempt trans to starter\n");
    queue_to_starter(step, wq::TC_PreemptJob);
    // Stopped: its wall-clock limits are held until the resume.
    dprintfx(D_STARTD, "stop: Starter %d step Id %s \n", step->starterPid(), step->id().c_str());
    const int l = step->localState();
    const int rc = l == StartdStep::KILLING || l == StartdStep::VACATING ? 3 : 0;
    if (!step->stopped.exchange(true)) step->stoppedAt.store(static_cast<int>(::time(nullptr)));
    dprintfx(D_STARTD, stop_resume_text(rc), step->id().c_str());
    return 0;
}

int unpreempt(StartdStep* step) {
    if (ending(step)) {
        dprintfx(D_ALWAYS, "Step %s is either terminated or in the process of termination. Skipping unpreemption\n",
                 step->id().c_str());
        return 1;
    }
    if (step->pendingPreempt.exchange(false)) {
        dprintfx(D_ALWAYS, "JOB_RESUME: the pending preemption of step %s is cancelled.\n", step->id().c_str());
        return 0;
    }
    dprintfx(D_STARTD, "Sending unpreempt trans to starter\n");
    queue_to_starter(step, wq::TC_JobResume);
    if (step->stopped.exchange(false)) {
        // The time it stood still does not count against its wall clock.
        const int held = static_cast<int>(::time(nullptr)) - step->stoppedAt.load();
        if (held > 0) step->started.fetch_add(held);
        dprintfx(D_STARTD, "resume: Resumed Starter %d %s\n", step->starterPid(), step->id().c_str());
    }
    dprintfx(D_STARTD, stop_resume_text(0), step->id().c_str());
    return 0;
}

CommandRun step_order_handler(int code) {
    switch (code) {
        case wq::TC_JobStart:
            return &CommandDriver<JobStartInboundTransaction>::run;
        case wq::TC_KillJob:
            return &CommandDriver<KillJobCommand>::run;
        case wq::TC_VerifyJob:
            return &CommandDriver<VerifyJobCommand>::run;
        case wq::TC_VacateJob:
            return &CommandDriver<VacateJobCommand>::run;
        case wq::TC_CompleteJob:
            return &CommandDriver<CompleteJobInboundCommand>::run;
        case wq::TC_PreemptJob:
            return &CommandDriver<PreemptResumeCommand<wq::TC_PreemptJob>>::run;
        case wq::TC_JobResume:
            return &CommandDriver<PreemptResumeCommand<wq::TC_JobResume>>::run;
        case wq::TC_RmStartdFilesTx:
            return &CommandDriver<RmStartdFilesInboundTransaction>::run;
        case wq::TC_ModifyJob:
            return &CommandDriver<ExtendWallClockLimitsInboundTransaction>::run;
        case wq::TC_InitiateExec:
            return &CommandDriver<InitiateExecInboundCommand>::run;
        default:
            return nullptr;
    }
}

}  // namespace startd
