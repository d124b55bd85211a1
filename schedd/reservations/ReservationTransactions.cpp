// The reservation transactions of the schedule daemon
// (ReservationTransactions.h): the make request relayed from a command to
// the central manager and the central manager's changes, removals and
// step bindings. The resynchronisation is in ReservationSync.cpp.
#include "reservations/ReservationTransactions.h"

#include <pwd.h>

#include <condition_variable>
#include <mutex>

#include "api/WqCalls.h"
#include "core/KxDaemon.h"
#include "core/ScheddRecords.h"
#include "core/ScheddStep.h"
#include "log/Debug.h"
#include "net/PeerIdentity.h"
#include "proc/UserCred.h"
#include "records/Machine.h"
#include "records/MakeReservationParms.h"
#include "records/Reservation.h"
#include "records/Step.h"
#include "store/HistoryFile.h"
#include "thread/LockTrace.h"
#include "trans/BodiesCmOrders.h"
#include "trans/BodiesProtocol.h"
#include "trans/BodiesReservation.h"
#include "trans/BodiesSchedd.h"
#include "xdr/WqStream.h"

// The meeting point of the command's thread, which waits, and the relay transaction, which posts.
// Both hold it through a shared_ptr, so it lasts until the later of the two lets go.
struct ReservationRelayWait {
    std::mutex m;
    std::condition_variable cv;
    bool posted = false;
    int code = -8;
    void post(int c) {
        std::lock_guard<std::mutex> g(m);
        // The first result stands; a later post changes nothing, so the code the waiter reads
        // cannot change under it.
        if (posted) return;
        posted = true;
        code = c;
        cv.notify_all();
    }
};

int wait_for_reservation_relay(ReservationRelayWait& w) {
    std::unique_lock<std::mutex> g(w.m);
    // The predicate covers a post made before the wait began as well as spurious wakeups. There is
    // no time limit: the caller sleeps until something posts, which is why the relay posts from
    // its destructor.
    w.cv.wait(g, [&w] { return w.posted; });
    return w.code;
}

namespace {

const char kTreeLock[] = "globalScheddReservationTreeLock";

void tree_write(KxDaemon* d, const char* who) {
    TracedLock::write(d->globalScheddReservationTreeLock, who, kTreeLock, LockTraceForm::TreeValue, "RES: ");
}
void tree_release(KxDaemon* d, const char* who) {
    TracedLock::release(d->globalScheddReservationTreeLock, who, kTreeLock, LockTraceForm::TreeValue, "RES: ");
}

// The user the connection authenticated, from the password database;
// empty when it has none.
String connection_user(WqStream& s) {
    const PeerIdentity* id = s.peer_identity();
    // An unauthenticated connection gives an empty name, the same result as a user id missing from
    // the password database. makeReservationCommand refuses both in the same way.
    if (!id || !id->authenticated) return String();
    struct passwd pw;
    char* buf = nullptr;
    String name;
    // pw_name points into the buffer the lookup hands back, so the name has to be taken before buf
    // is freed. When no buffer was allocated, buf is still null and free does nothing.
    if (getpwuid_wq(id->uid, &pw, &buf, 1024) == 0 && pw.pw_name) name = pw.pw_name;
    free(buf);
    return name;
}

String printed(Reservation& r) {
    return ReservationHistoryFile::reservationHistoryText(r);
}

}  // namespace

// ---- the reservation tree (under globalScheddReservationTreeLock) -------------------

Reservation* reservation_tree_find(KxDaemon* d, const String& id) {
    // The result is borrowed: no reference is taken for the caller. It may be used while the tree
    // lock is held, or later only with a reference of the caller's own. The key is a local copy
    // because locate_value takes a pointer to a non-const String.
    BT_Path::Stack path(0, 5);
    String key = id;
    return static_cast<Reservation*>(d->trees().globalScheddReservationTreePath.locate_value(path, &key));
}

// Takes the entry out but leaves the tree's reference to the caller, who must have fetched the
// pointer with reservation_tree_find beforehand and release it afterwards. Returns false when the
// identifier is not in the tree.
bool reservation_tree_remove(KxDaemon* d, const String& id) {
    BTreePath& tree = d->trees().globalScheddReservationTreePath;
    BT_Path::Stack path(0, 5);
    String key = id;
    if (!tree.locate_value(path, &key)) return false;
    return tree.delete_element(path) != 0;
}

