// The reservation commands of the central manager (ReservationCommands.h).
#include "ReservationCommands.h"

#include <vector>

#include "Reservation.h"
#include "cm.h"
#include "fwork/BodiesQuery.h"
#include "fwork/BodiesReservation.h"
#include "thread/LockTrace.h"
#include "util/CmdParms.h"
#include "util/Debug.h"
#include "util/WqStream.h"

namespace {

// Labels the reference this handler takes on each selected reservation, so that taking and giving
// back use the same name.
const char kQueryRef[] = "QueryReservationsInboundTransaction";

// An empty list matches nothing, so a flag sent with an empty list selects no reservation.
bool listed(const Vector<String>& list, const String& v) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == v) return true;
    return false;
}

// The list selection: each list a flag names must match (the owner, the
// owning group, one of the reserved machines).
bool selected(const Reservation* r, unsigned flags, const QueryParms& q) {
    // A flag that is not set restricts nothing: with none of the three set, every reservation
    // passes.
    if ((flags & QueryParms::QUERY_USER) && !listed(q.users, r->owner)) return false;
    if ((flags & QueryParms::QUERY_GROUP) && !listed(q.groups, r->group)) return false;
    if (flags & QueryParms::QUERY_HOST) {
        // One machine in common is enough: nodes a, b, c against hosts b, d match at b and the
        // loop stops there. A reservation without nodes never matches.
        bool any = false;
        for (int i = 0; i < r->reserved_nodes.size() && !any; ++i) any = listed(q.hosts, r->reserved_nodes[i]);
        if (!any) return false;
    }
    return true;
}

}  // namespace

// Works in two phases: under the lock it picks the reservations and takes a reference on each,
// then it writes the answer with the lock released, so a slow client does not hold up the queues.
void QueryReservationsInboundTransaction::do_command() {
    static const char fn[] = "QueryReservationsInboundTransaction::do_command";
    dprintfx(D_FULLDEBUG | D_RESERVATION, "RES: Got QueryReservationsCmd\n");
    cm* d = cm::thecm;
    wq::QueryRequestBody body(0);
    const char* failed = nullptr;
    QueryParms* q = nullptr;
    // The cast gives null for a record of another kind, which is then refused like a failed read.
    // q points into body and must not be used once body is freed.
    if (wq::decode_body(*stream_, body, &failed)) q = dynamic_cast<QueryParms*>(body.parms);
    if (!q || !d) {
        dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Cannot read the query record (%s).\n",
                 failed ? failed : "not a query record");
        wq::free_body(body);
        status_ = 0;
        return;
    }
    const unsigned flags = static_cast<unsigned>(q->flags);
    const bool by_id = (flags & QueryParms::QUERY_ID) != 0;
    // Identifiers win: with QUERY_ID and QUERY_ALL both set, all is false and only the listed
    // reservations are kept.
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
            r->get_ref(kQueryRef);
            kept.push_back(r);
        } else {
            dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Reservation %s is not on the specified list.\n",
                     r->reservation_id.c_str());
        }
        // Given back for kept and skipped reservations alike; a kept one already has this
        // handler's own reference by now.
        r->rel_ref("ReservationTable");
    }
    TracedLock::release(d->update_queues, fn, "Update Queues");
    wq::free_body(body);

    stream_->encode();
    stream_->set_route_flag(wq::kQueryReservationsRouteFlag);
    wq::ReservationCountBody count;
    // The count is fixed before any item goes out, so after a failed send the client has been told
    // of more reservations than it receives.
    count.count = static_cast<int>(kept.size());
    status_ = wq::encode_body(*stream_, count);
    if (!status_) dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Failed to send the number of reservations to API.\n");
    // Runs to the end even after a failure, because each pass also gives back a reference.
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
            // The item only borrows the reservation, so the pointer is cleared before the lock is
            // released.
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
    // Closes the one record that holds all the items; it is also sent when none was selected.
    if (status_ && !wq::end_body_record(*stream_)) {
        dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Failed to send endofrecord to API.\n");
        status_ = 0;
    }
    stream_->set_route_flag(0);
}
