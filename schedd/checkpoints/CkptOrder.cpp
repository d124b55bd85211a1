// CkptOrder (94) from a user's command, and the order on its way to the
// start daemon of the step's first machine (CkptTransactions.h).
#include <pwd.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "checkpoints/CkptTransactions.h"
#include "config/ConfigSnapshot.h"
#include "config/SettingKeys.h"
#include "config/WqConfigRecords.h"
#include "core/ApiNotices.h"
#include "core/KxDaemon.h"
#include "core/ScheddStep.h"
#include "fwork/NetProcess.h"
#include "log/Debug.h"
#include "net/TransactionCodes.h"
#include "proc/UserCred.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Step.h"
#include "thread/Thread.h"
#include "trans/BodiesMoveJob.h"
#include "trans/BodiesProtocol.h"
#include "trans/BodiesSchedd.h"
#include "trans/BodiesUserCommand.h"
#include "trans/TransBody.h"
#include "xdr/WqStream.h"

namespace {

// These strings tag step lookups, locks and references. The order's own reference keeps one tag
// across threads: do_command takes it under kOrderCmd and runCkptOrder gives it back under
// kOrderCmd.
const char* const kFind = "ScheddCkptOrder";
const char* const kOrderCmd = "virtual void ScheddCkptOrderInboundTransaction::do_command()";
const char* const kOrderThread = "static void ScheddCkptParms::runCkptOrder(void*)";
const char* const kOrderFailure = "virtual void ScheddCkptParms::ckptOrderFailure()";

const char* program() {
    // The result goes straight into %s arguments of the error texts, so a null name becomes an
    // empty string.
    const char* p = dprintf_command();
    return p ? p : "";
}

// The user the connection authenticated, from the password database;
// empty when it has none.
String connection_user(const PeerIdentity* id) {
    // An empty result is how do_command learns that no user stands behind the connection; it then
    // refuses the order.
    if (!id || !id->authenticated) return String();
    struct passwd pw;
    char* buf = nullptr;
    String name;
    // The name is taken into a String before the buffer behind the passwd entry is freed.
    if (getpwuid_wq(id->uid, &pw, &buf, 1024) == 0 && pw.pw_name) name = pw.pw_name;
    free(buf);
    return name;
}

// A schedule daemon of this cluster on the other end: a configured machine
// of it running one, authenticated as root or the administrator's uid.
bool from_schedd_machine(const PeerIdentity* id, Machine* machine) {
    if (!id || !id->authenticated) return false;
    auto* m = dynamic_cast<WqMachine*>(machine);
    if (!m || !WqConfigRecords::is_configured(m) || !m->schedd_runs_here()) return false;
    // Without a WqNetProcess the administrator's uid is -1, and the admin >= 0 test below then
    // leaves uid 0 as the only one accepted.
    const long admin = WqNetProcess::theWqNetProcess ? WqNetProcess::theWqNetProcess->adminUid() : -1;
    return id->uid == 0 || (admin >= 0 && static_cast<long>(id->uid) == admin);
}

// Gives the caller a routing record of its own, because the decoded body, the order, the step and
// an outgoing update each end at a different time. Only the fields listed here travel; a field
// added to the routing must be added here too.
RemoteCmdParms* copy_routing(const RemoteCmdParms& from) {
    auto* r = new RemoteCmdParms;
    r->localCluster = from.localCluster;
    r->remoteCluster = from.remoteCluster;
    r->text3 = from.text3;
    r->origHost = from.origHost;
    r->localSchedd = from.localSchedd;
    r->remoteSchedd = from.remoteSchedd;
    r->socketPort = from.socketPort;
    return r;
}

}  // namespace

// ---- the order from a command ------------------------------------------------------

