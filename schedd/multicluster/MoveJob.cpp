// MoveJob (143) at the schedule daemon that holds the job (MoveJob.h).
#include "multicluster/MoveJob.h"

#include <vector>

#include "cluster/MultiCluster.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "core/ScheddStep.h"
#include "log/Debug.h"
#include "multicluster/Multicluster.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Step.h"
#include "store/JobQueue.h"
#include "trans/BodiesMoveJob.h"
#include "trans/BodiesSchedd.h"
#include "trans/ReturnData.h"
#include "xdr/WqStream.h"

namespace {

// Carries out one move order in stages: receive and acknowledge, check the job and target, mark
// and store the steps, store the job record, then send the job or forward it to an outbound
// daemon. The stages share one Failure, and each runs only while its code is 0, so the first
// failure skips the rest. There is no early return once the job is found: the closing part reports
// the failure, undoes the move's marks and releases the job reference.
const char* const kWho = "virtual void MoveJobInboundTransaction::do_command()";
const char* const kCommand = "wqmovejob";

// Code 0 means that nothing has failed yet; a code is always set together with the text that goes
// to the log and to the waiting command.
struct Failure {
    int code = 0;
    String text;
};

}  // namespace

MoveJobInboundTransaction::~MoveJobInboundTransaction() = default;

