// The start daemon's control orders. Each arrives as a record with no
// items (the header alone), from the sender its command-table row admits:
// the daemons of this machine (the master, the keyboard daemon) for 28, 45
// to 48 and 67, the central manager now in office for 50, 80 and 90. None is
// answered. Each changes the starter table's flags or asks for a report,
// so that the next machine context tells the central manager the state
// that follows.
#include "orders/ControlTransactions.h"

#include <errno.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "config/ConfigSnapshot.h"
#include "core/Startd.h"
#include "log/Debug.h"
#include "machine/StartdMachine.h"
#include "model/Element.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "starters/StartdStep.h"
#include "starters/StepStatus.h"
#include "thread/Clock.h"
#include "trans/BodiesMaster.h"
#include "trans/BodiesQuery.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesStarter.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

// Orders are refused while the daemon shuts down.
class InboundStartd : public InboundTransAction {
public:
    InboundStartd(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    int commandFilter() override { return Startd::theStartd && Startd::theStartd->shuttingDownNow() ? 1 : 0; }

protected:
    // Reads the empty record; false (logged) when it cannot be read.
    bool read_empty(int code) {
        WqStream* s = stream();
        wq::EmptyBody body(code);
        if (s && wq::decode_body(*s, body)) return true;
        dprintfx(D_ALWAYS, "%s: Cannot read the order of code %d from %s.\n", startdName, code, sender());
        return false;
    }
    const char* sender() const { return machine() ? machine()->name().c_str() : "(unknown)"; }
    static Startd& daemon() { return *Startd::theStartd; }
};

class XEventCommand : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    void do_command() override {
        if (!read_empty(wq::TC_XEvent)) return;
        dprintfx(D_STARTD, "X_EVENT_NOTIFICATION: Starting.\n");
        daemon().xEvent();
        dprintfx(D_STARTD, "X_EVENT_NOTIFICATION: Completed.\n");
        status_ = 1;
    }
};

// Drain (45), flush (47), suspend (48) and resume (46): each sets or clears
// the starter table's state flags, and the next poll reports the state
// that follows.
struct StateOrderSpec {
    int code;
    int set;
    int clear;
    const char* done;  // "Drained", ...
    const char* then;  // what it means for new starts
};
constexpr int kAllStateFlags =
    StarterTable::FLUSH | StarterTable::DRAIN | StarterTable::SUSPEND | StarterTable::SWITCH_DRAIN;
// An ordinary drain replaces a switch-table drain.
constexpr StateOrderSpec kStateOrders[] = {
    {wq::TC_DrainSchedd, StarterTable::DRAIN, StarterTable::SWITCH_DRAIN, "Drained", ": no new job step starts here"},
    {wq::TC_FlushSchedd, StarterTable::FLUSH, 0, "Flushed", ": no new job step starts here"},
    {wq::TC_SuspendStartd, StarterTable::SUSPEND, 0, "Suspended", ""},
    {wq::TC_ResumeSchedd, 0, kAllStateFlags, "Resumed", ": job steps may start here again"},
};

constexpr const StateOrderSpec& state_order(int code) {
    for (const StateOrderSpec& o : kStateOrders)
        if (o.code == code) return o;
    return kStateOrders[0];
}

template <int Code>
class StateOrder : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    void do_command() override {
        static constexpr const StateOrderSpec& o = state_order(Code);
        static_assert(o.code == Code, "a state order of its own");
        if (!read_empty(Code)) return;
        StarterTable& t = daemon().starterTable();
        if (Code == wq::TC_DrainSchedd && (t.flags() & StarterTable::DRAIN)) {
            // The drain is the administrator's now: adapter recovery leaves it.
            t.clearFlag(StarterTable::SWITCH_DRAIN);
            dprintfx(D_FULLDEBUG, "Already drained. DRAIN command ignored.\n");
        } else {
            t.clearFlag(o.clear);
            if (Code == wq::TC_FlushSchedd)
                t.flush();
            else
                t.setFlag(o.set);
            if (Code == wq::TC_ResumeSchedd) daemon().clearErrorsReported();
            dprintfx(D_ALWAYS, "%s: %s on the order of %s%s.\n", startdName, o.done, sender(), o.then);
            // The running steps follow: suspended with the machine, resumed
            // with it; a drained or flushed machine keeps no idle starters.
            if (Code == wq::TC_SuspendStartd) t.suspend_all();
            if (Code == wq::TC_ResumeSchedd) {
                t.resume_all();
                t.postPrestarters(2);
            }
            if (Code == wq::TC_DrainSchedd) t.cleanPrestarters();
            daemon().requestReport();
        }
        status_ = 1;
    }
};

