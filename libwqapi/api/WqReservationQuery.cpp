// The reservation query's answer (ReservationAnswer.h).
#include "internal/ReservationAnswer.h"

#include "model/Element.h"
#include "records/Reservation.h"
#include "trans/BodiesReservation.h"
#include "xdr/WqStream.h"

namespace wq {

int read_reservations_answer(WqStream& s, std::vector<Context*>& objs, String& error) {
    s.set_route_flag(kQueryReservationsRouteFlag);
    ReservationCountBody count;
    if (!decode_body(s, count)) {
        error = "the daemon's answer could not be read";
        return -2;
    }
    if (!s.skiprecord()) {
        error = "the daemon's answer ended early";
        return -2;
    }
    for (int i = 0; i < count.count; ++i) {
        ReservationItemBody item;
        BodyFree freed(item);
        if (!decode_body(s, item) || !item.reservation) {
            error = "a reservation of the answer could not be read";
            return -2;
        }
        auto* r = dynamic_cast<Reservation*>(item.reservation);
        if (!r) continue;
        item.reservation = nullptr;
        r->get_ref("WqQuery");
        objs.push_back(r);
    }
    if (count.count > 0) s.skiprecord();
    return static_cast<int>(objs.size());
}

Element* reservation_derived_field(Context* object, WQ_Specification field) {
    auto* r = dynamic_cast<Reservation*>(object);
    if (!r) return nullptr;
    if (field == WQ_RESERVATION_SHARED) return Element::allocate_int(r->isShared() ? 1 : 0);
    if (field == WQ_RESERVATION_REMOVE_ON_IDLE) return Element::allocate_int(r->removeOnIdle() ? 1 : 0);
    return nullptr;
}

}  // namespace wq
