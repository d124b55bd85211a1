// The reservation query's answer (fwork/BodiesReservation.h).
#include "fwork/BodiesReservation.h"

#include "util/WqRecordNumbers.h"

namespace wq {

bool ReservationCountBody::route(BodyRoute& r) {
    return r.item("count", count) && count >= 0 && count <= kMaxQueriedReservations;
}

bool ReservationItemBody::route(BodyRoute& r) {
    return r.item("reservation", reservation, WQ_TYPE_RESERVATION);
}

}  // namespace wq
