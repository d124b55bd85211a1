// The reservation commands of the central manager (ReservationCommands.h).
#include "reservations/ReservationCommands.h"

#include <vector>

#include "config/SchedulerKind.h"
#include "core/cm.h"
#include "log/Debug.h"
#include "records/CmdParms.h"
#include "reservations/Reservation.h"
#include "thread/LockTrace.h"
#include "trans/BodiesQuery.h"
#include "trans/BodiesReservation.h"
#include "trans/BodiesSchedd.h"
#include "xdr/WqStream.h"

namespace {

// Tag for the references the query holds from selection until each reservation has been sent;
// get_ref and rel_ref must be given the same one.
const char kQueryRef[] = "QueryReservationsInboundTransaction";

// Exact match by linear scan. An empty list matches nothing, so callers decide what empty means:
// selected() goes by the flags and then rejects everything, while chosen() skips an empty list.
bool listed(const Vector<String>& list, const String& v) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == v) return true;
    return false;
}

// The list selection: each list a flag names must match (the owner, the
// owning group, one of the reserved machines).
bool selected(const Reservation* r, unsigned flags, const QueryParms& q) {
    // The criteria combine with AND: with QUERY_USER and QUERY_GROUP both set, a matching owner in
    // an unlisted group is rejected. With none of the three flags set, each test is skipped and
    // the reservation is kept.
    if ((flags & QueryParms::QUERY_USER) && !listed(q.users, r->owner)) return false;
    if ((flags & QueryParms::QUERY_GROUP) && !listed(q.groups, r->group)) return false;
    if (flags & QueryParms::QUERY_HOST) {
        bool any = false;
        // One shared machine is enough, and the scan stops there. A reservation without reserved
        // nodes never passes a host query.
        for (int i = 0; i < r->reserved_nodes.size() && !any; ++i) any = listed(q.hosts, r->reserved_nodes[i]);
        if (!any) return false;
    }
    return true;
}

}  // namespace

// Selects under the queue lock but sends after releasing it, so a slow client does not hold up the
// queues. The references taken during selection keep the reservations usable in between.
void QueryReservationsInboundTransaction::do_command() {
    static const char fn[] = "QueryReservationsInboundTransaction::do_command";
    dprintfx(D_FULLDEBUG | D_RESERVATION, "RES: Got QueryReservationsCmd\n");
    cm* d = cm::thecm;
    wq::QueryRequestBody body(0);
    const char* failed = nullptr;
    QueryParms* q = nullptr;
    // The cast gives null when the decoded record is of another type; failed may then still be
    // null, hence the fallback text in the message below.
    if (wq::decode_body(*stream_, body, &failed)) q = dynamic_cast<QueryParms*>(body.parms);
    if (!q || !d) {
        dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Cannot read the query record (%s).\n",
                 failed ? failed : "not a query record");
        wq::free_body(body);
        status_ = 0;
        return;
    }
    const unsigned flags = static_cast<unsigned>(q->flags);
    // Identifiers win over QUERY_ALL, and both win over the lists: QUERY_ID with QUERY_ALL gives
    // by_id true and all false, so only the listed identifiers are returned.
    const bool by_id = (flags & QueryParms::QUERY_ID) != 0;
    const bool all = !by_id && (flags & QueryParms::QUERY_ALL) != 0;
    if (all)
        dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_ALL\n");
    else if (by_id)
        dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: %d reservations are on the list\n", q->reservations.size());
    else {
        if (flags & QueryParms::QUERY_HOST)
            dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_HOST: %d hosts are on the list\n",
                     q->hosts.size());
        if (flags & QueryParms::QUERY_USER)
            dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_USER: %d users are on the list\n",
                     q->users.size());
        if (flags & QueryParms::QUERY_GROUP)
            dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_GROUP: %d groups are on the list\n",
                     q->groups.size());
    }

    std::vector<Reservation*> kept;
    TracedLock::read(d->update_queues, fn, "Update Queues");
    for (Reservation* r : d->reservations.all()) {
        const bool keep = by_id ? listed(q->reservations, r->reservation_id) : all ? true : selected(r, flags, *q);
        if (keep) {
            // Taken before the table reference is dropped below, so a kept reservation is never
            // without a reference in this loop.
            r->get_ref(kQueryRef);
            kept.push_back(r);
        } else {
            dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Reservation %s is not on the specified list.\n",
                     r->reservation_id.c_str());
        }
        // Each entry of the walk carries a "ReservationTable" reference, which has to be returned
        // whether or not the entry was kept.
        r->rel_ref("ReservationTable");
    }
    TracedLock::release(d->update_queues, fn, "Update Queues");
    // q points into body, so the request must not be touched after this; what follows needs only
    // kept.
    wq::free_body(body);

    stream_->encode();
    stream_->set_route_flag(wq::kQueryReservationsRouteFlag);
    wq::ReservationCountBody count;
    // The count goes out ahead of the items, telling the reader how many to expect. It is sent
    // even when nothing was selected, as 0.
    count.count = static_cast<int>(kept.size());
    status_ = wq::encode_body(*stream_, count);
    if (!status_) dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Failed to send the number of reservations to API.\n");
    // Runs to the end even after a failure, because each entry still owes a rel_ref. With three
    // kept and the second failing, the third is not sent but its reference is released.
    for (Reservation* r : kept) {
        if (status_) {
            dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: send reservation %s to API.\n",
                     r->reservation_id.c_str());
            // Copied under the reservation's read lock: a timer queue may
            // change it meanwhile.
            wq::ReservationItemBody item;
            r->readLock(fn);
            item.reservation = r;
            const int sent = wq::encode_body(*stream_, item, nullptr, false);
            // item only borrows the reservation, so the pointer is cleared before item goes out of
            // scope.
            item.reservation = nullptr;
            r->unlock(fn);
            if (!sent) {
                dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Failed to send reservation %s to API.\n",
                         r->reservation_id.c_str());
                status_ = 0;
            }
        }
        r->rel_ref(kQueryRef);
    }
    // Ends the record once, after the last item; skipped when an earlier send failed.
    if (status_ && !wq::end_body_record(*stream_)) {
        dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Failed to send endofrecord to API.\n");
        status_ = 0;
    }
    // Every path past the selection reaches this reset, so the route flag does not stay set on the
    // stream after the reply.
    stream_->set_route_flag(0);
}

