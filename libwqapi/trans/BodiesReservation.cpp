// The reservation query's answer (trans/BodiesReservation.h).
#include "trans/BodiesReservation.h"

#include "model/WqRecordNumbers.h"

namespace wq {

// Routes the count, then the reservations one by one; a count of -1 or 65537 fails after being
// routed.
bool ReservationCountBody::route(BodyRoute& r) {
    return r.item("count", count) && count >= 0 && count <= kMaxQueriedReservations;
}

bool ReservationItemBody::route(BodyRoute& r) {
    return r.item("reservation", reservation, WQ_TYPE_RESERVATION);
}

}  // namespace wq