void ScheddCkptOrderInboundTransaction::do_command() {
    // Control runs in a fixed order: read, acknowledge, find and lock the step, check the request,
    // then hand the order to a thread or refuse it. From the step lookup on, `ok` carries the
    // verdict and `error` the text for the waiting command; a refused abort leaves `error` empty
    // and is only logged.
    WqStream* s = stream();
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (!s || !d) return;
    wq::UserCommandBody body(wq::TC_CkptOrder);
    const char* failed = nullptr;
    if (!wq::decode_body(*s, body, &failed)) {
        dprintfx(D_ALWAYS, "Checkpoint order: Cannot receive the order (%s).\n", failed ? failed : "?");
        wq::free_body(body);
        status_ = 0;
        return;
    }
    // The reference taken here has exactly one release on each path: step not found, refusal, a
    // thread that could not be started, or the end of runCkptOrder.
    auto* order = new ScheddCkptParms;
    order->get_ref(kOrderCmd);
    // The fields are copied because the decoded record goes away with free_body below.
    if (auto* got = dynamic_cast<CkptParms*>(body.parms)) {
        order->command = got->command;
        order->text = got->text;
        order->stepId = got->stepId;
        order->replyHost = got->replyHost;
        order->replyPort = got->replyPort;
        order->ckptTimeLimit = got->ckptTimeLimit;
        order->type = got->type;
        order->option = got->option;
        // A schedule daemon of this cluster relays another cluster's order
        // for the mapped user the record names; from anyone else the mark
        // and the routing are no word.
        auto* r = dynamic_cast<RemoteCmdParms*>(got->remoteParms.get());
        // The text of a relayed order is the mapped user it will run for, so an empty one
        // disqualifies the relay as much as an unproven sender does. The order is then handled as
        // a direct one, under the connection's own user.
        if (got->relayed() && r && !got->text.empty() && from_schedd_machine(s->peer_identity(), machine())) {
            order->markRelayed();
            order->remoteParms.reset(copy_routing(*r));
        }
    }
    wq::free_body(body);
    // The order was read; what becomes of it goes to the command's port.
    status_ = KxDaemon::send_ack(*s, 1) > 0 ? 1 : 0;
    // The answer goes back to the machine that sent the order, never to a
    // host the record names.
    order->replyHost = machine() ? machine()->name() : String();
    // A negative port means that nobody waits, and sendStartError returns at once on it. So 65535
    // is kept, while 70000 becomes -1 and its outcome is not sent.
    if (order->replyPort > 65535) order->replyPort = -1;
    // And a relayed order's outcome goes back to the daemon that relayed it.
    auto* routing = dynamic_cast<RemoteCmdParms*>(order->remoteParms.get());
    if (routing) routing->remoteSchedd = order->replyHost;

    const bool abort = order->type == CkptParms::ABORT;
    const String& id = order->stepId;
    String error;
    bool ok = true;
    bool recorded = false;
    // The id's form is tested before the lookup. A step that is found comes with a reference,
    // which each later exit pairs with rel_stepRef after unlocking.
    ScheddStep* ss = KxDaemon::plausibleStepId(id) ? d->findStep(id, kFind) : nullptr;
    if (!ss) {
        dprintfx(D_ALWAYS, "Checkpoint order (%s): Step %s not found.\n", order->typeName(), id.c_str());
        if (!abort)
            error = String::format("%s: Request to checkpoint job step %s is ignored, job step not found.\n", program(),
                                   id.c_str());
        if (!error.empty()) order->sendStartError(error);
        order->rel_ref(kOrderCmd);
        return;
    }
    // The lock is held from the checks until the thread has been started or the refusal undone, so
    // two orders for one step cannot both pass the test for a pending checkpoint.
    ss->lockStep(kOrderCmd);
    Step* st = ss->getStep();
    // Kept so that a refusal after the fields below were overwritten can put them back.
    const int savedPort = st->ckpt().ckptReplyPort;
    const int savedFlag = st->ckpt().ckptInProgress;
    const int savedType = st->ckpt().ckptPendingType;
    if (abort) {
        // An abort needs a checkpoint in progress, where a new checkpoint needs the opposite. An
        // abort does not touch the step's checkpoint fields in this method.
        if (st->ckpt().ckptInProgress == 0) {
            dprintfx(D_ALWAYS, "%s Request to abort checkpoint is ignored, job step is not checkpointing.\n",
                     id.c_str());
            ok = false;
        }
    } else if (savedPort != -1 || st->ckpt().ckptInProgress == 1) {
        // Either sign is enough to refuse. With a reply port of 5000 and the flag at 0, a command
        // is still waiting for an outcome; only port -1 together with a flag other than 1 lets a
        // new order through.
        dprintfx(D_ALWAYS,
                 "%s Checkpoint request is ignored, checkpoint already in progess (port = %d, checkpointing = %d).\n",
                 id.c_str(), savedPort, st->ckpt().ckptInProgress);
        error = String::format(
            "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in progress.\n",
            program(), id.c_str());
        ok = false;
    }
    if (ok && !abort) {
        // Recording comes before the remaining checks, so each refusal from here on depends on
        // `recorded` to undo it. The step gets its own copy of the routing, as it is needed when
        // the checkpoint's result comes in, after this order may be gone.
        st->editCkpt().ckptReplyHost = order->replyHost;
        st->editCkpt().ckptReplyPort = order->replyPort;
        st->editCkpt().ckptPendingType = order->type;
        st->editCkpt().ckptInProgress = 1;
        if (routing) st->editCkpt().ckptRemoteParms.reset(copy_routing(*routing));
        recorded = true;
        if (st->stepVars().checkpoint == StepVars::CHECKPOINT_NO) {
            dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, step is not enabled for checkpointing.\n",
                     id.c_str());
            error = String::format(
                "%s: Request to checkpoint job step %s is ignored because checkpointing is not enabled for the job "
                "step.\n",
                program(), id.c_str());
            ok = false;
        }
    }
    String user;
    if (ok) {
        // Who asks is who the connection proved, whatever the record says;
        // for a relayed order the mapped user, a user of this host.
        user = routing ? order->text : connection_user(s->peer_identity());
        // A relayed user has to exist on this host and must not map to uid 0, so no relayed order
        // runs as root. Clearing the name sends both cases into the refusal below.
        UserIdentity mapped;
        if (routing && (lookupUser(user.c_str(), mapped) != 0 || mapped.uid == 0)) user = String();
        if (user.empty()) {
            dprintfx(D_ALWAYS, "%s User %s is not valid on this host.\n", id.c_str(), order->text.c_str());
            if (!abort)
                error = String::format("%s: User %s is not valid on host %s.\n", program(), order->text.c_str(),
                                       d->myName());
            ok = false;
        }
    }
    if (ok) {
        const PeerIdentity* who = s->peer_identity();
        Job* job = st->job();
        Credential* owner = job ? job->credential() : nullptr;
        // 0 is no permission, 1 the job's owner, 2 an administrator. The administrator test
        // precedes the owner test, so an administrator who owns the job gets 2; a relayed order
        // can reach 1 at most.
        int permission = 0;
        UserIdentity mapped;
        if (routing) {
            // Never an administrator's order: the relaying daemon's own
            // rights are not the user's.
            if (owner && lookupUser(user.c_str(), mapped) == 0 && owner->uid() == mapped.uid) permission = 1;
        } else if (d->requesterIsAdministrator(*this)) {
            permission = 2;
        } else if (owner && who && owner->uid() == who->uid) {
            permission = 1;
        }
        if (permission == 0) {
            dprintfx(D_ALWAYS, "%s User %s is not authorized to request checkpoint operation for this job.\n",
                     id.c_str(), user.c_str());
            if (!abort)
                error =
                    String::format("%s: User %s is not authorized to checkpoint the job.\n", program(), user.c_str());
            ok = false;
        } else {
            // Only permission 2 marks the order as privileged; an owner's order goes out without
            // the mark.
            if (permission == 2) order->privileged = 1;
            dprintfx(D_CKPT, "%s Checkpoint order (%s) invoked by user = %s.\n", id.c_str(), order->typeName(),
                     user.c_str());
        }
    }
    if (ok && !abort) {
        // Only a new checkpoint needs a running step. An abort skips this block, since the test
        // for a checkpoint in progress has already decided it.
        if (st->state() != Step::RUNNING) {
            dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, current state = %s.\n", id.c_str(), st->stateName());
            error = String::format(
                "%s: Request to checkpoint job step %s is ignored because the job step is not running, current "
                "state = %s.\n",
                program(), id.c_str(), st->stateName());
            ok = false;
        } else if (order->type == CkptParms::CKPT_AND_TERMINATE) {
            Job* job = st->job();
            if (job && job->jobType() == 1) {
                // ctime_r needs room for 26 bytes, its own newline and the terminator included,
                // which the 64 here cover.
                char when[64] = {0};
                time_t now = time(nullptr);
                ctime_r(&now, when);
                st->appendMessage(String::format("The job step was cancelled by %s at: %s\n", user.c_str(), when));
            } else {
                st->appendMessage(user);
            }
        }
    }
    if (ok) {
        // From here on the record names the user that was checked, not the one it claimed, and
        // this is the name sent to the start daemon.
        order->text = user;
        // The thread takes over the order's reference. It also locks the step, so its work waits
        // until the unlock below.
        int rc = Thread::start(Thread::default_attrs, &ScheddCkptParms::runCkptOrder, order, 1,
                               "ScheddCkptParms::runCkptOrder");
        // A deferred start still runs the order later.
        if (rc < 0 && rc != Thread::START_DEFERRED) {
            // A failed start returns a negated error number: -11 is reported as strerror(11). No
            // thread will release the order then, so it is released here.
            dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                     "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)",
                     Thread::running_threads(), strerror(-rc));
            dprintfx(D_ALWAYS, "Cannot start new thread to process checkpoint order.\n");
            order->rel_ref(kOrderCmd);
        }
        ss->unlockStep(kOrderCmd);
        ss->rel_stepRef(kOrderCmd);
        return;
    }
    // Refused: the waiting command is told, and a checkpoint already under
    // way keeps its fields.
    if (!error.empty()) order->sendStartError(error);
    // Only an order that got as far as recording is undone. It had passed the test for a pending
    // checkpoint, so the port restored here is -1. The error text above went out by the order's
    // own host and port, not by the step's fields.
    if (recorded) {
        st->editCkpt().ckptInProgress = savedFlag;
        st->editCkpt().ckptReplyPort = savedPort;
        st->editCkpt().ckptPendingType = savedType;
        if (routing) st->editCkpt().ckptRemoteParms.reset();
    }
    order->rel_ref(kOrderCmd);
    ss->unlockStep(kOrderCmd);
    ss->rel_stepRef(kOrderCmd);
}