// ---- RemoveReservation (125) ----------------------------------------------------------------

namespace {

const char kRemoveRef[] = "RemoveReservationInboundTransaction";

// The owner, group and machine selection of a request without identifiers.
bool chosen(const Reservation* r, const WqRemoveReservationParms& p) {
    // No flags here, unlike selected(): a list counts only when it has entries. With all three
    // empty, every reservation is chosen, and the permission check in do_command decides what is
    // really cancelled.
    if (p.users.size() && !listed(p.users, r->owner)) return false;
    if (p.groups.size() && !listed(p.groups, r->group)) return false;
    if (p.hosts.size()) {
        bool any = false;
        for (int i = 0; i < r->reserved_nodes.size() && !any; ++i) any = listed(p.hosts, r->reserved_nodes[i]);
        if (!any) return false;
    }
    return true;
}

// Sends the single result code of a command. A failed send is only logged; the caller is not told.
void answer(WqStream& s, int code) {
    s.encode();
    wq::AckBody a(code);
    if (!wq::encode_body(s, a)) dprintfx(D_ALWAYS, "RES: Cannot send the answer %d of a reservation command.\n", code);
}

}  // namespace

RemoveReservationInboundTransaction::~RemoveReservationInboundTransaction() {
    // Wakes the negotiator however the request ended, refusals included.
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}