class VerifyActiveInboundTransaction : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    void do_command() override {
        if (!read_empty(wq::TC_VerifyStartdCmd)) return;
        dprintfx(D_ALWAYS, "VERIFY_ACTIVE: Central manager indicates recovery action is necessary.\n");
        dprintfx(D_ALWAYS, "VERIFY_ACTIVE: Verifying all active job steps in READY state.\n");
        daemon().starterTable().verifySteps();
        status_ = 1;
    }
};

class RequestUpdateInboundTransaction : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    void do_command() override {
        if (!read_empty(wq::TC_SendContextCmd)) return;
        dprintfx(D_STARTD, "%s: The central manager at %s asks for the machine context.\n", startdName, sender());
        daemon().requestReport();
        status_ = 1;
    }
};

// A wall-clock limit of a step was reached (from the central manager). The
// step must be one this daemon runs (answer 1, else 0); its starter is
// told, and the hard limit ends the step.
class StepLimitCommand : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    void do_command() override {
        WqStream* s = stream();
        if (!s) return;
        wq::StepLimitBody body;
        const char* failed = nullptr;
        if (!wq::decode_body(*s, body, &failed)) {
            if (failed && std::strcmp(failed, "step") == 0)
                dprintfx(D_ALWAYS, "StepLimit: Cannot read Step id. errno = %d\n", errno);
            else
                dprintfx(D_ALWAYS, "StepLimit: Cannot read limit_type. errno = %d\n", errno);
            return;
        }
        const bool hard = body.limit_type == wq::StepLimitBody::kHardWallClock;
        const char* limit = hard ? "Hard Wall Clock" : "Soft Wall Clock";
        dprintfx(D_STARTD, "StepLimit: received StepLimit transaction of type \"%s\" from cm for step %s.\n", limit,
                 body.step.c_str());
        StarterTable& table = daemon().starterTable();
        StartdStep* step = table.getEntry(body.step);
        if (!step) dprintfx(D_ALWAYS, "StepLimit: Unable to locate job data for step %s.\n", body.step.c_str());
        const int bit = 1 << (hard ? wq::JobLimitBody::kWallClockHard : wq::JobLimitBody::kWallClockSoft);
        // A limit is carried out once, however often it is ordered.
        if (step && (step->wallClockTold.load() & bit)) {
            dprintfx(D_STARTD, "StepLimit: The %s limit of step %s was carried out already.\n", limit,
                     body.step.c_str());
        } else if (step) {
            // The starter is told; the hard limit marks the step as being
            // removed and ends it once the order has reached the starter.
            const WqLimit& wall = step->stepVars().wallClockLimit;
            const char* fn = "virtual void StepLimitCommand::do_command()";
            step->lockStep(fn);
            if (hard) {
                step->addStepFlag(StartdStep::USAGE_FROZEN);
                step->change_state(StartdStep::TASKS_ENDED);
            }
            step->wallClockTold.fetch_or(
                1 << (hard ? wq::JobLimitBody::kWallClockHard : wq::JobLimitBody::kWallClockSoft));
            startd::send_job_limit(step, hard ? wq::JobLimitBody::kWallClockHard : wq::JobLimitBody::kWallClockSoft,
                                   WqLimit::WALL_CLOCK, wall.hard(), wall.soft(), hard);
            step->unlockStep(fn);
        }
        wq::AckBody ack(step ? 1 : 0);
        if (!wq::encode_body(*s, ack))
            dprintfx(D_ALWAYS, "StepLimit: Can't send ack. errno = %d\n", errno);
        else
            status_ = 1;
        if (step) StarterTable::release(step);
    }
};

// The master's orders with control parameters (one CtlParms record): the
// class drain (85) and resume (86), whose list names the classes, and the
// accounting event (61), whose first entry names the event. No answer.
struct ParmsOrderRow {
    int code;
    const char* cannot;
    const char* empty;
};
constexpr ParmsOrderRow kParmsOrders[] = {
    {wq::TC_DrainClass, "Startd: Cannot receive drain class parameters, command not executed.",
     "Startd: No drain class list specified, command not executed."},
    {wq::TC_ResumeClass, "Startd: Cannot receive resume class parameters, command not executed.",
     "Startd: No resume class list specified, command not executed."},
    {wq::TC_AcctEventStartd, "Startd: Cannot receive event parameters, command not executed.",
     "Startd: No event specified, command not executed."},
};

constexpr const ParmsOrderRow& parms_order(int code) {
    for (const ParmsOrderRow& o : kParmsOrders)
        if (o.code == code) return o;
    return kParmsOrders[0];
}