// ---- the order's thread --------------------------------------------------------------

void ScheddCkptParms::runCkptOrder(void* arg) {
    auto* order = static_cast<ScheddCkptParms*>(arg);
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (d) {
        // The step is looked up again by its id because do_command gives up its reference once the
        // thread is started. If the step has gone by now, the order is just released.
        if (ScheddStep* ss = d->findStep(order->stepId, kFind)) {
            ss->lockStep(kOrderThread);
            order->startCkpt(ss);
            ss->unlockStep(kOrderThread);
            ss->rel_stepRef(kOrderThread);
        }
    }
    order->rel_ref(kOrderCmd);
}

void ScheddCkptParms::startCkpt(ScheddStep* ss) {
    KxDaemon* d = KxDaemon::theKxDaemon;
    Step* st = ss->getStep();
    WqMachine* first = nullptr;
    // The machine list may hold null entries; the first one that is not null is taken.
    for (int i = 0; i < ss->machineCount() && !first; ++i) first = ss->machineAt(i);
    if (!first) {
        dprintfx(D_ALWAYS, "%s Unable to send checkpoint order transaction to start, step has no machines assigned.\n",
                 stepId.c_str());
        st->editCkpt().ckptReplyPort = -1;
        st->editCkpt().ckptInProgress = 0;
        return;
    }
    command = wq::TC_CkptOrder;
    // Kept for the failure text, which can be needed long after this call, when the transaction
    // gives up.
    sentTo = first->name();
    // The transaction takes its own reference on the order, so the order outlives the release at
    // the end of runCkptOrder.
    auto* t = new CkptOrderOutboundTransaction(this);
    // queueStartd may drop the transaction before it returns, and the transaction's destructor
    // then calls ckptOrderFailure in the middle of this call. With queuing_ set, that call only
    // raises droppedWhileQueuing_ and does not lock the step, whose lock is already held here.
    queuing_ = true;
    droppedWhileQueuing_ = false;
    const int queued = d ? d->queueStartd(t, first) : 0;
    queuing_ = false;
    if (queued)
        dprintfx(D_SCHEDD, "%s Queuing checkpoint order to Startd on machine %s.\n", stepId.c_str(),
                 first->name().c_str());
    if (droppedWhileQueuing_) {
        // The failure noted during queuing is handled now, under the lock the caller holds;
        // failed() also stores the step, so the store below is skipped.
        failed(st);
        return;
    }
    if (d && (st->ckpt().ckptInProgress == 1 || st->ckpt().ckptReplyPort >= 0))
        d->storeCompleteStepStatus(st, st->state());
}

