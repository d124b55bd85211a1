// The start order of a step: from the central manager, and on to the start
// daemons of the step's machines (JobStartTransactions.h).
//
// The order from the central manager is checked against what this daemon
// knows before anything of it is used: the step must be one of its own and
// Idle, the daemon neither drained nor flushed, and every assigned machine
// a configured one. Only the machine assignment and the dispatch time are
// taken from the order; the rest of the step stays this daemon's own. The
// acknowledgement goes out before any start order is queued, all under the
// step's lock. A step on hold here is not started.
#include "traffic/JobStartTransactions.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "config/ConfigSnapshot.h"
#include "core/CentralManagerTransactions.h"
#include "core/KxDaemon.h"
#include "core/ScheddStep.h"
#include "log/Debug.h"
#include "log/StepEvent.h"
#include "model/Element.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Node.h"
#include "records/Step.h"
#include "records/Task.h"
#include "store/JobQueue.h"
#include "traffic/StartPreparation.h"
#include "traffic/StartdOrders.h"
#include "trans/BodiesSchedd.h"
#include "trans/MachineQueue.h"
#include "xdr/WqStream.h"

namespace {

const char* const kStart = "void KxDaemon::jobStartCommand(WqStream&)";
const char* const kPending = "int KxDaemon::markStepPending(ScheddStep*, int)";

// A decoded element nobody holds.
void discard(Element* e) {
    if (!e) return;
    if (auto* c = dynamic_cast<Context*>(e)) {
        c->get_ref(kStart);
        c->rel_ref(kStart);
    } else {
        e->deallocate();
    }
}

}  // namespace

// ---- from the central manager -----------------------------------------------------

JobStartInboundTransaction::~JobStartInboundTransaction() = default;

void JobStartInboundTransaction::do_command() {
    KxDaemon* d = KxDaemon::theKxDaemon;
    status_ = d ? d->jobStartCommand(*stream()) : 0;
}

String KxDaemon::machineListProblem(Step* order, bool interactive) {
    std::shared_ptr<const ConfigSnapshot> cfg = theConfig();
    const bool noAllocate = order->hasFlag(NO_ALLOCATE);
    if (order->machineCount() == 0 && !noAllocate && !interactive) return String("it names no machine");
    // Start orders go to these machines: none may be outside the
    // configuration, whatever the job.
    UiLink* cursor = nullptr;
    for (WqMachine* m = order->machineList().next(cursor); m; m = order->machineList().next(cursor)) {
        if (!cfg || !cfg->find_stanza(m->name().c_str(), StanzaType::Machine))
            return String::format("machine %s is not a configured machine", m->name().c_str());
    }
    return String();
}

void KxDaemon::takeMachineAssignment(Step* own, Step* order) {
    own->machineList().destroy();
    UiLink* cursor = nullptr;
    for (WqMachine* m = order->machineList().next(cursor); m; m = order->machineList().next(cursor)) own->addMachine(m);
    // Each node's machines, with the instances on each: a start daemon is
    // sent only the nodes that run on it, and a starter needs its node.
    for (int i = 0; i < own->nodes().size(); ++i) own->nodes()[i]->machines().destroy();
    for (int i = 0; i < order->nodes().size() && i < own->nodes().size(); ++i) {
        Node* from = order->nodes()[i];
        Node* to = own->nodes()[i];
        UiLink* c = nullptr;
        for (WqMachine* m = from->machines().next(c); m; m = from->machines().next(c)) {
            // Only machines of the step's own list: the order's list was checked.
            WqMachine* mine = nullptr;
            UiLink* oc = nullptr;
            for (WqMachine* o = own->machineList().next(oc); o && !mine; o = own->machineList().next(oc))
                if (o->name() == m->name()) mine = o;
            if (!mine) continue;
            const NodeMachineUsage* u = MachineUsageList::attribute(c);
            for (int k = 0, n = u ? std::max(1, u->instances()) : 1; k < n; ++k) to->addMachine(mine);
        }
    }
    own->dispatchTime = order->dispatchTime;
    if (own->isParallel()) nameTaskInstances(own);
}

