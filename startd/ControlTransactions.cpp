// The start daemon's control orders. Each arrives as a record with no
// items (the header alone), from the sender its command-table row admits:
// the daemons of this machine (the master, the keyboard daemon) for 28 and
// 45 to 48, the central manager now in office for 50 and 80. None is
// answered. Each changes the starter table's flags or asks for a report,
// so that the next machine context tells the central manager the state
// that follows.
#include "ControlTransactions.h"

#include <errno.h>

#include <cstring>

#include "Startd.h"
#include "StartdMachine.h"
#include "StartdStep.h"
#include "StepStatus.h"
#include "fwork/BodiesSchedd.h"
#include "fwork/BodiesStarter.h"
#include "fwork/TransAction.h"
#include "thread/Clock.h"
#include "util/Debug.h"
#include "util/Machine.h"
#include "util/TransactionCodes.h"
#include "util/WqStream.h"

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
            dprintfx(D_FULLDEBUG, "Already drained. DRAIN command ignored.\n");
        } else {
            t.clearFlag(o.clear);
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
            if (Code == wq::TC_DrainSchedd || Code == wq::TC_FlushSchedd) t.cleanPrestarters();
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
        wq::AckBody ack(step ? 1 : 0);
        if (!wq::encode_body(*s, ack)) {
            dprintfx(D_ALWAYS, "StepLimit: Can't send ack. errno = %d\n", errno);
            if (step) StarterTable::release(step);
            return;
        }
        status_ = 1;
        if (!step) return;
        // The starter is told; the hard limit also ends the step.
        const WqLimit& wall = step->stepVars().wallClockLimit;
        step->change_state(StartdStep::TASKS_ENDED);
        startd::send_job_limit(step, hard ? wq::JobLimitBody::kWallClockHard : wq::JobLimitBody::kWallClockSoft,
                               WqLimit::WALL_CLOCK, wall.hard(), wall.soft());
        const String id = step->id();
        StarterTable::release(step);
        if (hard) table.terminate_job(1, id);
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
        default:
            return nullptr;
    }
}

}  // namespace startd