void ScheddCkptParms::ckptOrderFailure() {
    // Called from the transaction's destructor when the order was not delivered. During queuing it
    // leaves a note for startCkpt; later, with no lock held for it, it finds and locks the step
    // itself. A step that no longer exists needs nothing.
    if (queuing_) {
        droppedWhileQueuing_ = true;
        return;
    }
    KxDaemon* d = KxDaemon::theKxDaemon;
    ScheddStep* ss = d ? d->findStep(stepId, kFind) : nullptr;
    if (!ss) return;
    ss->lockStep(kOrderFailure);
    failed(ss->getStep());
    ss->unlockStep(kOrderFailure);
    ss->rel_stepRef(kOrderFailure);
}

// The caller holds the step's lock.
void ScheddCkptParms::failed(Step* st) {
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (replyPort >= 0) {
        sendStartError(String::format(
            "%s: Request to checkpoint job step %s failed because the checkpoint order cannot be sent to the %s on "
            "node %s.\n",
            program(), stepId.c_str(), "Startd", sentTo.c_str()));
    }
    // Nothing will end this checkpoint: the step can be asked again.
    st->editCkpt().ckptInProgress = 0;
    // do_command refuses a new order while this port differs from -1, so clearing the flag alone
    // would not be enough.
    st->editCkpt().ckptReplyPort = -1;
    st->editCkpt().ckptPendingType = 0;
    if (d) d->storeCompleteStepStatus(st, st->state());
}