template <int Code>
class ParmsOrder : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    void do_command() override {
        static constexpr const ParmsOrderRow& o = parms_order(Code);
        static_assert(o.code == Code, "an order of its own");
        WqStream* s = stream();
        wq::ControlBody body;
        auto* parms = s && wq::decode_body(*s, body) ? dynamic_cast<CtlParms*>(body.parms) : nullptr;
        if (!parms) {
            if (body.parms) body.parms->deallocate();
            dprintfx(D_ALWAYS, "%s\n", o.cannot);
            return;
        }
        parms->get_ref("ParmsOrder");
        status_ = 1;
        if (parms->classes.size() == 0) {
            dprintfx(D_ALWAYS, "%s\n", o.empty);
        } else if (Code == wq::TC_AcctEventStartd) {
            daemon().starterTable().job_usage(parms->classes[0], daemon().periods().acct_ms > 0);
        } else {
            std::vector<String> classes;
            for (int i = 0; i < parms->classes.size(); ++i) classes.push_back(parms->classes[i]);
            if (StartdMachine* m = daemon().machine()) {
                if (Code == wq::TC_DrainClass)
                    m->drain_class(classes);
                else
                    m->resume_class(classes);
            }
            daemon().requestReport();
        }
        parms->rel_ref("ParmsOrder");
    }
};

// CMnotify (67, from this machine's master): the central manager that runs
// now. It must be one of the configured central managers (an alias finds
// its machine); the adapters go to it at once and the next poll reports
// the whole machine. No answer.
class CMnotifyCommand : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    void do_command() override {
        WqStream* s = stream();
        wq::CMnotifyBody body;
        if (!s || !wq::decode_body(*s, body)) {
            dprintfx(D_ALWAYS, "CM_NOTIFY: Can't receive CM name from master.\n");
            return;
        }
        status_ = 1;
        dprintfx(D_ALWAYS, "CM_NOTIFY: Received new central manager %s.\n", body.central_manager.c_str());
        Startd& d = daemon();
        if (!configured_central_manager(body.central_manager)) {
            dprintfx(D_ALWAYS, "CM_NOTIFY: %s is not a configured central manager; the central manager stays %s.\n",
                     body.central_manager.c_str(), d.activeCentralManager().c_str());
            return;
        }
        d.setActiveCentralManager(body.central_manager);
        d.send_adapters();
        d.requestReport();
    }

private:
    static bool configured_central_manager(const String& name) {
        std::shared_ptr<const ConfigSnapshot> cfg = daemon().theConfig();
        if (!cfg || name.empty()) return false;
        const Stanza* named = cfg->find_stanza(name.c_str(), StanzaType::Machine);
        if (!named) return false;
        for (const String& cm : cfg->centralManagers())
            if (cfg->find_stanza(cm.c_str(), StanzaType::Machine) == named) return true;
        return false;
    }
};

// The query flags these queries read besides the library's.
constexpr int kQueryStepId = 4;
constexpr int kQueryProcId = 0x400;

// The queries' parameters (one QueryParms record); null (logged with
// `cannot`) when they cannot be read. The caller frees `body`.
QueryParms* read_query(WqStream* s, wq::QueryRequestBody& body, const char* cannot) {
    auto* parms = s && wq::decode_body(*s, body) ? dynamic_cast<QueryParms*>(body.parms) : nullptr;
    if (!parms) dprintfx(D_ALWAYS, "%s\n", cannot);
    return parms;
}