void RemoveReservationInboundTransaction::do_command() {
    static const char fn[] = "RES: RemoveReservationInboundTransaction::do_command";
    dprintfx(D_RESERVATION, "RES: Got RemoveReservationCmd from API\n");
    cm* d = cm::thecm;
    if (!d) return;
    // Checked before the request is decoded, so the refusal is sent without reading the body.
    if (!d->backfill_scheduling()) {
        dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: %s: Advance Reservation does not support the %s scheduler.\n",
                 "RESERVATION_SCHEDULER_NOT_SUPPORTED", wq::scheduler_kind_name(d->configured_scheduler()));
        answer(*stream_, -14);
        return;
    }
    wq::RemoveReservationRequestBody body;
    // Ties the release of body to this scope, which covers the early return below and keeps p
    // usable to the end of the function.
    wq::BodyFree freed(body);
    auto* p = wq::decode_body(*stream_, body) ? dynamic_cast<WqRemoveReservationParms*>(body.parms) : nullptr;
    // An unreadable or rejected request gets no answer code, only status_ 0.
    if (!p || !initialize_for_usercommand(p)) {
        dprintfx(D_ALWAYS, "Error found processing RemoveReservationCmd.\n");
        status_ = 0;
        return;
    }
    const String who = userName();
    const bool admin = requester_is_admin();
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: requestor=%s, isWQadmin=%d\n", who.c_str(), admin ? 1 : 0);
    int rc = 0;
    std::vector<Reservation*> picked;
    TracedLock::write(d->update_queues, fn, "Update Queues");
    // "all" is special only as the sole identifier; in a longer list it is looked up like any
    // other name.
    const bool every = p->ids.size() == 1 && p->ids[0] == "all";
    if (every || p->ids.size() == 0) {
        for (Reservation* r : d->reservations.all()) {
            if (every || chosen(r, *p)) {
                r->get_ref(kRemoveRef);
                picked.push_back(r);
            }
            r->rel_ref("ReservationTable");
        }
    } else {
        for (int i = 0; i < p->ids.size(); ++i) {
            Reservation* r = d->reservations.find(p->ids[i]);
            if (!r) {
                dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Reservation %s does not exist.\n", p->ids[i].c_str());
                // A missing identifier does not stop the others: for one unknown and one removable
                // reservation, the second is still cancelled and the answer is -17.
                if (rc == 0) rc = -17;
                continue;
            }
            // Same order as in the walk: own reference first, then the one that came with find().
            // An identifier given twice is picked twice, with one reference for each pick.
            r->get_ref(kRemoveRef);
            r->rel_ref("ReservationTable");
            picked.push_back(r);
        }
    }
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: # of reservations to be removed=%d.\n",
             static_cast<int>(picked.size()));
    for (Reservation* x : picked) {
        auto* r = static_cast<cmReservation*>(x);
        // An ignored request leaves rc alone, so asking again for a cancelled reservation can
        // still be answered with 0.
        if (r->state == RESERVATION_CANCEL || r->state == RESERVATION_COMPLETE) {
            dprintfx(D_ALWAYS,
                     "RES: RemoveReservationCmd: Reservation %s is in the %s state. Remove request is ignored.\n",
                     r->reservation_id.c_str(), r->stateName());
        } else if (admin || r->owner == who) {
            // A reservation need not be in all four places; the results only feed the log line and
            // do not affect rc.
            const int su = d->reservationsetupqueue.remove(r), st = d->reservationstartqueue.remove(r),
                      en = d->reservationendqueue.remove(r), ac = d->remove_active_reservation(r);
            dprintfx(
                D_QUEUE | D_RESERVATION,
                "RES: RemoveReservationCmd: Reservation %s has been removed from the setup(%s), start(%s), and end "
                "queues(%s) and active_reservation_path(%s).\n",
                r->reservation_id.c_str(), su ? "OK" : "NOTOK", st ? "OK" : "NOTOK", en ? "OK" : "NOTOK",
                ac ? "OK" : "NOTOK");
            r->setReservationStatus(RESERVATION_CANCEL);
            // The reservation's own lock is needed as well as the queue lock, since a query
            // encodes reservations under the read lock after it has let go of update_queues.
            r->writeLock("void Reservation::incrementReservationUpdateCount()");
            ++r->update_count;
            r->unlock("void Reservation::incrementReservationUpdateCount()");
            dprintfx(D_RESERVATION,
                     "RES: RemoveReservationCmd: the state of Reservation %s has been changed to CANCEL.\n",
                     r->reservation_id.c_str());
            // Cancelling ends here with a hand-over to the remove queue; this function does not
            // take the reservation out of d->reservations itself.
            d->reservationremovequeue.insert(r);
        } else {
            dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: %s has no permission to remove reservation %s.\n",
                     who.c_str(), r->reservation_id.c_str());
            // Overwrites an earlier -17, so a refusal takes precedence in the single code
            // returned. Reservations already cancelled in this loop stay cancelled.
            rc = -19;
        }
        // Done for every outcome, and only after the last use of r.
        x->rel_ref(kRemoveRef);
    }
    // Released before answering, so that sending to the client does not keep the queues
    // write-locked.
    TracedLock::release(d->update_queues, fn, "Update Queues");
    answer(*stream_, rc);
}