void ScheddCkptParms::sendStartError(const String& text) {
    // A negative port means no command is waiting, so the text is dropped for direct and relayed
    // orders alike.
    if (replyPort < 0) return;
    KxDaemon* d = KxDaemon::theKxDaemon;
    if (!d) return;
    // An order of another cluster's command that waits: back the way it came.
    if (auto* r = dynamic_cast<RemoteCmdParms*>(remoteParms.get()); r && option == 1) {
        // The update is built with one local reference. The transaction takes another, so the
        // release at the end of this branch leaves the record alive for as long as the transaction
        // needs it.
        auto* u = new CkptUpdateData;
        u->get_ref("sendStartError");
        u->stepId = stepId;
        u->event = CkptUpdateData::START_FAIL;
        u->message = text;
        RemoteCmdParms* copy = copy_routing(*r);
        u->remoteParms.reset(copy);
        dprintfx(D_FULLDEBUG,
                 "(VEVEZO) ScheddCkptParms::sendStartError: for remote ckpt command. sname = %s. remoteparms=%p\n",
                 copy->remoteSchedd.c_str(), static_cast<void*>(copy));
        // Holding the shared pointer keeps this configuration snapshot alive while the port is
        // read; without a snapshot the port is -1.
        std::shared_ptr<const ConfigSnapshot> cfg = d->theConfig();
        const int port = cfg ? cfg->cluster().getInt(wq::setting::SCHEDD_STREAM_PORT) : -1;
        // The empty host is tested first, so no transaction is created when there is nowhere to
        // send it.
        if (copy->remoteSchedd.empty() ||
            !d->queueApiNotice(new RemoteCkptUpdateOutboundTransaction(u), copy->remoteSchedd, port))
            dprintfx(D_ALWAYS, "%s Unable to send CkptUpdate transaction to host %s, machine object not found.\n",
                     stepId.c_str(), copy->remoteSchedd.c_str());
        u->rel_ref("sendStartError");
        return;
    }
    if (!d->queueApiNotice(new CkptStartFailOutboundTransaction(stepId, text, replyHost, replyPort), replyHost,
                           replyPort))
        dprintfx(D_ALWAYS,
                 "%s Unable to send checkpoint startup failure transaction to host %s, machine object not found.\n",
                 stepId.c_str(), replyHost.c_str());
}

