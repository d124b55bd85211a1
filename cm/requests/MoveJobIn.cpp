// The move command's request to the central manager (cm/requests/MoveJob.h).
#include <cstdio>

#include "core/cm.h"
#include "log/Debug.h"
#include "net/PeerIdentity.h"
#include "net/TransactionCodes.h"
#include "records/Job.h"
#include "requests/MoveJob.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "trans/ReturnData.h"
#include "xdr/WqStream.h"

namespace {

constexpr const char* kProgram = "wqmovejob";
constexpr const char* kOrderRef = "MoveJobOutboundTransaction";

// A refusal found after the answer: the text goes to the waiting command.
void tell_command(WqMoveJobParms* p, int result, const String& text) {
    // The text goes through "%s" because it carries a job name, and a percent sign in it must not
    // be read as a format.
    dprintfx(D_ALWAYS, "%s", text.c_str());
    if (p && p->remoteParms)
        wq::send_cmd_return_data(*p->remoteParms.get(), 2, 1, wq::TC_MoveJob, result, text, p->jobId);
}

}  // namespace

// These are the references gathered in steps_; an order that was queued holds its own, so the
// steps stay valid for it.
MoveJobInboundTransaction::~MoveJobInboundTransaction() {
    release_refs(&steps_);
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

// Accepts each step whatever its state. The real tests wait for process_step_list(), which can
// send the reason for a refusal to the command.
int MoveJobInboundTransaction::check_step(cmStep*) {
    step_seen = 1;
    return 1;
}

// Works in two passes, checking all steps before marking the first, so a refusal at the third step
// leaves the first two untouched. The caller's write lock spans both passes: a second move request
// waits for it and then finds the marks.
int MoveJobInboundTransaction::process_step_list(Vector<cmStep*>* steps, WqMoveJobParms* p) {
    const String job = p ? p->jobId : String();
    for (int i = 0; i < steps->size(); ++i) {
        cmStep* s = (*steps)[i];
        if (!s) continue;
        String text;
        int result = 0;
        // What the checks need is copied under the read lock, so that no step lock is held while a
        // refusal is built and sent.
        WQ_STEP_READ_LOCK(s);
        const int state = s->state();
        const bool interactive = s->job() && s->job()->isInteractive();
        const bool moving = s->hasFlag(MOVE_JOB_HOLD);
        const String stepId = s->id();
        WQ_STEP_UNLOCK(s);
        // Tested before the state, so a running interactive step is refused with -1 and not with
        // the -32 of a wrong state.
        if (interactive) {
            dprintfToBuf(text, D_NOHEADER | D_NLS, 55, 4,
                         "%1$s: 7831-385 Cannot move job %2$s because interactive jobs cannot be moved.\n", kProgram,
                         job.c_str());
            result = -1;
        } else if (state == Step::IDLE || state == Step::HOLD || state == Step::NOT_QUEUED) {
            if (moving) {
                dprintfToBuf(text, D_NOHEADER | D_NLS, 55, 7,
                             "%1$s: 7831-388 Cannot move job %2$s because the job is already in the process of "
                             "being moved.\n",
                             kProgram, job.c_str());
                result = -32;
            }
        } else {
            dprintfToBuf(text, D_NOHEADER | D_NLS, 55, 2,
                         "%1$s: 7831-383 Cannot move job %2$s because step %3$s is not in an idle state, current "
                         "state is %4$s.\n",
                         kProgram, job.c_str(), stepId.c_str(), Step::stateName(state));
            result = -32;
        }
        // The first refusal ends the check, so the command gets one message even when several
        // steps are unfit.
        if (result != 0) {
            tell_command(p, result, text);
            return result;
        }
    }
    cm* d = cm::thecm;
    for (int i = 0; i < steps->size(); ++i) {
        cmStep* s = (*steps)[i];
        if (!s) continue;
        WQ_STEP_WRITE_LOCK(s);
        // Taking a held step out of the hold queue makes it Idle again; the
        // mark (and any hold it has) files it back in the hold queue.
        d->refile_step(s, [s] { s->setFlag(MOVE_JOB_HOLD); });
        WQ_STEP_UNLOCK(s);
    }
    d->negotiation_requested = 1;
    return 0;
}

// The reference on p passes to the order whether or not it can be queued, so the caller must not
// release it afterwards. The caller must not hold "Update Queues" either, since give_up() takes it
// to return the steps. The target is the first step's schedd_machine, and null for an empty list.
int MoveJobInboundTransaction::queue_order(WqMoveJobParms* p, Vector<cmStep*>& steps) {
    cmStep* first = steps.size() ? steps[0] : nullptr;
    auto* order = new MoveJobOutboundTransaction(p, first ? first->schedd_machine : nullptr, steps);
    // Held while queueing: one that cannot be queued is dropped, and the
    // steps must not stay marked.
    order->get_ref(kOrderRef);
    const int queued = cm::thecm->queue_schedd_order(first, order);
    if (!queued) order->give_up();
    order->rel_ref(kOrderRef);
    return queued ? 1 : 0;
}

// Answers in two stages: the reply covers only the requester's right and the job's existence, and
// a later refusal travels as return data. A reply of 0 therefore does not mean that the steps were
// marked.
void MoveJobInboundTransaction::do_command() {
    const char* fn = "MoveCommand::do_command";
    dprintfx(D_ALWAYS, "Got MoveJob command\n");
    auto* p = decode_parms<WqMoveJobParms>();
    if (!p || !initialize_for_usercommand(p)) {
        dprintfx(D_ALWAYS, "Error found processing MoveJob command\n");
        release_parms(p);
        return;
    }
    job_list.insert(p->jobId);
    // Comes before the job lookup, so anyone but an administrator gets -1 even for a job that does
    // not exist.
    if (!requester_is_admin()) {
        dprintfx(D_ALWAYS, "Waveqor administrator must issue MoveJob command\n");
        release_parms(p);
        reply(-1);
        return;
    }
    // Fills steps_ from the job name put into job_list above; the destructor gives the references
    // back on each path.
    scan_cmdjoblist(&steps_);
    if (steps_.size() == 0) {
        dprintfx(D_ALWAYS, "Job %s does not exist.\n", p->jobId.c_str());
        release_parms(p);
        reply(-2);
        return;
    }
    reply(0);
    dprintfx(D_ALWAYS, "User %s requested to move job %s.\n", userName().c_str(), p->jobId.c_str());
    // The command waits on the machine it spoke from: the address the
    // connection came from, not the one the record claims.
    const PeerIdentity* id = stream_ ? stream_->peer_identity() : nullptr;
    if (p->remoteParms && id && !id->address.empty()) p->remoteParms->origHost = id->address;

    cm* d = cm::thecm;
    TracedLock::write(d->update_queues, fn, "Update Queues");
    const int rc = process_step_list(&steps_, p);
    // Given up before queue_order(), whose failure path locks the same queues again.
    TracedLock::release(d->update_queues, fn, "Update Queues");
    if (rc != 0) {
        release_parms(p);
        return;
    }
    // The order needs a reference of its own, because release_parms() gives back the one from
    // decoding. Taking it first keeps the record alive between the two calls.
    p->get_ref(kOrderRef);
    release_parms(p);
    queue_order(p, steps_);
    if (d->negotiation_requested) {
        dprintfx(D_ALWAYS, "Tapping the negotiator thread.\n");
        d->tapNegotiatorThread();
    }
}