bool reservation_tree_insert(KxDaemon* d, Reservation* r) {
    BTreePath& tree = d->trees().globalScheddReservationTreePath;
    BT_Path::Stack path(0, 5);
    String key = r->reservation_id;
    // An identifier already present is refused, so a replacement must remove the old entry first.
    // On success the caller's reference passes to the tree; on false it remains the caller's. The
    // insertion uses the path this lookup has just walked, so the two must stay together.
    if (tree.locate_value(path, &key)) return false;
    return tree.insert_element(path, r) != 0;
}

int reservation_tree_size(KxDaemon* d) {
    return d->trees().ScheddReservationTree.count();
}

// ---- MakeReservation (123) from a command ------------------------------------------

void MakeReservationInboundTransaction::do_command() {
    // Serves the command from start to end on its own thread: read the request, fill in what this
    // daemon knows, have a relay ask the central manager, sleep until the relay is gone, then send
    // the result code and the reservation's number.
    static const char fn[] = "void KxDaemon::makeReservationCommand(WqStream&)";
    KxDaemon* d = KxDaemon::theKxDaemon;
    WqStream* s = stream();
    status_ = 1;
    if (!d || !s) return;
    s->decode();
    wq::MakeReservationRequestBody body;
    // Frees what the body still holds on every way out, including a request of an unexpected type,
    // which the cast below turns into a null pointer.
    wq::BodyFree freed(body);
    auto* request = wq::decode_body(*s, body) ? dynamic_cast<WqMakeReservationParms*>(body.parms) : nullptr;
    if (!request) {
        dprintfx(D_ALWAYS, "RES: KxDaemon::makeReservationCommand: Cannot receive reservation request.\n");
        status_ = 0;
        return;
    }
    // Taken from the body: the relay holds it from here on.
    body.parms = nullptr;
    // This reference lasts until the end of the function. The request is read again after the
    // relay has finished and dropped its own reference.
    request->get_ref(fn);
    // What the command wrote about who it is and where it runs is its
    // word; this daemon fills in what it knows.
    request->reservation_number = d->createRid();
    request->schedd_host = d->machineName();
    request->owner = connection_user(*s);
    // An empty owner is never an administrator, and the administrator check is not even made for
    // it.
    request->is_admin = !request->owner.empty() && d->requesterIsAdministrator(*this) ? 1 : 0;
    request->submit_host = machine() ? machine()->name() : d->machineName();
    request->text = request->owner;
    dprintfx(D_RESERVATION,
             "RES: %s: request from %s (administrator %d): start %d, duration %d, node kind %d, mode %d, group %s.\n",
             fn, request->owner.c_str(), request->is_admin, request->start_time, request->duration, request->data_type,
             request->mode, request->group.c_str());

    if (request->data_type == RESERVATION_BY_JOBSTEP) {
        // The arrival of that step's job holds the step's lock until the
        // step has gone to the central manager: wait for it.
        if (ScheddStep* st = d->findStep(request->jobstep, fn)) {
            // The lock serves as a gate: it is taken and given back at once, with nothing changed
            // in between. A step that is not found means no waiting, and the request goes on to
            // the central manager as it is.
            st->lockStep(fn);
            dprintfx(D_RESERVATION, "RES: %s: Wait for the jobstep %s to be queued to the CM.\n", fn,
                     request->jobstep.c_str());
            st->unlockStep(fn);
            // Gives back the reference that came with findStep; it follows the unlock so that the
            // step still exists while its lock is being released.
            st->rel_stepRef(fn);
        }
    }

    int code;
    if (request->owner.empty()) {
        // No user for the connection: nothing to ask the central manager.
        dprintfx(D_ALWAYS, "RES: KxDaemon::makeReservationCommand: the connection names no user here.\n");
        // This case and the next answer the command without a relay, so neither waits for the
        // central manager.
        code = -19;
    } else if (request->reservation_number < 1) {
        code = -9;
        dprintfx(D_RESERVATION, "RES: KxDaemon::makeReservationCommand: ack = %d(%s), rid = %d\n", code,
                 reservation_rc(code), request->reservation_number);
    } else {
        auto wait = std::make_shared<ReservationRelayWait>();
        auto* relay = new MakeReservationOutboundTransaction(request, wait);
        // From here the relay may run and be destroyed at any moment, so this thread does not
        // touch it again; the result comes only through wait.
        d->queueNegotiator(relay);
        // Returns when the relay is destroyed, not as soon as its answer is read, because the
        // destructor is where the result is posted. While the relay is being retried, the command
        // keeps waiting.
        code = wait_for_reservation_relay(*wait);
        dprintfx(D_RESERVATION, "RES: KxDaemon::makeReservationCommand: ack = %d(%s)\n", code, reservation_rc(code));
    }
    if (KxDaemon::send_ack(*s, code) <= 0)
        dprintfx(D_ALWAYS, "RES: KxDaemon::makeReservationCommand: Error sending ack\n");
    wq::ReservationNumberBody number;
    // Sent after every code, refusals included, so the command can read the same two answers
    // whatever happened. A failed acknowledgement is only logged, while a failed write of the
    // number sets status_ to 0.
    number.number = request->reservation_number;
    number.host = request->schedd_host;
    if (!wq::encode_body(*s, number)) status_ = 0;
    request->rel_ref(fn);
}