// ---- CkptOrder to a start daemon -------------------------------------------------------

CkptOrderOutboundTransaction::CkptOrderOutboundTransaction(CkptParms* order)
    : OutboundTransAction(wq::TC_CkptOrder, WQ_STREAM_SOCKET), order_(order) {
    setSendingKind(2);
    setReceivingKind(4);
    // The order's thread may finish long before the transaction is sent; this reference keeps the
    // order until the destructor.
    if (order_) order_->get_ref("CkptOrderOutbound");
}

CkptOrderOutboundTransaction::~CkptOrderOutboundTransaction() {
    if (!order_) return;
    // An undelivered order is reported here, whichever way the transaction came to its end, so
    // giving up in reInit needs no call of its own. The report comes before the release because it
    // still uses the order.
    if (!delivered_) order_->ckptOrderFailure();
    order_->rel_ref("CkptOrderOutbound");
}

void CkptOrderOutboundTransaction::do_command() {
    WqStream* s = stream();
    if (!s || !order_) return;
    wq::UserCommandBody body(wq::TC_CkptOrder);
    // The order is only lent to the body for encoding and taken back right after; this transaction
    // keeps its reference.
    body.parms = order_;
    const int sent = wq::encode_body(*s, body);
    body.parms = nullptr;
    wq::AckBody answer;
    // Sending is not enough: delivered_ is set only after the start daemon's answer has been read.
    // Until then the destructor treats the order as failed.
    if (!sent || !wq::decode_body(*s, answer)) {
        dprintfx(D_ALWAYS, "%s Unable to send checkpoint order to the start daemon.\n", order_->stepId.c_str());
        setStatus(0);
        return;
    }
    delivered_ = true;
}

int CkptOrderOutboundTransaction::reInit(int) {
    // The transaction keeps its own count and ignores the argument. With kRetryLimit at 2, the
    // first and second calls resend, and the third, 3 > 2, gives up.
    if (++retries_ > kRetryLimit) {
        dprintfx(D_ALWAYS, "%s Checkpoint order not delivered. Giving up.\n", order_ ? order_->stepId.c_str() : "");
        return REINIT_GIVE_UP;
    }
    return REINIT_RESEND;
}