// QueryJobs (31): the jobs of the steps named (QUERY_STEPID), each in
// element form, then the ending integer 9. A query by process id finds no
// step here; any other query is answered with the ending integer alone.
class QueryJobInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        WqStream* s = stream();
        Startd* d = Startd::theStartd;
        if (!s || !d) return;
        dprintfx(D_ALWAYS, "Startd received QUERY JOB command.\n");
        wq::QueryRequestBody request(wq::TC_QueryJobs);
        wq::BodyFree freed(request);
        QueryParms* parms = read_query(s, request, "QUERY: Cannot receive command parameters.");
        std::vector<StartdStep*> found;
        if (parms && parms->flags == kQueryStepId) {
            for (int i = 0; i < parms->list6.size(); ++i) {
                const String& id = parms->list6[i];
                dprintfx(D_STARTD, "QUERY: Starting QUERY_STEPID.\n");
                dprintfx(D_STARTD, "QUERY: Looking for stepid %s.\n", id.c_str());
                if (StartdStep* step = d->starterTable().getEntry(id)) {
                    dprintfx(D_STARTD, "QUERY: Found job %s.\n", step->job() ? step->job()->id().c_str() : "");
                    found.push_back(step);
                }
            }
        } else if (parms && parms->flags == kQueryProcId) {
            for (int i = 0; i < parms->list7.size(); ++i) {
                dprintfx(D_STARTD, "QUERY: Starting QUERY_PROCID.\n");
                dprintfx(D_STARTD, "QUERY: Looking for pid %d.\n", std::atoi(parms->list7[i].c_str()));
            }
        }
        wq::QueryAnswerWriter w(*s);
        int ok = 1;
        {
            StreamRoute scope(*s, kQueryJobRouteFlag);
            for (StartdStep* step : found) {
                if (ok && step->job()) {
                    // The usage sample writes the step's status under this lock.
                    std::lock_guard<RankedMutex> g(step->statusLock());
                    if (!w.object(step->job())) ok = 0;
                }
                StarterTable::release(step);
            }
        }
        if (!w.ending(kEndingIndicator) || !w.finish()) {
            dprintfx(D_ALWAYS, "%sCannot send ending integer indicator, errno=%d.\n", parms ? "" : " ", errno);
            ok = 0;
        }
        status_ = ok;
    }

private:
    static constexpr unsigned kQueryJobRouteFlag = 0x4100001Fu;
    static constexpr int kEndingIndicator = 9;
};

// QueryRxgStatCmd (97): the resource-enforcement status of a step; this
// machine enforces none (3). Without the step-id flag the query is not
// valid (1). The answer ends its record, then an empty one follows.
class RxgStatCommand : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    void do_command() override {
        WqStream* s = stream();
        dprintfx(D_FULLDEBUG, "RXG(RxgStatCommand): Processing RxgStatCommand.\n");
        wq::QueryRequestBody request(wq::TC_QueryRxgStatCmd);
        wq::BodyFree freed(request);
        QueryParms* parms = read_query(s, request, "RXG(RxgStatCommand): Failure routing QueryParms.");
        if (!parms) return;
        int answer = 3;
        if (!(parms->flags & kQueryStepId)) {
            dprintfx(D_ALWAYS, "RXG(RxgStatCommand): The query flag specified for this transaction is not valid.\n");
            dprintfx(D_ALWAYS, "RXG(RxgStatCommand): Transaction not performed.\n");
            answer = 1;
        } else {
            dprintfx(D_FULLDEBUG, "RXG(RxgStatCommand): Resources are not enforced for Linux machines.\n");
        }
        wq::AckBody ack(answer);
        if (!wq::encode_body(*s, ack) || !s->endofrecord(true)) {
            dprintfx(D_ALWAYS, "RXG(RxgStatCommand): Cannot send ack.\n");
            return;
        }
        status_ = 1;
    }
};

}  // namespace

namespace startd {

CommandRun control_handler(int code) {
    switch (code) {
        case wq::TC_XEvent:
            return &CommandDriver<XEventCommand>::run;
        case wq::TC_DrainSchedd:
            return &CommandDriver<StateOrder<wq::TC_DrainSchedd>>::run;
        case wq::TC_ResumeSchedd:
            return &CommandDriver<StateOrder<wq::TC_ResumeSchedd>>::run;
        case wq::TC_FlushSchedd:
            return &CommandDriver<StateOrder<wq::TC_FlushSchedd>>::run;
        case wq::TC_SuspendStartd:
            return &CommandDriver<StateOrder<wq::TC_SuspendStartd>>::run;
        case wq::TC_VerifyStartdCmd:
            return &CommandDriver<VerifyActiveInboundTransaction>::run;
        case wq::TC_SendContextCmd:
            return &CommandDriver<RequestUpdateInboundTransaction>::run;
        case wq::TC_StepLimitCmd:
            return &CommandDriver<StepLimitCommand>::run;
        case wq::TC_CMnotify:
            return &CommandDriver<CMnotifyCommand>::run;
        case wq::TC_DrainClass:
            return &CommandDriver<ParmsOrder<wq::TC_DrainClass>>::run;
        case wq::TC_ResumeClass:
            return &CommandDriver<ParmsOrder<wq::TC_ResumeClass>>::run;
        case wq::TC_AcctEventStartd:
            return &CommandDriver<ParmsOrder<wq::TC_AcctEventStartd>>::run;
        case wq::TC_QueryJobs:
            return &CommandDriver<QueryJobInboundTransaction>::run;
        case wq::TC_QueryRxgStatCmd:
            return &CommandDriver<RxgStatCommand>::run;
        default:
            return nullptr;
    }
}

}  // namespace startd