MakeReservationOutboundTransaction::MakeReservationOutboundTransaction(WqMakeReservationParms* request,
                                                                       std::shared_ptr<ReservationRelayWait> wait)
    : OutboundTransAction(wq::TC_MakeReservation, WQ_STREAM_SOCKET), request_(request), wait_(std::move(wait)) {
    setSendingKind(2);
    setReceivingKind(3);
    // A reference of the relay's own, matched by the release in the destructor, keeps the request
    // alive through resends.
    if (request_) request_->get_ref("MakeReservationOutboundTransaction");
}

MakeReservationOutboundTransaction::~MakeReservationOutboundTransaction() {
    // Wakes the command's thread, with -8 when no answer was ever read.
    if (wait_) wait_->post(result_);
    if (request_) request_->rel_ref("MakeReservationOutboundTransaction");
}

// Builds the identifier from the host and number filled in by the command: host "node1" and number
// 12 give "node1.12.r". The resynchronisation reads the number back out of this form.
String MakeReservationOutboundTransaction::id() const {
    if (!request_) return String();
    return String::format("%s.%d.r", request_->schedd_host.c_str(), request_->reservation_number);
}

void MakeReservationOutboundTransaction::do_command() {
    static const char me[] = "RES: MakeReservationOutboundTransaction::do_command";
    WqStream* s = stream();
    if (!s || !request_) {
        setStatus(0);
        return;
    }
    const String rid = id();
    dprintfx(D_RESERVATION, "%s: send request to make reservation %s to CM\n", me, rid.c_str());
    wq::MakeReservationRequestBody body;
    // The request is only lent to the body. No BodyFree is used here, so it is still there when
    // the same transaction sends it again.
    body.parms = request_;
    const char* failed = nullptr;
    if (!wq::encode_body(*s, body, &failed)) {
        // The view compares the text of the item's name; comparing the two pointers would not do.
        // The name only selects the log message, as both cases end with status 0.
        if (failed && std::string_view(failed) == wq::kEndOfRecordItem)
            dprintfx(D_ALWAYS, "%s: Cannot send endofrecord. Will retry.\n", me);
        else
            dprintfx(D_ALWAYS, "%s: Cannot send reservation_request for %s. Will retry.\n", me, rid.c_str());
        setStatus(0);
        return;
    }
    dprintfx(D_RESERVATION, "%s: endofrecord\n", me);
    dprintfx(D_RESERVATION, "%s: receive acknowledgement from CM\n", me);
    s->decode();
    wq::AckBody ack;
    // The value counts only if the rest of its record can be read too. Otherwise result_ keeps its
    // earlier value and the attempt is treated as unanswered.
    if (!wq::decode_body(*s, ack) || !s->skiprecord()) {
        dprintfx(D_ALWAYS, "%s: Cannot receive acknowledgement. Will retry.\n", me);
        setStatus(0);
        return;
    }
    // A refusal by the central manager is an answer like any other: the status is not set to 0,
    // and the code goes back to the command through the destructor.
    result_ = ack.value;
    if (result_ == 0)
        dprintfx(D_RESERVATION, "%s: CM made reservation %s, rc=%d(%s).\n", me, rid.c_str(), result_,
                 reservation_rc(result_));
    else
        dprintfx(D_RESERVATION, "%s: CM failed to make reservation %s, rc=%d(%s).\n", me, rid.c_str(), result_,
                 reservation_rc(result_));
}

