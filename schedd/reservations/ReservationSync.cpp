// Resynchronising the reservations with the central manager
// (ReservationTransactions.h): SendAllReservations (131) from it is
// answered 1 and queues ReservationSync (132), which sends every
// reservation of the tree, takes the central manager's copies of this
// daemon's reservations in return and files them over the stored ones.
#include <string>
#include <vector>

#include "core/KxDaemon.h"
#include "core/ScheddRecords.h"
#include "log/Debug.h"
#include "model/Element.h"
#include "model/WqRecordNumbers.h"
#include "records/Machine.h"
#include "records/Reservation.h"
#include "reservations/ReservationTransactions.h"
#include "reservations/SendAllReservations.h"
#include "store/JobQueue.h"
#include "thread/LockTrace.h"
#include "trans/BodiesCmOrders.h"
#include "trans/BodiesProtocol.h"
#include "trans/BodiesSchedd.h"
#include "xdr/WqStream.h"

// The tree operations of ReservationTransactions.cpp (under the tree lock).
Reservation* reservation_tree_find(KxDaemon* d, const String& id);
bool reservation_tree_remove(KxDaemon* d, const String& id);
bool reservation_tree_insert(KxDaemon* d, Reservation* r);

namespace {

const char kTreeLock[] = "globalScheddReservationTreeLock";
const char kSync[] = "RES_SYNC: ReservationSyncOutboundTransaction::do_command";

// The number of an identifier host.number.r; 0 when it has none.
int reservation_number_of(const String& id) {
    // Works from the end of the text, so dots in the host name do no harm: "a.b.12.r" loses ".r",
    // the last dot then leaves "12", and the result is 12. Text without the ".r" ending or without
    // a dot before the number gives 0.
    std::string s = id.c_str();
    if (s.size() < 2 || s.compare(s.size() - 2, 2, ".r") != 0) return 0;
    s.resize(s.size() - 2);
    const size_t dot = s.rfind('.');
    if (dot == std::string::npos) return 0;
    const std::string digits = s.substr(dot + 1);
    // Nine digits at most keep std::stoi within an int (999999999 fits), so it cannot throw for
    // range. The digit test also turns away signs and blanks, which stoi itself would accept.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::stoi(digits);
}

}  // namespace

// The request carries nothing that is read here, so its record is skipped before the answer. The
// exchange is queued only once the acknowledgement has gone out; when that fails, nothing is
// queued and status_ stays 0.
void SendAllReservationsInboundTransaction::do_command() {
    KxDaemon* d = KxDaemon::theKxDaemon;
    WqStream* s = stream();
    dprintfx(D_SCHEDD | D_RESERVATION, "RES: SEND_ALL_RESERVATIONS received from CM.\n");
    if (s) s->skiprecord();
    status_ = s && KxDaemon::send_ack(*s, 1) > 0 ? 1 : 0;
    if (status_ <= 0) {
        dprintfx(D_ALWAYS, "RES: SEND_ALL_RESERVATIONS: Error sending acknowledgement to CM.\n");
        return;
    }
    if (d) d->queueNegotiator(new ReservationSyncOutboundTransaction());
}

ReservationSyncOutboundTransaction::ReservationSyncOutboundTransaction()
    : OutboundTransAction(wq::TC_ReservationSync, WQ_STREAM_SOCKET) {
    setSendingKind(2);
    setReceivingKind(3);
}

ReservationSyncOutboundTransaction::~ReservationSyncOutboundTransaction() = default;

int ReservationSyncOutboundTransaction::reInit(int) {
    // Counted before the comparison: the call that brings retries_ to kRetryLimit still resends,
    // and the next one gives up.
    ++retries_;
    return retries_ <= kRetryLimit ? REINIT_RESEND : REINIT_GIVE_UP;
}