void MoveJobInboundTransaction::do_command() {
    WqStream& s = *stream();
    KxDaemon* d = KxDaemon::theKxDaemon;
    setStatus(1);
    wq::MoveJobBody body;
    wq::BodyFree freeBody(body);
    s.decode();
    // `parms` points into `body`, so it can be used only while `body` lives; the strings needed
    // later are copied from it below.
    WqMoveJobParms* parms = wq::decode_body(s, body) ? dynamic_cast<WqMoveJobParms*>(body.parms) : nullptr;
    if (!parms || !d) {
        dprintfx(D_ALWAYS, "MoveJob: Cannot receive command parameters.\n");
        return;
    }
    // The acknowledgement only says that the order arrived. If it cannot be sent the move is not
    // begun, and nothing has been marked that would need undoing.
    if (!KxDaemon::send_ack(s, -1)) {
        dprintfx(D_ALWAYS, "MoveJob: Error sending ack to central manager.\n");
        setStatus(0);
        return;
    }
    const char* program = d->myName();
    const String jobId = parms->jobId;
    const String target = parms->targetCluster;
    // The cluster the command was given in is this one: the central
    // manager of this cluster sent the order.
    const String here = mc::local_cluster();
    Failure failure;
    bool otherMove = false;
    String why;

    String id = jobId;
    // The job found here is held by a reference until rel_job_ref_logged at the end, so code added
    // in between must not return early.
    ScheddJob* sj = id.empty() ? nullptr : d->findJob(id);
    KxJob* job = sj ? sj->job() : nullptr;
    if (!job) {
        failure.code = -33;
        dprintfToBuf(failure.text, D_NLS | D_NOHEADER, 55, 1, "%s: Cannot move job %s because the job was not found.\n",
                     program, jobId.c_str());
    } else if (target.empty() || target == here || mc::inbound_gateways(target, why).empty()) {
        // Nothing is marked for a target no step could ever reach.
        failure.code = -4;
        dprintfToBuf(failure.text, D_NLS | D_NOHEADER, 55, 118,
                     "%s: 7831-256 An outbound schedd for cluster %s is not configured.\n", program, target.c_str());
    } else if (job->isInteractive()) {
        failure.code = -32;
        dprintfToBuf(failure.text, D_NLS | D_NOHEADER, 55, 5,
                     "%s: 7831-385 Cannot move job %s because it is an interactive job.\n", program, jobId.c_str());
    }
    // Marks step by step and stops at the first one that refuses. With steps 0 and 1 Idle and step
    // 2 running, 0 and 1 are already marked and stored when the code becomes -32; the closing part
    // has to take that back.
    for (int i = 0; job && failure.code == 0 && i < job->stepCount(); ++i) {
        Step* st = job->step(i);
        ScheddStep* ss = st ? d->findStep(st->id(), kWho) : nullptr;
        if (!ss) continue;
        // The state test and the marking happen under one lock, so the step cannot leave Idle
        // between them as far as other users of this lock go.
        ss->lockStep(kWho);
        if (st->state() != Step::IDLE) {
            failure.code = -32;
            dprintfToBuf(failure.text, D_NLS | D_NOHEADER, 55, 2,
                         "%s: 7831-383 Cannot move job %s because step %s is not in an idle state. Current state is "
                         "%s\n",
                         program, jobId.c_str(), st->id().c_str(), st->stateName());
        } else if (st->hasFlag(MOVE_JOB_HOLD)) {
            // Marked here already: the marks are another move's.
            failure.code = -32;
            otherMove = true;
            dprintfToBuf(failure.text, D_NLS | D_NOHEADER, 55, 7,
                         "%s: 7831-388 Cannot move job %s because the job is already in the process of being "
                         "moved.\n",
                         program, jobId.c_str());
        } else {
            // Saved before the flag is set, so the value is the step's state without the move;
            // restoreMovedFlags puts it back.
            st->stepVars().flagsBeforeMove = static_cast<int>(st->flags());
            st->setFlag(MOVE_JOB_HOLD);
            // A job that already has cluster info keeps its submitting cluster, which is where its
            // owner's files and mail belong.
            if (!job->hasClusterInfo()) {
                job->submittingCluster = here;
                job->scheddHistory.insert(job->scheddHost());
            }
            // These lines run once for each step, so the list is cleared first; otherwise a job of
            // three steps would name the target three times.
            job->clusterList.clear();
            job->clusterList.insert(target);
            // endMove later compares the answering cluster with this name and ignores an answer
            // from any other.
            job->destinationCluster = target;
            job->sendingCluster = here;
            job->sourceCluster = here;
            // Together with a step's MOVE_JOB_HOLD this makes endMove accept an answer about the
            // job. It must be set before the job is sent, since the answer may follow soon.
            job->jobMoved = 1;
            if (d->storeStep(ss, kWho) < 0) {
                failure.code = -34;
                dprintfToBuf(failure.text, D_NLS | D_NOHEADER, 55, 3,
                             "%s: Cannot move job %s because update of job queue on %s failed.\n", program,
                             jobId.c_str(), d->scheddHostName().c_str());
            }
        }
        // Unlock before the reference is given up: without the reference the step may no longer be
        // there to unlock.
        ss->unlockStep(kWho);
        ss->rel_stepRef(kWho);
    }
    // The cluster fields belong to the job and not to its steps, so the job record is written as
    // well, and before the job leaves this daemon.
    if (job && failure.code == 0) {
        JobQueue* q = d->jobQueueStore();
        if (!q || q->updateRecord(*job) < 0) {
            failure.code = -34;
            dprintfToBuf(failure.text, D_NLS | D_NOHEADER, 55, 3,
                         "%s: Cannot move job %s because update of job queue on %s failed.\n", program, jobId.c_str(),
                         d->scheddHostName().c_str());
        }
    }
    if (job && failure.code == 0) {
        if (mc::i_am_outbound()) {
            dprintfx(D_ALWAYS, "(VEVEZO) MoveJob: Job %s is being moved to cluster %s.\n", jobId.c_str(),
                     target.c_str());
            const int rc = d->sendRemoteJob(sj, kCommand, why);
            if (rc != 0) {
                failure.code = rc;
                failure.text = String::format("%s: Job %s cannot be moved to cluster %s: %s.\n", kCommand,
                                              jobId.c_str(), target.c_str(), why.c_str());
            }
        } else {
            // This daemon sends to no other cluster: an outbound schedule
            // daemon of this cluster for the target takes the job on.
            std::vector<String> relays;
            // Asked before forwarding, so that a missing relay gives the waiting command a plain
            // reason.
            if (wq::mc::local_outbound_schedds(target, relays) != 0 || relays.empty()) {
                failure.code = -4;
                dprintfToBuf(failure.text, D_NLS | D_NOHEADER, 1, 118,
                             "%s: 7831-256 An outbound schedd for cluster %s is not configured.\n", program,
                             target.c_str());
            } else {
                // The job's own credential becomes the submitting one only where none is set; a
                // job that came through other clusters keeps its first submitter.
                if (!job->submittingCredential()) job->setSubmittingCredential(job->credential());
                const int rc = d->forwardRemoteJob(sj, target, kCommand, why);
                if (rc != 0) {
                    failure.code = -4;
                    failure.text = String::format("%s: Job %s cannot be moved to cluster %s: %s.\n", kCommand,
                                                  jobId.c_str(), target.c_str(), why.c_str());
                } else {
                    dprintfx(D_ALWAYS, "(VEVEZO) MoveJob: Job %s is being moved to cluster %s through %s.\n",
                             jobId.c_str(), target.c_str(), relays.front().c_str());
                    // remoteParms is present only when a command waits for the outcome; without it
                    // the result is just logged.
                    if (parms->remoteParms) {
                        String text;
                        dprintfToBuf(text, D_NLS | D_NOHEADER, 2, 176, "Job %s assigned to local outbound Schedd %s.\n",
                                     jobId.c_str(), relays.front().c_str());
                        wq::send_cmd_return_data(*parms->remoteParms.get(), 1, 0, wq::TC_MoveJob, 0, text, jobId);
                    }
                }
            }
        }
    }
    if (failure.code != 0) {
        dprintfx(D_ALWAYS, "%s", failure.text.c_str());
        if (parms->remoteParms)
            wq::send_cmd_return_data(*parms->remoteParms.get(), 1, 1, wq::TC_MoveJob, failure.code, failure.text,
                                     jobId);
        // With another move under way both steps are skipped: forgetMove would clear that move's
        // fields, and the release would lift its hold.
        if (!otherMove) {
            // Before the release, so that the job no longer counts as moving when it becomes free
            // to run.
            if (job) d->forgetMove(sj);
            // Asked for even when the job was not found here, because the central manager marked
            // the steps before it sent the order.
            d->holdJob(jobId, 3);
        }
    }
    if (sj) rel_job_ref_logged(sj, kWho);
}