int MakeReservationOutboundTransaction::reInit(int) {
    ++retries_;
    // The counter has already been raised, so the call that reaches kRetryLimit still resends. The
    // first call to give up logs a count one above the limit.
    if (retries_ > kRetryLimit) {
        dprintfx(D_ALWAYS, "RES: Tried to send request to make reservation %s.%d.r to CM %d times. Giving up.\n",
                 request_ ? request_->schedd_host.c_str() : "", request_ ? request_->reservation_number : 0, retries_);
        return REINIT_GIVE_UP;
    }
    return REINIT_RESEND;
}

// ---- ChangeReservation (124) from the central manager --------------------------------

void ChangeReservationInboundTransaction::do_command() {
    static const char fn[] = "RES: ChangeReservationCmd";
    KxDaemon* d = KxDaemon::theKxDaemon;
    WqStream* s = stream();
    status_ = 1;
    if (!d || !s) return;
    s->decode();
    wq::ChangeReservationBody body;
    wq::BodyFree freed(body);
    auto* r = wq::decode_body(*s, body) ? dynamic_cast<Reservation*>(body.reservation) : nullptr;
    if (!r) {
        dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: failed to receive a Reservation object from the CM.\n");
        status_ = 0;
        return;
    }
    body.reservation = nullptr;
    r->get_ref(fn);
    // Tells the central manager that the reservation was received, not that it was filed. It goes
    // out before the ownership check and the queue update, whose outcome appears only in the log.
    status_ = KxDaemon::send_ack(*s, 0) > 0 ? 1 : 0;
    dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Received Reservation %s from the CM.\n",
             r->reservation_id.c_str());
    dprintfx(D_RESERVATION, "%s\n", printed(*r).c_str());
    // The central manager's word: only a reservation of this daemon is
    // kept here.
    if (r->reservation_id.empty() || r->schedd_host != d->machineName()) {
        dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: Reservation %s of schedd %s is not one of %s; ignored.\n",
                 r->reservation_id.c_str(), r->schedd_host.c_str(), d->machineName().c_str());
        r->rel_ref(fn);
        return;
    }
    ReservationQueue* q = d->reservationQueueStore();
    // Held from the lookup to the insertion, so nobody reading the tree under its lock finds the
    // reservation missing between the removal of the old copy and the arrival of the new one.
    tree_write(d, fn);
    if (Reservation* old = reservation_tree_find(d, r->reservation_id)) {
        dprintfx(D_RESERVATION,
                 "RES: ChangeReservationCmd: Delete existing reservation %s in globalScheddReservationTreePath.\n",
                 r->reservation_id.c_str());
        reservation_tree_remove(d, r->reservation_id);
        // Drops the reference the tree held. A resynchronisation that is still sending the old
        // copy has a reference of its own and can finish with it.
        old->rel_ref(fn);
        // Whether the queue is asked to update or to store depends on what the tree held, not on a
        // look into the queue. Without a queue the rc logged is -1 and the tree is changed all the
        // same.
        const int rc = q ? q->update(*r) : -1;
        dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Update Reservation %s in ReservationQueue, rc=%d.\n",
                 r->reservation_id.c_str(), rc);
    } else {
        const int rc = q ? q->store(*r) : -1;
        dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Store Reservation %s in ReservationQueue, rc=%d.\n",
                 r->reservation_id.c_str(), rc);
    }
    // The reference taken above becomes the tree's.
    reservation_tree_insert(d, r);
    dprintfx(D_RESERVATION,
             "RES: ChangeReservationCmd: Added Reservation %s: globalScheddReservationTreePath.size()=%d\n",
             r->reservation_id.c_str(), reservation_tree_size(d));
    tree_release(d, fn);
}

// ---- RemoveReservation (125) from the central manager --------------------------------

