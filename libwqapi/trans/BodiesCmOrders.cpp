// The central manager's step orders and the job list of a resynchronisation
// (trans/BodiesCmOrders.h).
#include "trans/BodiesCmOrders.h"

#include "model/Element.h"
#include "model/WqRecordNumbers.h"
#include "net/TransactionCodes.h"

namespace wq {

// Supplies the labels of the order bodies, whose routes are mostly inline in the header, and the
// two tests that tell a reader of an element list where to stop. Both tests look only at the item
// the last route left, so they belong after each decode, and a null item does not count as an end.
const char* JobRemoveBody::name() const {
    return trans_code_label(TC_JobRemove);
}

const char* JobPrioBody::name() const {
    return trans_code_label(TC_JobPrio);
}

const char* JobFlagsBody::name() const {
    return trans_code_label(TC_JobFlags);
}

const char* RemoveDuplicateRemoteJobBody::name() const {
    return trans_code_label(TC_RemoveDuplicateRemoteJobCmd);
}

const char* JobBindBody::name() const {
    return trans_code_label(TC_JobBind);
}

const char* ChangeReservationBody::name() const {
    return trans_code_label(TC_ChangeReservation);
}

bool ChangeReservationBody::route(BodyRoute& r) {
    return r.item("reservation", reservation, WQ_TYPE_RESERVATION);
}

const char* RemoveReservationBody::name() const {
    return trans_code_label(TC_RemoveReservation);
}

const char* ReservationSyncItem::name() const {
    return trans_code_label(TC_ReservationSync);
}

// The integer's value is not looked at: -1 ends the list, and so does 0.
bool ReservationSyncItem::at_end() const {
    return item && item->type() == WQ_TYPE_INTEGER;
}

// Here the value counts too: an integer 29 ends the list, an integer 28 does not. v is compared
// only once to_int has succeeded.
bool SendAllJobsAnswer::at_end() const {
    int v = 0;
    return item && item->type() == WQ_TYPE_INTEGER && item->to_int(v) && v == kEndOfList;
}

}  // namespace wq
