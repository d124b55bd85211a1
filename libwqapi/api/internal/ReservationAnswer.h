// The reservation query's answer for the query objects (WqQuery.cpp).
#pragma once

#include <vector>

#include "base/String.h"
#include "model/WqRecordNumbers.h"

class Context;
class Element;
class WqStream;

namespace wq {

// Reads QueryReservations' two records (the count, then the reservations)
// into `objs`, one reference each. The number read, or below 0 with
// `error` saying why.
int read_reservations_answer(WqStream& s, std::vector<Context*>& objs, String& error);

// The fields of a reservation the record does not hold as such (its
// SHARED and REMOVE_ON_IDLE flags, from its mode); null for any other.
Element* reservation_derived_field(Context* object, WQ_Specification field);

}  // namespace wq