void RemoveReservationInboundTransaction::do_command() {
    static const char fn[] = "RES: RemoveReservationCmd";
    KxDaemon* d = KxDaemon::theKxDaemon;
    WqStream* s = stream();
    status_ = 1;
    if (!d || !s) return;
    s->decode();
    wq::RemoveReservationBody body;
    const char* failed = nullptr;
    if (!wq::decode_body(*s, body, &failed)) {
        if (failed && std::string_view(failed) == "reservation")
            dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Cannot receive reservation_id from CM.\n");
        else
            dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Cannot receive actual reservation end time from CM.\n");
        // Unlike a change or a binding that cannot be read, a removal that cannot be read is
        // answered, with -1; status_ then tells only whether that answer went out.
        status_ = KxDaemon::send_ack(*s, -1) > 0 ? 1 : 0;
        return;
    }
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Received reservation_id=%s\n", body.reservation.c_str());
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Received actual reservaiton end time %d\n", body.end_time);
    tree_write(d, fn);
    // An identifier not in the tree is passed over and still acknowledged with 0, so a removal
    // sent a second time gets the same answer as the first.
    if (Reservation* r = reservation_tree_find(d, body.reservation)) {
        if (d->accountingFlags() & HistoryFile::RESERVATION_ACCOUNTING) {
            dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Appending reservation %s to history file.\n",
                     body.reservation.c_str());
            // The tree lock alone is not enough for this change: the resynchronisation reads
            // reservations under their own lock with the tree lock free. The end time must be set
            // before the history record is written from the reservation.
            r->writeLock(fn);
            r->actual_end_time = body.end_time;
            r->unlock(fn);
            d->appendReservationHistory(r);
        }
        ReservationQueue* q = d->reservationQueueStore();
        const int rc = q ? q->eliminate(*r) : -1;
        dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Removed Reservation %s from ReservationQueue, rc=%d.\n",
                 body.reservation.c_str(), rc);
        dprintfx(D_RESERVATION,
                 "RES: RemoveReservationCmd: Delete existing reservation %s in globalScheddReservationTreePath.\n",
                 body.reservation.c_str());
        reservation_tree_remove(d, body.reservation);
        // Last use of r. The queue entry is eliminated from the object itself, so this release has
        // to come after that and after the removal from the tree.
        r->rel_ref(fn);
    }
    tree_release(d, fn);
    // Sent with the tree lock already released, so a slow connection does not hold up other users
    // of the tree.
    status_ = KxDaemon::send_ack(*s, 0) > 0 ? 1 : 0;
}

// ---- JobBind (126) from the central manager ---------------------------------------

void JobBindInboundTransaction::do_command() {
    static const char fn[] = "RES: JobBindCmd";
    KxDaemon* d = KxDaemon::theKxDaemon;
    WqStream* s = stream();
    status_ = 1;
    if (!d || !s) return;
    dprintfx(D_RESERVATION, "RES: Enter JobBindInboundTransaction::do_command\n");
    s->decode();
    wq::JobBindBody body;
    const char* failed = nullptr;
    if (!wq::decode_body(*s, body, &failed)) {
        if (failed && std::string_view(failed) == "step")
            dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot receive stepid from CM.\n");
        else
            dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot receive reservation_id from CM.\n");
        status_ = 0;
        return;
    }
    dprintfx(D_RESERVATION, "RES: JobBindCmd: Received stepid=%s\n", body.step.c_str());
    dprintfx(D_RESERVATION, "RES: JobBindCmd: Received reservation_id=%s\n", body.reservation.c_str());
    // Acknowledges the receipt only. A step that is then not found, or a queue update that fails,
    // is logged here and does not change the answer.
    const int sent = KxDaemon::send_ack(*s, 0);
    status_ = sent > 0 ? 1 : 0;
    dprintfx(D_RESERVATION, "RES: JobBindCmd: send_ack to CM, rc = %d\n", sent);
    ScheddStep* st = d->findStep(body.step, fn);
    if (!st) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot find step %s.\n", body.step.c_str());
        return;
    }
    // Held across both the change and the queue update, so that the stored step matches the one in
    // memory and no other holder of the lock sees one without the other.
    st->lockStep(fn);
    if (Step* step = st->getStep()) {
        // Kept for the log line, since the next statement overwrites the binding. An empty
        // reservation identifier from the central manager clears it, which is how a step is
        // unbound.
        const String before = step->reservationId.c_str();
        step->reservationId = body.reservation.c_str();
        // Bound (or unbound) now: the request is settled and is not made
        // again when the step is sent to a central manager once more.
        step->requestedReservationId.clear();
        dprintfx(D_RESERVATION, "RES: JobBindCmd: step %s: change reservation_id from (%s) to (%s).\n",
                 body.step.c_str(), before.c_str(), body.reservation.c_str());
        JobQueue* q = d->jobQueueStore();
        // A missing queue and a negative result are handled alike: the failure is logged and the
        // new binding stays in memory.
        if (!q || q->update(*step) < 0)
            dprintfx(D_ALWAYS, "RES: JobBindCmd: JobQueue update failed for Step %s.\n", body.step.c_str());
    }
    st->unlockStep(fn);
    st->rel_stepRef(fn);
}
