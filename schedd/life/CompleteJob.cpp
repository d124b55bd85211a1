// Completion of an interactive job on request (CompleteJob.h). The same
// completion runs when the job's heartbeat finds its submitter gone.
#include "life/CompleteJob.h"

#include "core/CentralManagerTransactions.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "core/ScheddStep.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Step.h"
#include "thread/IntervalTimer.h"
#include "traffic/StartdOrders.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesStepData.h"
#include "xdr/WqStream.h"

namespace {

// The label under which completeJobCommand takes and returns its references and step locks.
const char* const kWho = "int KxDaemon::completeJobCommand(String&, long)";

}  // namespace

// Answers every request it could read from with send_ack, whether or not the fields decoded:
// result starts at -1 and changes only if completeJobCommand runs. Without a stream or a daemon it
// returns with no answer at all.
void CompleteJobInboundTransaction::do_command() {
    WqStream* s = stream();
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (!s || !d) return;
    // Stands until the answer has been sent; send_ack's own result then replaces it.
    status_ = 1;
    wq::JobTimeBody request(wq::TC_CompleteJob);
    const char* failed = nullptr;
    int result = -1;
    if (!wq::decode_body(*s, request, &failed)) {
        // decode_body names the field it stopped at; one other than the job id is reported as the
        // submission time.
        if (failed && std::string_view(failed) == "job")
            dprintfx(D_ALWAYS, "CompleteJobCmd: Error receiving job id from API.\n");
        else
            dprintfx(D_ALWAYS, "CompleteJobCmd: Error receiving job submission time from API.\n");
    } else {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Received job id %s submission time %s from API.\n", request.job.c_str(),
                 dispatch_time_text(request.submit_time).c_str());
        // Only the job's owner or an administrator may end it.
        const PeerIdentity* who = s->peer_identity();
        ScheddJob* sj = d->findJob(request.job);
        Job* job = sj ? sj->job() : nullptr;
        Credential* owner = job ? job->credential() : nullptr;
        // The uid counts only on an authenticated connection. It is compared while the job's
        // reference is still held, because owner belongs to the job; after rel_ref the job pointer
        // is only tested for null.
        const bool own = who && who->authenticated && owner && owner->uid() == who->uid;
        if (sj) sj->rel_ref("virtual void CompleteJobInboundTransaction::do_command()");
        // A job that was not found passes this test, so that completeJobCommand logs it and
        // returns -1.
        if (job && !own && !d->requesterIsAdministrator(*this))
            dprintfx(D_ALWAYS, "CompleteJobCmd: uid %d may not complete job %s.\n",
                     who ? static_cast<int>(who->uid) : -1, request.job.c_str());
        else
            result = d->completeJobCommand(request.job, request.submit_time);
    }
    status_ = KxDaemon::send_ack(*s, result);
}

// Marks the job as completing, stops its heartbeat and sends each step still in play to its
// machines. Returning 0 means the orders were handed out, not that the steps have ended.
int KxDaemon::completeJobCommand(String& jobId, long submitted) {
    ScheddJob* sj = findJob(jobId);
    if (!sj) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot find ScheddJob for job %s.\n", jobId.c_str());
        return -1;
    }
    // Every return after findJob succeeded goes through here, or the job's reference would be
    // kept.
    auto done = [&](int rc) {
        sj->rel_ref(kWho);
        return rc;
    };
    if (sj->completing()) {
        dprintfx(D_SCHEDD, "CompleteJobCmd: Job %s is in the process of being completed.\n", jobId.c_str());
        return done(-1);
    }
    Job* job = sj->job();
    if (!job) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot locate job with id=%s.\n", jobId.c_str());
        return done(-1);
    }
    // A submission time of 0 matches any job of that id; another value must equal the queue time
    // exactly, so a reused id does not end the wrong job.
    if (submitted != 0 && job->queueTime() != submitted) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: found wrong job with id=%s submission time %s.\n", jobId.c_str(),
                 dispatch_time_text(static_cast<int>(job->queueTime())).c_str());
        return done(-1);
    }
    dprintfx(D_FULLDEBUG, "CompleteJobCmd: found job with id=%s submission time %s.\n", jobId.c_str(),
             dispatch_time_text(static_cast<int>(job->queueTime())).c_str());
    // The earlier completing() test only looks; this call claims the job. Of two requests that
    // both passed the test, the one refused here stops before touching the steps.
    if (!sj->setCompleting()) {
        dprintfx(D_SCHEDD, "CompleteJobCmd: Job %s is in the process of being completed.\n", jobId.c_str());
        return done(-1);
    }
    if (HeartbeatTimer* h = sj->heartbeat()) h->stop();
    int result = 0;
    for (int i = 0; i < job->stepCount(); ++i) {
        Step* st = job->step(i);
        ScheddStep* ss = st ? findStep(st, kWho) : nullptr;
        if (!ss) {
            dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot find ScheddStep for step %s.\n", st ? st->id().c_str() : "");
            result = -1;
            break;
        }
        ss->lockStep(kWho);
        const int state = st->state();
        // A step that ended, or is being removed, was counted already.
        if (state != Step::REMOVED && state != Step::REMOVE_PENDING && state != Step::COMPLETED &&
            state != Step::NOT_RUN) {
            // The state changes before any order is queued, and under the step lock, so a second
            // pass sees the step as pending.
            requeueStep(ss, Step::COMPLETE_PENDING);
            const int machines = ss->machineCount();
            dprintfx(D_ALWAYS, "CompleteJobCmd: Sending step %s to %d machines.\n", st->id().c_str(), machines);
            // With no machine to send an order to, the loop below does nothing, so the step moves
            // on to REMOVED here.
            if (machines == 0) requeueStep(ss, Step::REMOVED);
            for (int m = 0; m < machines; ++m) {
                WqMachine* target = ss->machineAt(m);
                if (!target || !queueStartd(new CompleteJobOutboundTransaction(ss, m), target))
                    dprintfx(D_ALWAYS, "CompleteJobCmd: Unable to queue CompleteJobCmd to %s.\n",
                             target ? target->name().c_str() : "");
                else
                    dprintfx(D_SCHEDD, "CompleteJobCmd: Sending CompleteJobCmd to %s.\n", target->name().c_str());
            }
        }
        // Unlocked before the reference goes back, since the step may not outlive its last
        // reference.
        ss->unlockStep(kWho);
        ss->rel_stepRef(kWho);
    }
    return done(result);
}