void KxDaemon::nameTaskInstances(Step* s) {
    ContextVector<Node>& nodes = s->nodes();
    for (int n = 0; n < nodes.size(); ++n)
        for (int t = 0; t < nodes[n]->tasks().size(); ++t) nodes[n]->tasks()[t]->instances().clear();
    // Node by node, machine by machine and node instance by node instance,
    // each task's instances, numbered across the step from 0.
    int id = 0;
    for (int n = 0; n < nodes.size(); ++n) {
        Node* node = nodes[n];
        UiLink* c = nullptr;
        for (WqMachine* m = node->machines().next(c); m; m = node->machines().next(c)) {
            const NodeMachineUsage* u = MachineUsageList::attribute(c);
            for (int k = 0, kn = u ? std::max(1, u->instances()) : 1; k < kn; ++k)
                for (int t = 0; t < node->tasks().size(); ++t) {
                    Task* task = node->tasks()[t];
                    if (task->isMaster()) continue;
                    for (int j = 0; j < task->numTasks(); ++j) task->addInstance(m->name(), id++);
                }
        }
    }
    // The master task runs where the step's first machine is: that start
    // daemon alone is sent it.
    UiLink* fc = nullptr;
    WqMachine* first = s->machineList().next(fc);
    for (int n = 0; n < nodes.size() && first; ++n)
        for (int t = 0; t < nodes[n]->tasks().size(); ++t)
            if (nodes[n]->tasks()[t]->isMaster()) {
                nodes[n]->tasks()[t]->addInstance(first->name(), -1);
                return;
            }
}

int KxDaemon::jobStartCommand(WqStream& s) {
    wq::JobStartBody order;
    const char* failed = nullptr;
    int decoded;
    {
        // The step's fields that a start order carries.
        StreamRoute stamp(s, kJobStartRouteFlag);
        decoded = wq::decode_body(s, order, &failed);
    }
    if (!decoded && std::strcmp(failed, "step") == 0) {
        dprintfx(D_ALWAYS, "JOB_START: Cannot receive step id from CM.\n");
        return 0;
    }
    dprintfx(D_ALWAYS, "JOB_START: Step id %s received from CM.\n", order.step.c_str());
    ScheddStep* ss = findStep(order.step, "jobStartCommand->findStep");
    if (ss) ss->lockStep("KxDaemon::jobStartCommand");
    Step* own = ss ? ss->getStep() : nullptr;
    const int result = 1;
    auto finish = [&](int rc) {
        if (ss) {
            ss->unlockStep("KxDaemon::jobStartCommand");
            ss->rel_stepRef(kStart);
        }
        return rc;
    };

    bool refused = false;
    if (!own) {
        dprintfx(D_ALWAYS, "JOB_START:  Step %s cannot be found in Schedd.\n", order.step.c_str());
        tellCMRemoved(order.step);
        refused = true;
    } else if (own->state() != Step::IDLE) {
        dprintfx(D_ALWAYS, "JOB_START:  CM sent start order for Step %s whose state is %s.\n", order.step.c_str(),
                 own->stateName());
        dprintfx(D_ALWAYS, "JOB_START:  ScheddReset is being sent to CM.\n");
        resetCM();
        refused = true;
    } else if (own->hasFlag(USER_HOLD) || own->hasFlag(SYSTEM_HOLD)) {
        // The hold this daemon holds stands: a release it could not store
        // was refused. The central manager hears of the hold again.
        dprintfx(D_ALWAYS, "JOB_START: Step %s is on hold here: the start order is refused.\n", order.step.c_str());
        if (own->hasFlag(USER_HOLD)) holdStep(ss, WqHoldParms::USER);
        if (own->hasFlag(SYSTEM_HOLD)) holdStep(ss, WqHoldParms::SYSTEM);
        refused = true;
    }

    if (!decoded) {
        dprintfx(D_ALWAYS, "JOB_START: Cannot receive step from CM.\n");
        return finish(0);
    }
    std::unique_ptr<Element, void (*)(Element*)> scratch(order.step_record, &discard);
    auto* assigned = static_cast<Step*>(order.step_record);
    if (refused) {
        send_ack(s, -1);
        return finish(result);
    }

    Job* job = own->job();
    const bool interactive = job && job->isInteractive();
    String problem = machineListProblem(assigned, interactive);
    if (problem.length()) {
        // Nothing of the order is used: the central manager places the step
        // again.
        dprintfx(D_ALWAYS, "JOB_START: Step %s machine list is corrupted: %s. The start order is refused.\n",
                 order.step.c_str(), problem.c_str());
        send_ack(s, -1);
        tellCM(ss, Step::REJECTED);
        return finish(result);
    }
    takeMachineAssignment(own, assigned);
    const int machines = own->machineCount();
    dprintfx(D_ALWAYS, "JOB_START: Step %s on (%d) servers:\n", order.step.c_str(), machines);
    dprintfx(D_ALWAYS, "JOB_START: Step %s was dispatched at %s.\n", order.step.c_str(),
             dispatch_time_text(own->dispatchTime).c_str());

    if (getDrainState() != 0) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s rejected. Schedd flushed or drained.\n", order.step.c_str());
        send_ack(s, -1);
        if (interactive) {
            dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", order.step.c_str(),
                     Step::stateName(own->prevState()), own->stateName(), Step::stateName(Step::NOT_RUN));
            own->setState(Step::NOT_RUN);
            tellAPI(ss);
        } else {
            tellCM(ss, Step::REJECTED);
        }
        return finish(result);
    }

    ss->createMachineList();
    schedd::prepare_step_start(*own, *assigned, machineSettings());
    int accepted = markStepPending(ss, machines);
    send_ack(s, accepted);
    if (accepted < 0) return finish(result);
    if (own->hasFlag(NO_ALLOCATE)) {
        dprintfx(D_SCHEDD, "JOB_START: Step %s starting remove for NO_ALLOCATE job.\n", order.step.c_str());
        if (interactive) tellISS(ss);
        return finish(result);
    }
    for (int i = 0; i < machines; ++i) {
        WqMachine* m = ss->machineAt(i);
        if (!m) {
            dprintfx(D_ALWAYS, "JOB_START: Step %s unable to queue job start to machine %d of its list.\n",
                     order.step.c_str(), i);
            continue;
        }
        ss->setMachineOrders(i, ScheddStep::ORDER_START_QUEUED);
        if (!queueStartd(new JobStartOutboundTransaction(ss, i), m)) {
            ss->clearMachineOrders(i, ScheddStep::ORDER_START_QUEUED);
            dprintfx(D_ALWAYS, "JOB_START: Step %s unable to queue job start to %s.\n", order.step.c_str(),
                     m->name().c_str());
        }
    }
    return finish(result);
}

