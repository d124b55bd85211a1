// What the timer queues ask of the daemon object: the entry points the
// assignment and the schedulers use, the cycle request, and the orders the
// queues and the monitoring send to the daemons of a machine.
//
// StepLimitCmd (90) to the start daemon of a step's first run machine
// carries the step identifier and the limit kind; its answer is not read.
#include "config/ConfigSnapshot.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "scheduler/Scheduler.h"
#include "state/ClassRec.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "trans/BodiesCmMonitor.h"
#include "trans/BodiesSchedd.h"
#include "trans/MachineQueue.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

Context* ctx(cmStep* s) {
    return static_cast<Context*>(static_cast<Step*>(s));
}

class StepLimitOutboundTransaction : public OutboundTransAction {
public:
    StepLimitOutboundTransaction(int kind, const String& step)
        : OutboundTransAction(wq::TC_StepLimitCmd, WQ_STREAM_SOCKET) {
        body_.limit_type = kind;
        body_.step = step;
        setSendingKind(3);
    }
    void do_command() override {
        WqStream* s = stream();
        const bool ok = s && wq::encode_body(*s, body_);
        if (!ok)
            dprintfx(D_ALWAYS, "Cannot send the wall clock limit of step %s to startd on %s\n", body_.step.c_str(),
                     getQueueMachineName().c_str());
        setStatus(ok ? 1 : 0);
    }

private:
    wq::StepLimitBody body_;
};

}  // namespace

int cm::enqueue_assigned(cmStep* s) {
    return assigned_queue.enqueue(ctx(s));
}

int cm::dequeue_assigned(cmStep* s) {
    return assigned_queue.dequeue(ctx(s));
}

void cm::manage_wallclockqueue(cmStep* s) {
    if (scheduler)
        scheduler->manage_wallclockqueue(s);
    else
        follow_wallclock(s);
}

// The gang and external schedulers time their steps themselves
// (manage_wallclockqueue above).
bool cm::wallclock_by_queues() const {
    return !scheduler || (scheduler->type() != Scheduler::GANG && scheduler->type() != Scheduler::API);
}

void cm::dequeue_wallclock(cmStep* s) {
    wallclockhardqueue.dequeue(ctx(s));
    wallclocksoftqueue.dequeue(ctx(s));
}

void cm::request_negotiation(const char* message) {
    dprintfx(D_NEGOTIATE, "%s", message);
    // With interval 0 cycles run only on direct requests.
    if (settings().Max_CM_cycle_delay > 0) post_negotiation_event();
}

void cm::release_step_counts(cmStep* s) {
    s->decrement_count();
}

bool cm::queue_to_daemon(cmMachine* m, wq::Program program, OutboundTransAction* t, const char* what) {
    return queueToDaemon(t, m, program, what) != 0;
}

void cm::send_step_limit(cmStep* s, int kind) {
    queue_to_daemon(s->first_run_machine, wq::Program::Startd, new StepLimitOutboundTransaction(kind, s->id()),
                    "StepLimitOutboundTransaction");
}
