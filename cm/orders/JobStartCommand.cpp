// The start order to a step's schedule daemon and what its answer does.
#include "orders/JobStartCommand.h"

#include "gang/GangScheduler.h"

#include "config/ConfigSnapshot.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "state/ClassRec.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "trans/BodiesSchedd.h"
#include "trans/MachineQueue.h"
#include "xdr/WqStream.h"

namespace {

const char* const kRef = "JobStartCommand";

// Back to Idle under the locks every report takes, in their order.
void give_up(cmStep* s, const char* fn, const char* why) {
    TracedLock::write(cm::thecm->update_queues, fn, "Update Queues");
    Step::writeLock(s, fn, __LINE__);
    cm::thecm->return_to_idle(s, why);
    Step::unlock(s, fn, __LINE__);
    TracedLock::release(cm::thecm->update_queues, fn, "Update Queues");
}

}  // namespace

JobStartCommand::JobStartCommand(cmStep* s) : OutboundTransAction(wq::TC_JobStart, WQ_STREAM_SOCKET), step_(s) {
    step_->get_ref(kRef);
    stepId_ = step_->id();
    setSendingKind(3);
    setReceivingKind(2);
}

JobStartCommand::~JobStartCommand() {
    step_->rel_ref(kRef);
}

void JobStartCommand::do_command() {
    const char* fn = "JobStartCommand::do_command";
    WqStream* st = stream();
    const String target = getQueueMachineName();
    wq::JobStartBody body;
    // The step cannot change between its identifier and its data; the
    // record is ended (sent) once the lock is given back.
    Step::writeLock(step_, fn, __LINE__);
    body.step = step_->id();
    body.step_record = step_;
    dprintfx(D_FULLDEBUG, "Sent JOB_START (%d) for %s\n", wq::TC_JobStart, body.step.c_str());
    bool sent = st && wq::encode_body(*st, body, nullptr, false);
    Step::unlock(step_, fn, __LINE__);
    sent = sent && wq::end_body_record(*st);
    if (!sent) {
        dprintfx(D_ALWAYS, "Cannot send JOB_START command to schedd on %s\n", target.c_str());
        setStatus(0);
        return;
    }
    wq::AckBody ack(-1);
    if (!wq::decode_body(*st, ack)) {
        dprintfx(D_ALWAYS, "Error receiving JOB_START ack from %s\n", target.c_str());
        setStatus(0);
        return;
    }
    dprintfx(D_FULLDEBUG, "Received ack=%d from JOB_START for %s\n", ack.value, body.step.c_str());
    setStatus(1);
    if (ack.value != 1) {
        give_up(step_, fn, "was refused by the schedule daemon");
        return;
    }
    Step::writeLock(step_, fn, __LINE__);
    // Pending and Starting steps lie in the same queues: no requeue.
    if (step_->state() == Step::PENDING) step_->change_state(Step::STARTING);
    Step::unlock(step_, fn, __LINE__);
}

int JobStartCommand::reInit(int failures) {
    const char* fn = "JobStartCommand::reInit";
    cmMachine* m = step_->schedd_machine;
    dprintfx(D_LOCKING, " LOCK: Requested shared lock for cm_machine for machine %s in JobStartCommand::reInit\n",
             m->name().c_str());
    m->machine_lock().pr();
    dprintfx(D_LOCKING, " LOCK: Acquired shared lock for cm_machine for machine %s in JobStartCommand::reInit\n",
             m->name().c_str());
    const bool up = m->has(MACH_SCHEDD_UP);
    m->machine_lock().v();
    dprintfx(D_LOCKING, " LOCK: Released shared lock for cm_machine for machine %s in JobStartCommand::reInit\n",
             m->name().c_str());
    if (up && failures < kRetryLimit) {
        dprintfx(D_ALWAYS, "JOB_START: Job %s retrying on %s.\n", step_->id().c_str(), m->name().c_str());
        return REINIT_RESEND;
    }
    if (up)
        dprintfx(
            D_ALWAYS,
            "JOB_START: Job %s could not be sent to schedd on %s in %d attempts.  Job Start will not be retried.\n",
            step_->id().c_str(), m->name().c_str(), failures);
    else
        dprintfx(D_ALWAYS,
                 "JOB_START: Job %s Cannot contact schedd on %s because schedd is down.  Job Start will not be "
                 "retried.\n",
                 step_->id().c_str(), m->name().c_str());
    give_up(step_, fn, "could not be delivered");
    return REINIT_GIVE_UP;
}

bool cm::queue_job_start(cmStep* s) {
    // The gang scheduler holds a start back until its victims are gone.
    if (Gang* g = running_gang()) return g->queue_start(s);
    cmMachine* m = s->schedd_machine;
    const int port = m ? daemonPortOn(m->name(), wq::Program::Schedd) : 0;
    if (port <= 0) {
        dprintfx(D_ALWAYS, "No schedd to send JobStart for step %s to.\n", s->id().c_str());
        return false;
    }
    // Several orders in flight: the daemon's commits of different steps
    // share their flushes instead of each waiting for the last one's answer.
    MachineQueue::sendTo(m->name().c_str(), port, WQ_STREAM_SOCKET, new JobStartCommand(s), m,
                         MachineQueue::kStepLanes);
    return true;
}

void cm::return_to_idle(cmStep* s, const char* why) {
    if (s->state() != Step::PENDING) {
        dprintfx(D_ALWAYS, "Step not pending when JobStart command aborted.\n");
        return;
    }
    dprintfx(D_ALWAYS, "JobStart for step %s %s; the step is Idle again.\n", s->id().c_str(), why);
    // The user and group queues take it again as a new idle step, with
    // their limits. Filed Idle, it leaves the wall-clock queues.
    move_step(
        s, Step::IDLE,
        [s] {
            if (!s->user_class_rec || !s->user_class_rec->class_queue.remove(s))
                WQEXCEPT("Step %s not in user class queue.", s->id().c_str());
            if (!s->group_class_rec || !s->group_class_rec->class_queue.remove(s))
                WQEXCEPT("Step %s not in group class queue.", s->id().c_str());
        },
        [this, s] { add_to_user(s); });
    s->dispatched(0);
    dprintfx(D_NEGOTIATE, "JobStartCommand::reInit requests NEGOTIATOR CYCLE\n");
    negotiation_requested = 1;
}