int KxDaemon::markStepPending(ScheddStep* ss, int count) {
    Step* s = ss ? ss->getStep() : nullptr;
    if (!s) return -1;
    int state = s->state();
    if (state != Step::IDLE && state != Step::UNEXPANDED && state != Step::SUBMISSION_ERROR) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s not marked idle.\n", s->id().c_str());
        verifyJobStatus(ss);
        return -1;
    }
    // A step that ran before may start again only when it is restartable.
    if (ss->dispatchCount > 0 && (s->mode() == Step::NQS || !s->stepVars().restart())) {
        completeNonRestartableJob(ss, MAIL_NONRESTARTABLE);
        return -1;
    }
    if (s->hasFlag(NO_ALLOCATE)) return 1;
    for (int i = 0; i < count; ++i) {
        if (ss->enqueueStep(i, Status::START_ACCEPTED) == Status::START_ACCEPTED) {
            initDispatchUsage(ss, i);
            continue;
        }
        WqMachine* m = ss->machineAt(i);
        dprintfx(D_ALWAYS, "JOB_START: Step %s unknown hostname \"%s\". Rejecting job.\n", s->id().c_str(),
                 m ? m->name().c_str() : "");
        for (int j = 0; j < i; ++j) ss->requeueStep(j, Status::NO_STATUS);
        tellCM(ss, Step::REJECTED);
        return -1;
    }
    requeueStep(ss, Step::PENDING);
    if (JobQueue* q = jobQueueStore()) {
        if (q->update(*s) < 0) {
            // A start the store does not hold is not made: after a restart
            // nothing would know of the machines that run the step. The step
            // goes back to the state it had, and the central manager,
            // refused, places it again in a later cycle.
            const int err = errno;
            dprintfx(D_ALWAYS,
                     "%s: Cannot update step %s in JobQueue (errno = %d); the start order is refused and the step "
                     "keeps its state.\n",
                     kPending, s->id().c_str(), err);
            for (int j = 0; j < count; ++j) ss->requeueStep(j, Status::NO_STATUS);
            requeueStep(ss, state);
            return -1;
        }
    }
    return 1;
}

int KxDaemon::queueStartd(OutboundTransAction* t, WqMachine* m) {
    if (startdQueueOverride) return startdQueueOverride(t, m);
    // Each step's orders keep their order; different steps' pass each other.
    return queueToDaemon(t, m, wq::Program::Startd, nullptr, 0, MachineQueue::kStepLanes);
}

// ---- to a start daemon ---------------------------------------------------------------

JobStartOutboundTransaction::JobStartOutboundTransaction(ScheddStep* s, int index)
    : OutboundStepTransAction(wq::TC_JobStart, WQ_STREAM_SOCKET, s, REQUEUE_UNBOUNDED), index_(index) {
    setSendingKind(2);
    setReceivingKind(4);
    retryLimit = kRetryLimit;
    if (step) {
        stepId_ = step->getStepId();
        if (WqMachine* m = step->machineAt(index)) machine_ = m->name();
    }
}

