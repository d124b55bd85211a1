// The starters' transactions (StarterTransactions.h). What a starter says
// is its word about its own step: a status is applied only to the step the
// starter runs (the step its pid belongs to), so one starter cannot report
// for another's step.
#include "orders/StarterTransactions.h"

#include <errno.h>
#include <rpc/xdr.h>

#include <memory>
#include <vector>

#include "core/Startd.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "log/StepEvent.h"
#include "machine/SwitchTables.h"
#include "model/Element.h"
#include "model/WqRecordNumbers.h"
#include "net/PeerIdentity.h"
#include "net/TransactionCodes.h"
#include "records/Job.h"
#include "records/Status.h"
#include "starters/StartdStep.h"
#include "starters/StepStatus.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesStarter.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

class StarterInbound : public InboundTransAction {
public:
    StarterInbound(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    int commandFilter() override { return Startd::theStartd && Startd::theStartd->shuttingDownNow() ? 1 : 0; }

protected:
    static Startd& daemon() { return *Startd::theStartd; }
    bool answer(int v) {
        wq::AckBody ack(v);
        return stream() && wq::encode_body(*stream(), ack);
    }
    // The pid of the starter on the other end (0 when unknown).
    int peer_pid() const {
        const PeerIdentity* id = stream() ? stream()->peer_identity() : nullptr;
        return id ? static_cast<int>(id->pid) : 0;
    }
    // The listed step `id` when it is the one the sending starter runs.
    StartdStep* own_step(const String& id, const char* fn) {
        StartdStep* step = daemon().starterTable().getEntry(id);
        int pid = 0;
        if (step) {
            step->lockStep(fn);
            pid = step->starterPid();
            step->unlockStep(fn);
        }
        if (step && pid != peer_pid()) {
            dprintfx(D_ALWAYS, "%s: Starter %d does not run step %s; its transaction is ignored.\n", fn, peer_pid(),
                     id.c_str());
            StarterTable::release(step);
            return nullptr;
        }
        return step;
    }
};

// SendJobStep (88): the starter asks for its step.
class SendJobStepInboundTransaction : public StarterInbound {
public:
    using StarterInbound::StarterInbound;
    void do_command() override {
        const char* fn = "virtual void SendJobStepInboundTransaction::do_command()";
        WqStream* s = stream();
        wq::StarterStepBody req(wq::TC_SendJobStep);
        if (!s || !wq::decode_body(*s, req)) {
            dprintfx(D_ALWAYS, "SEND_JOB_STEP: Cannot receive step id from Starter. errno = %d\n", errno);
            return;
        }
        StartdStep* step = own_step(req.step, "SEND_JOB_STEP");
        const int v = step && !step->isTerminated() ? 1 : 0;
        if (!v) dprintfx(D_ALWAYS, "SEND_JOB_STEP: Unable to locate job data for step %s.\n", req.step.c_str());
        if (!answer(v)) {
            dprintfx(D_ALWAYS, "%s: Error sending acknowledgement routing step %s.\n", fn, req.step.c_str());
        } else if (v == 1) {
            step->lockStep(fn);
            s->set_route_flag(wq::kRouteJobToStarter);
            wq::StarterJobBody job;
            job.job = step->job();
            if (!wq::encode_body(*s, job)) {
                dprintfx(D_ALWAYS, "%s: Cannot send job to Starter for step %s, errno = %d\n", fn, req.step.c_str(),
                         errno);
            } else {
                wq::AckBody ack;
                if (wq::decode_body(*s, ack) && s->skiprecord()) {
                    step->addStepFlag(StartdStep::DELIVERED);
                    // The delivery and its event in one write.
                    HeldLines lines;
                    dprintfx(D_ALWAYS, "SEND_JOB_STEP: Step %s is delivered to its starter %d.\n", req.step.c_str(),
                             peer_pid());
                    wq::log_step_event(wq::StepEvent::StarterHas, req.step.c_str(),
                                       ("starter=" + std::to_string(peer_pid())).c_str());
                    status_ = 1;
                } else {
                    dprintfx(D_ALWAYS, "%s: Cannot receive ack from Starter for step %s, errno = %d\n", fn,
                             req.step.c_str(), errno);
                }
            }
            step->unlockStep(fn);
        } else {
            status_ = 1;
        }
        if (step) StarterTable::release(step);
    }
};

// AvailableStarter (129): a prestarted starter is ready.
class AvailableStarterInboundTransaction : public StarterInbound {
public:
    using StarterInbound::StarterInbound;
    void do_command() override {
        wq::AvailableStarterBody body;
        if (!stream() || !wq::decode_body(*stream(), body)) {
            dprintfx(D_ALWAYS, "SEND_STARTER_STATE: Cannot receive starter pid from Starter. errno = %d\n", errno);
            return;
        }
        // The kernel's pid, not the record's, names the starter.
        if (body.pid != peer_pid())
            dprintfx(D_ALWAYS, "SEND_STARTER_STATE: Starter %d announced itself as %d; taken as %d.\n", peer_pid(),
                     body.pid, peer_pid());
        daemon().starterTable().makeAvailable(peer_pid());
        status_ = 1;
    }
};

// Gives up a decoded element nobody holds yet.
void discard(Element* e) {
    wq::discard_element(e);
}

// Decodes a Status record from the status buffer; null when it is not one.
Status* decode_status(const datum& d) {
    if (!d.bytes || d.size == 0) return nullptr;
    XDR x;
    xdrmem_create(&x, d.bytes, d.size, XDR_DECODE);
    Element* e = nullptr;
    {
        WqStream s(&x);
        if (!Element::route_decode(s, e)) e = nullptr;
    }
    xdr_destroy(&x);
    if (e && e->sub_type() == WQ_TYPE_STATUS) return static_cast<Status*>(e);
    discard(e);
    return nullptr;
}

// JobStatus (63) from the starter; taken also while the daemon shuts down.
class StatusUpdateInboundTransaction : public StarterInbound {
public:
    using StarterInbound::StarterInbound;
    int commandFilter() override { return 0; }
    void do_command() override {
        const char* fn = "virtual void StatusUpdateInboundTransaction::do_command()";
        WqStream* s = stream();
        wq::StarterStatusBody body;
        wq::BodyFree freed(body);
        const char* failed = nullptr;
        if (!s || !wq::decode_body(*s, body, &failed)) {
            if (failed && std::string(failed) == "step")
                dprintfx(D_ALWAYS, "%s: Error routing step id from starter.\n", fn);
            else
                dprintfx(D_ALWAYS, "%s: Cannot receive step %s status buffer from starter.\n", fn, body.step.c_str());
            return;
        }
        StartdStep* step = own_step(body.step, fn);
        if (!step) dprintfx(D_ALWAYS, "%s: Cannot locate step with id=%s for status update.\n", fn, body.step.c_str());
        // In the status file before the starter hears 1: a daemon killed
        // right after the answer rebuilds the step with this status. Applied
        // before the answer too: the starter sends its next status once it
        // has the answer, so each status is applied before the next one
        // arrives (applied after it, a status could be overtaken by the next
        // and never reach the schedule daemon).
        const bool saved = step && save(step, body.status, fn);
        if (saved) process(step);
        const bool sent = answer(step ? 1 : -1);
        if (!sent) dprintfx(D_ALWAYS, "%s: Error sending acknowledgement routing step %s.\n", fn, body.step.c_str());
        if (step) StarterTable::release(step);
        status_ = sent ? 1 : 0;
    }

private:
    static bool save(StartdStep* step, const datum& buffer, const char* fn) {
        std::lock_guard<RankedMutex> g(step->statusLock());
        Status* mine = step->status();
        if (!mine) {
            dprintfx(D_ALWAYS, "%s: No status object found for %s.\n", fn, step->id().c_str());
            return false;
        }
        Status* got = decode_status(buffer);
        if (!got) {
            dprintfx(D_ALWAYS, "%s: Error routing step %s.\n", fn, step->id().c_str());
            return false;
        }
        step->lockStep(fn);
        mine->update(*got);
        if (step->statusFile()) step->statusFile()->saveState(*mine);
        step->unlockStep(fn);
        discard(got);
        return true;
    }
    static void process(StartdStep* step) {
        // The lines of one status go to the log together (up to the report
        // it queues, see queue_report).
        HeldLines lines;
        std::lock_guard<RankedMutex> g(step->statusLock());
        Status* mine = step->status();
        if (!mine) return;
        dprintfx(D_ALWAYS, "JOB_STATUS: Status %s, received from Step id %s.\n", mine->stateName(), step->id().c_str());
        daemon().starterTable().receive_status(step);
    }
};

// MasterTaskStarted (116).
class MasterTaskStartedInboundTransaction : public StarterInbound {
public:
    using StarterInbound::StarterInbound;
    void do_command() override {
        wq::MasterTaskStartedBody body;
        if (!stream() || !wq::decode_body(*stream(), body)) {
            dprintfx(D_ALWAYS, "MASTERTASKSTARTED: Cannot receive Master Task Pid from Starter. errno = %d\n", errno);
            return;
        }
        StartdStep* step = own_step(body.step, "MASTERTASKSTARTED");
        if (!step) return;
        if (!answer(0)) dprintfx(D_ALWAYS, "MASTERTASKSTARTED: Error sending acknowledgement routing.\n");
        dprintfx(D_ALWAYS, "Master Task Started received from Starter\n");
        StarterTable::release(step);
        status_ = 1;
    }
};

// UserTasksTerminated (117): answered before anything is looked up; taken
// also while the daemon shuts down.
class UserTasksTerminatedInboundTransaction : public StarterInbound {
public:
    using StarterInbound::StarterInbound;
    int commandFilter() override { return 0; }
    void do_command() override {
        const char* fn = "virtual void UserTasksTerminatedInboundTransaction::do_command()";
        wq::StarterStepBody body(wq::TC_UserTasksTerminatedTx);
        if (!stream() || !wq::decode_body(*stream(), body)) {
            dprintfx(D_ALWAYS, "%s: Error routing step id from starter.\n", fn);
            return;
        }
        if (!answer(1)) dprintfx(D_ALWAYS, "%s: Error sending acknowledgement routing.\n", fn);
        StartdStep* step = own_step(body.step, fn);
        if (step) {
            dprintfx(D_ALWAYS, "Notification of user tasks termination received from Starter for job step %s\n",
                     body.step.c_str());
            step->lockStep(fn);
            step->change_state(StartdStep::TASKS_ENDED);
            step->unlockStep(fn);
            StarterTable::release(step);
        }
        status_ = 1;
    }
};

// SwitchTableFailure (92): logged and answered; the windows go to the
// named adapter when it is a switch adapter of this machine, and an adapter
// that fails then is handled as the daemon's failed adapter. The name is
// only looked up, never used as a path or a command.
class SwitchTableFailureInboundTransaction : public StarterInbound {
public:
    using StarterInbound::StarterInbound;
    void do_command() override {
        wq::SwitchTableFailureBody body;
        if (!stream() || !wq::decode_body(*stream(), body)) {
            dprintfx(D_ALWAYS,
                     "SWITCHTABLEFAILURE: Cannot receive SwitchTableFailureInboundTransaction data from Starter. "
                     "errno = %d\n",
                     errno);
            return;
        }
        String windows;
        for (int w : body.windows) windows += String::format("%d ", w);
        dprintfx(D_ALWAYS, "Received Switch Table error ( adapter %s, windows %s) from starter.\n",
                 body.adapter.c_str(), windows.c_str());
        if (!answer(0))
            dprintfx(D_ALWAYS, "%s: Error sending acknowledgement.\n",
                     "virtual void SwitchTableFailureInboundTransaction::do_command()");
        std::shared_ptr<startd::SwitchAdapter> adapter = startd::switch_layer().adapter(body.adapter);
        if (adapter) {
            adapter->windowFailure(body.windows, String());
            if (adapter->failing()) daemon().switchAdapterFailure(adapter);
        } else {
            dprintfx(D_STARTD, "SWITCHTABLEFAILURE: %s is no switch adapter of this machine.\n", body.adapter.c_str());
        }
        status_ = 1;
    }
};

}  // namespace

namespace startd {

CommandRun starter_handler(int code) {
    switch (code) {
        case wq::TC_SendJobStep:
            return &CommandDriver<SendJobStepInboundTransaction>::run;
        case wq::TC_AvailableStarterCmd:
            return &CommandDriver<AvailableStarterInboundTransaction>::run;
        case wq::TC_JobStatus:
            return &CommandDriver<StatusUpdateInboundTransaction>::run;
        case wq::TC_MasterTaskStartedCmd:
            return &CommandDriver<MasterTaskStartedInboundTransaction>::run;
        case wq::TC_UserTasksTerminatedTx:
            return &CommandDriver<UserTasksTerminatedInboundTransaction>::run;
        case wq::TC_SwitchTableFailureCmd:
            return &CommandDriver<SwitchTableFailureInboundTransaction>::run;
        default:
            return nullptr;
    }
}

}  // namespace startd
