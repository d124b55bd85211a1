#include "traffic/Resync.h"

#include <vector>

#include "config/ConfigSnapshot.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "core/ScheddRecords.h"
#include "core/ScheddStep.h"
#include "fwork/NetProcess.h"
#include "log/Debug.h"
#include "model/Element.h"
#include "net/TransactionCodes.h"
#include "records/Job.h"
#include "trans/BodiesCmOrders.h"
#include "trans/MachineQueue.h"
#include "xdr/WqStream.h"

namespace {

// The route flag of the job list: schedule daemon (2) to central manager
// (3), code 25.
constexpr unsigned kSendAllJobsRouteFlag = 0x23000019;

}  // namespace

// ---- the daemon's part -------------------------------------------------------------

MachineQueue* KxDaemon::centralManagerQueue(const String& host) {
    const String name = host.empty() ? activeCentralManager() : host;
    const int port = daemonPortOn(name, wq::Program::Negotiator);
    if (port <= 0) return nullptr;
    return MachineQueue::forTarget(name.c_str(), port, WQ_STREAM_SOCKET);
}

void KxDaemon::holdCentralManagerQueue(bool hold) {
    MachineQueue* q = centralManagerQueue();
    if (!q) {
        dprintfx(D_ALWAYS, "%s: No queue to the central manager to %s.\n", myName(), hold ? "hold" : "release");
        return;
    }
    if (hold) {
        q->block();
        dprintfx(D_SCHEDD, "The queue to the central manager %s is held until it has all jobs.\n",
                 activeCentralManager().c_str());
    } else {
        // Counted before the queue runs again: its thread may send at once.
        const int waiting = q->queued();
        q->unblock();
        dprintfx(D_SCHEDD, "The queue to the central manager %s sends again (%d waiting).\n",
                 activeCentralManager().c_str(), waiting);
    }
    q->rel_ref(nullptr);
}

void KxDaemon::releaseFormerCentralManagerQueue(const String& former) {
    if (former.empty()) return;
    MachineQueue* q = centralManagerQueue(former);
    if (!q) return;
    if (q->blocked()) {
        // Its 118 will never come from there: what waits goes to it when it
        // answers again, as it would have without the resynchronisation.
        q->unblock();
        dprintfx(D_ALWAYS,
                 "The queue to the former central manager %s is released: its resynchronisation ended "
                 "unfinished.\n",
                 former.c_str());
    }
    q->rel_ref(nullptr);
}

int KxDaemon::sendAllJobs(WqStream& s) {
    s.encode();
    // The references are collected under the tree lock; the jobs are
    // written without it, each under its own lock.
    std::vector<ScheddJob*> held;
    schedd_write_lock(globalScheddTreeLock, "KxDaemon::sendAllJobs", "globalScheddTreeLock");
    BTreePath& tree = trees().ScheddJobTreePath;
    BT_Path::Stack path(0, 5);
    for (void* e = tree.locate_first(path); e; e = tree.locate_next(path)) {
        auto* sj = static_cast<ScheddJob*>(e);
        sj->get_ref("KxDaemon::sendAllJobs");
        held.push_back(sj);
    }
    schedd_unlock(globalScheddTreeLock, "KxDaemon::sendAllJobs", "globalScheddTreeLock");
    // A record per job, written under the job's lock; then the end marker.
    const unsigned old = s.route_flag();
    s.set_route_flag(kSendAllJobsRouteFlag);
    int written = 0;
    for (ScheddJob* sj : held) {
        if (!sj->job()) continue;
        wq::SendAllJobsAnswer item;
        item.item = sj->job();
        sj->lockShared("KxDaemon::sendAllJobs");
        const int ok = wq::encode_body(s, item);
        sj->unlock("KxDaemon::sendAllJobs");
        if (!ok) {
            dprintfx(D_ALWAYS, "SEND_ALL_JOBS: Cannot send job %s to the central manager.\n", sj->id().c_str());
            break;
        }
        ++written;
    }
    Element* end = Element::allocate_int(wq::SendAllJobsAnswer::kEndOfList);
    wq::SendAllJobsAnswer marker;
    marker.item = end;
    if (!wq::encode_body(s, marker)) dprintfx(D_ALWAYS, "SEND_ALL_JOBS: Cannot send the end of the job list.\n");
    end->deallocate();
    s.set_route_flag(old);
    for (ScheddJob* sj : held) rel_job_ref_logged(sj, "KxDaemon::sendAllJobs");
    return written;
}

void KxDaemon::endPurgedStep(ScheddStep* ss) {
    Step* s = ss->getStep();
    if (!s) return;
    const int st = s->state();
    // The central manager has the end, and the purge program mailed the
    // owner: the removal reports and mails nothing.
    ss->setStepFlag(ScheddStep::STEP_NO_CM_REPORT);
    ss->setStepFlag(ScheddStep::STEP_PURGED);
    if (st == Step::COMPLETED || st == Step::REMOVED || st == Step::NOT_RUN || st == Step::CANCELED) {
        dprintfx(D_SCHEDD, "JOB_PURGED: Step %s has ended already as %s.\n", s->id().c_str(), s->stateName());
        return;
    }
    dprintfx(D_ALWAYS, "JOB_PURGED: Step %s (%s) was purged while this schedd was away; it is removed.\n",
             s->id().c_str(), s->stateName());
    doJobRemoveCommand(ss);
}

// ---- the transactions ------------------------------------------------------------------

void SendAllJobsInboundTransaction::log_trans_start() {
    // Before anything else: a report queued from now on waits for the end
    // of the resynchronisation.
    if (KxDaemon* d = KxDaemon::theKxDaemon) d->holdCentralManagerQueue(true);
    InboundTransAction::log_trans_start();
}

void SendAllJobsInboundTransaction::do_command() {
    KxDaemon* d = KxDaemon::theKxDaemon;
    WqStream* s = stream();
    dprintfx(D_SCHEDD, "SEND_ALL_JOBS: Starting.\n");
    if (!d || !s) {
        status_ = 0;
        return;
    }
    s->skiprecord();
    const int sent = d->sendAllJobs(*s);
    dprintfx(D_SCHEDD, "SEND_ALL_JOBS: Completed, sent %d jobs.\n", sent);
    status_ = 1;
}

void EnableNegotiatorQueueInboundTransaction::do_command() {
    KxDaemon* d = KxDaemon::theKxDaemon;
    WqStream* s = stream();
    if (s) s->skiprecord();
    status_ = s && KxDaemon::send_ack(*s, 1) > 0 ? 1 : 0;
    if (status_ <= 0)
        dprintfx(D_ALWAYS, "%s: Failed to send acknowledgement to %s.\n", __PRETTY_FUNCTION__,
                 machine() ? machine()->name().c_str() : "(unknown)");
    // The queue sends again whether or not the answer got through.
    if (d) d->holdCentralManagerQueue(false);
}