JobStartOutboundTransaction::~JobStartOutboundTransaction() = default;

void JobStartOutboundTransaction::do_command() {
    static const char* const who = "virtual void JobStartOutboundTransaction::do_command()";
    WqStream* s = stream();
    Step* st = step ? step->getStep() : nullptr;
    Job* job = st ? st->job() : nullptr;
    if (!s || !job) {
        setStatus(0);
        return;
    }
    wq::StartdJobStartBody body;
    body.job = job;
    int routed;
    {
        // Nobody changes the step while it is written; the record's end
        // (and the wait for the socket it may bring) comes after the lock.
        step->readLockStep(who);
        dprintfx(D_SCHEDD, "JOB_START: Sending step %s (dispatched at %s) to Startd on %s.\n", stepId_.c_str(),
                 dispatch_time_text(st->dispatchTime).c_str(), machine_.c_str());
        StreamRoute stamp(*s, kRouteFlag, [this](Element* e) { return enableRoute(e); });
        routed = wq::encode_body(*s, body, nullptr, false);
        step->unlockStep(who);
    }
    body.job = nullptr;
    if (!routed) {
        dprintfx(D_SCHEDD, "JOB_START: Step %s cannot send job to Startd on %s.\n", stepId_.c_str(), machine_.c_str());
        setStatus(0);
        return;
    }
    if (!wq::end_body_record(*s)) {
        dprintfx(D_SCHEDD, "JOB_START: Step %s unable to send data to Startd.\n", stepId_.c_str());
        setStatus(0);
        return;
    }
    // The order has reached the start daemon: it is no longer queued there.
    wq::log_step_event(wq::StepEvent::StartSent, stepId_.c_str(), ("machine=" + machine_).c_str());
    step->lockStep(who);
    step->clearMachineOrders(index_, ScheddStep::ORDER_START_QUEUED);
    step->unlockStep(who);
    wq::AckBody ack(0);
    if (!wq::decode_body(*s, ack) || !s->skiprecord()) {
        dprintfx(D_SCHEDD, "JOB_START: Step %s cannot receive ack from Startd on %s.\n", stepId_.c_str(),
                 machine_.c_str());
        setStatus(0);
        return;
    }
    dprintfx(D_FULLDEBUG, "JOB_START: Start daemon on %s answered %d for step %s.\n", machine_.c_str(), ack.value,
             stepId_.c_str());
    if (ack.value == -1) {
        String reason = String::format("Step %s was already dispatched on %s.", stepId_.c_str(), machine_.c_str());
        dprintfx(D_ALWAYS, "JOB_START: %s.\n", reason.c_str());
        rejectOnMachine(reason);
    } else if (ack.value == 0) {
        String reason =
            String::format("Startd on %s is unable to start job step %s.", machine_.c_str(), stepId_.c_str());
        dprintfx(D_SCHEDD, "JOB_START: %s.\n", reason.c_str());
        rejectOnMachine(reason);
    }
    // Otherwise the start daemon took the step; its progress comes as its
    // status reports.
}

int JobStartOutboundTransaction::enableRoute(Element* e) {
    StartdJobCut cut;
    cut.stepId = stepId_;
    cut.machine = machine_;
    cut.first = index_ == 0;
    cut.label = "JOB_START";
    cut.stepLine = "%s: Sending step %s to Startd %s.\n";
    return cut_job_for_startd(e, cut);
}

void JobStartOutboundTransaction::cancel_requeue() {
    dprintfx(D_ALWAYS, "JOB_START: Rejecting step %s.\n", stepId_.c_str());
    if (KxDaemon* d = KxDaemon::theKxDaemon) d->purgeReject(step, index_);
}

int JobStartOutboundTransaction::reInit(int) {
    if (++retryCount <= retryLimit) return REINIT_RESEND;
    String reason = String::format("Step %s failed to send job to Startd on %s %d times.", stepId_.c_str(),
                                   machine_.c_str(), retryCount);
    dprintfx(D_ALWAYS, "JOB_START: %s\n", reason.c_str());
    rejectOnMachine(reason);
    return REINIT_GIVE_UP;
}

void JobStartOutboundTransaction::rejectOnMachine(const String& reason) {
    dprintfx(D_ALWAYS, "JOB_START: Rejecting step %s.\n", stepId_.c_str());
    if (KxDaemon* d = KxDaemon::theKxDaemon) d->forceReject(step, step ? step->machineAt(index_) : nullptr, reason);
}