// Runs in fixed phases on one stream: collect under the tree lock, send, turn round and receive up
// to the end marker, file what came, then acknowledge. Both sides must keep this order, since each
// phase starts where the other side stops writing.
void ReservationSyncOutboundTransaction::do_command() {
    KxDaemon* d = KxDaemon::theKxDaemon;
    WqStream* s = stream();
    if (!d || !s) {
        setStatus(0);
        return;
    }
    dprintfx(D_SCHEDD | D_RESERVATION, "RES_SYNC: Sending all reservations to CM.\n");
    std::vector<Reservation*> mine;
    TracedLock::read(d->globalScheddReservationTreeLock, kSync, kTreeLock, LockTraceForm::TreeValue, "RES: ");
    {
        BTreePath& tree = d->trees().globalScheddReservationTreePath;
        BT_Path::Stack path(0, 5);
        for (void* e = tree.locate_first(path); e; e = tree.locate_next(path)) {
            auto* r = static_cast<Reservation*>(e);
            // The reference is taken while the tree lock is still held. After the release another
            // thread may remove this reservation from the tree and drop the tree's reference, and
            // the pointer in mine must outlive that.
            r->get_ref(kSync);
            mine.push_back(r);
        }
    }
    TracedLock::release(d->globalScheddReservationTreeLock, kSync, kTreeLock, LockTraceForm::TreeValue, "RES: ");

    // Each one is written under its own lock, with the tree lock free.
    s->encode();
    int sent = 0;
    bool ok = true;
    for (Reservation* r : mine) {
        // After a failed write nothing more is sent, but the loop runs on to the end so that the
        // references collected above are all given back.
        if (ok) {
            r->readLock(kSync);
            dprintfx(D_RESERVATION, "RES_SYNC: Sending reservation %s.\n", r->reservation_id.c_str());
            wq::ReservationSyncItem item;
            item.item = r;
            ok = wq::encode_body(*s, item, nullptr, false) != 0;
            r->unlock(kSync);
            if (ok) ++sent;
        }
        r->rel_ref(kSync);
    }
    if (!ok) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending reservations to CM.\n");
        setStatus(0);
        return;
    }
    dprintfx(D_RESERVATION, "RES_SYNC: Sending end of reservations marker.\n");
    {
        wq::ReservationSyncItem end;
        // The marker travels as an integer element in the same kind of item as a reservation, so
        // the reader tells the two apart by type. It belongs to this block and is deallocated
        // whether or not it could be written.
        end.item = Element::allocate_int(wq::ReservationSyncItem::kEndOfAnswer);
        ok = wq::encode_body(*s, end, nullptr, false) != 0;
        end.item->deallocate();
    }
    if (!ok) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending end of reservations marker to CM.\n");
        setStatus(0);
        return;
    }
    dprintfx(D_RESERVATION, "RES_SYNC: Sending endofrecord.\n");
    if (!wq::end_body_record(*s)) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to CM.\n");
        setStatus(0);
        return;
    }

    s->decode();
    dprintfx(D_SCHEDD | D_RESERVATION, "RES_SYNC: Receiving reservations from CM.\n");
    // Stays false when decoding fails before an end was seen. The reservations received until then
    // are still filed below, and only afterwards is the exchange marked as failed.
    bool whole = false;
    std::vector<Reservation*> theirs;
    const String me = d->machineName();
    for (;;) {
        wq::ReservationSyncItem item;
        if (!wq::decode_body(*s, item) || !item.item) {
            dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from CM.\n");
            break;
        }
        Element* e = item.item;
        // Takes the element out of the item, so from here this loop must dispose of it: a
        // reservation through its reference count, anything else through discard_element.
        item.item = nullptr;
        if (auto* r = dynamic_cast<Reservation*>(e)) {
            r->get_ref(kSync);
            dprintfx(D_RESERVATION, "RES_SYNC: Receiving reservation %s, update_count %d, from CM.\n",
                     r->reservation_id.c_str(), r->update_count);
            // The central manager's word: only this daemon's reservations
            // are filed here, and no more than one answer may carry.
            if (r->reservation_id.empty() || r->schedd_host != me || static_cast<int>(theirs.size()) >= kMaxReceived) {
                dprintfx(D_ALWAYS, "RES_SYNC: Reservation %s of schedd %s is not taken.\n", r->reservation_id.c_str(),
                         r->schedd_host.c_str());
                // A refused reservation gives back the reference just taken, and reading goes on.
                // Stopping here would leave the remaining items and the end marker unread on the
                // stream. The limit bounds what is held in memory, not how many items are read.
                r->rel_ref(kSync);
                continue;
            }
            theirs.push_back(r);
            continue;
        }
        // The type alone ends the list; the integer's value is not looked at.
        if (e->type() == WQ_TYPE_INTEGER) {
            dprintfx(D_RESERVATION, "RES_SYNC: End of reservations from CM.\n");
            whole = true;
        } else {
            // Reading stops here; what came before is applied and the
            // exchange still ends with the acknowledgement.
            dprintfx(D_ALWAYS, "RES_SYNC: Received unexpected data type (%d:%s) from CM.\n", e->sub_type(),
                     e->type_name());
            whole = true;
        }
        wq::discard_element(e);
        break;
    }

    ReservationQueue* q = d->reservationQueueStore();
    for (Reservation* r : theirs) {
        // Taken anew for each reservation, so other users of the tree get their turn in between.
        // Within one turn the removal, the queue update and the insertion look like a single step
        // to whoever reads the tree under its lock.
        TracedLock::write(d->globalScheddReservationTreeLock, kSync, kTreeLock, LockTraceForm::TreeValue, "RES: ");
        if (Reservation* old = reservation_tree_find(d, r->reservation_id)) {
            dprintfx(D_RESERVATION, "RES_SYNC: Replacing existing reservation with reservation from CM.\n");
            // Has to come before the insertion, which refuses an identifier already in the tree.
            // The old object stays valid until its release below, because removal from the tree
            // does not drop the tree's reference. An identifier sent twice in one answer also
            // comes this way the second time.
            reservation_tree_remove(d, r->reservation_id);
            const int rc = q ? q->update(*r) : -1;
            dprintfx(D_RESERVATION, "RES_SYNC: Update Reservation %s in ReservationQueue, rc=%d.\n",
                     r->reservation_id.c_str(), rc);
            old->rel_ref(kSync);
        } else {
            // The number counter moves past every number the central
            // manager knows of.
            const int number = reservation_number_of(r->reservation_id);
            // For "host.12.r" the queue is given 12. An identifier with no usable number yields 0
            // and leaves the counter alone. Without a queue the rc logged is -1 and the
            // reservation is still put in the tree.
            if (q && number > 0) q->setCluster(number);
            const int rc = q ? q->store(*r) : -1;
            dprintfx(D_RESERVATION, "RES_SYNC: Store Reservation %s in ReservationQueue, rc=%d.\n",
                     r->reservation_id.c_str(), rc);
        }
        // The collected reference becomes the tree's.
        if (!reservation_tree_insert(d, r)) r->rel_ref(kSync);
        TracedLock::release(d->globalScheddReservationTreeLock, kSync, kTreeLock, LockTraceForm::TreeValue, "RES: ");
    }
    const int received = static_cast<int>(theirs.size());
    // Checked after the filing on purpose of order: what arrived is kept although the status says
    // failure. If the exchange is run again, those reservations are found by identifier and
    // replaced, not doubled.
    if (!whole) {
        setStatus(0);
        return;
    }
    dprintfx(D_RESERVATION, "RES_SYNC: Receiving endofrecord.\n");
    // Finishes the incoming record before the stream is turned to writing for the acknowledgement.
    if (!s->skiprecord()) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error receiving endofrecord.\n");
        setStatus(0);
        return;
    }
    s->encode();
    dprintfx(D_RESERVATION, "RES_SYNC: Sending acknowledgement to CM.\n");
    if (KxDaemon::send_ack(*s, 0) <= 0) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error Sending acknowledgement to CM.\n");
        setStatus(0);
        return;
    }
    dprintfx(D_RESERVATION, "RES_SYNC: Sending endofrecord.\n");
    dprintfx(D_SCHEDD | D_RESERVATION, "RES_SYNC: Sent %d reservations to CM, received %d reservations from CM.\n",
             sent, received);
}
