// DaemonInfo (82): the dumps of the preemption tracker and of the job-start
// preemption collection, taken under "Update Queues" (write) and the
// collection's lock (read) so that no cycle or report changes the trees,
// counters or collection while they are written.
#include "requests/DaemonInfo.h"

#include "core/cm.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"
#include "scheduler/JobStartPreempt.h"
#include "scheduler/PreemptTracker.h"
#include "thread/LockTrace.h"
#include "trans/BodiesQuery.h"
#include "xdr/WqStream.h"

DaemonInfoInboundTransaction::~DaemonInfoInboundTransaction() {
    if (parms_) parms_->rel_ref("DaemonInfo");
}

void DaemonInfoInboundTransaction::do_command() {
    const char* fn = "DaemonInfoInboundTransaction::do_command";
    wq::QueryRequestBody body(wq::TC_DaemonInfo);
    status_ = wq::decode_body(*stream_, body);
    if (status_) {
        parms_ = dynamic_cast<QueryParms*>(body.parms);
        if (parms_) parms_->get_ref("DaemonInfo");
    }
    wq::free_body(body);
    if (!parms_) {
        status_ = 0;
        dprintfx(D_ALWAYS, "DAEMON_INFO: Cannot receive command parameters.\n");
        return;
    }
    if (!(parms_->flags & QueryParms::QUERY_PERF)) {
        dprintfx(D_ALWAYS, "DAEMON_INFO: Request for unknown data type.\n");
        return;
    }
    dprintfx(D_ALWAYS, "DAEMON_INFO: Got request for daemon info.\n");
    cm* d = cm::thecm;
    if (!d) return;
    TracedLock::write(d->update_queues, fn, "Update Queues");
    JobStartPreemptCollection* c = JobStartPreemptCollection::instance();
    c->readLock(fn);
    PreemptResourcesTracker::printAnalysis();
    c->print();
    PreemptResourcesTracker::printGlobalStepPath();
    PreemptResourcesTracker::printInventory();
    c->unlock(fn);
    TracedLock::release(d->update_queues, fn, "Update Queues");
}
