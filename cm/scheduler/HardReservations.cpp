// The backfill cycle's reservation passes: the waiting steps of each
// active reservation, in start-time order, each reservation with a top dog
// of its own unless the preempted steps' pass left one.
//
// The central manager files no step under a reservation yet, so no
// reservation has waiting steps to walk, and none is known to be idle or
// without schedulable steps; the settling of REMOVE_ON_IDLE and SHARED
// reservations waits for those trees.
#include <algorithm>
#include <vector>

#include "cm.h"
#include "scheduler/Hard.h"
#include "util/Debug.h"
#include "util/Reservation.h"

namespace {

// The active reservations in start-time order, each with a reference.
std::vector<Reservation*> active_reservations(cm& d) {
    std::vector<Reservation*> out;
    for (Reservation* r : d.reservations.all()) {
        if (r->state == RESERVATION_ACTIVE || r->state == RESERVATION_ACTIVE_SHARED)
            out.push_back(r);
        else
            r->rel_ref(nullptr);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Reservation* a, const Reservation* b) { return a->start_time < b->start_time; });
    return out;
}

}  // namespace

void Hard::do_dispatching_reservations(cmStep*& topDog, bool firstPassTopDog, time_t& deadline) {
    (void)topDog;
    (void)firstPassTopDog;
    cm* d = cm::thecm;
    if (!d) return;
    std::vector<Reservation*> list = active_reservations(*d);
    for (Reservation* r : list) {
        if (do_dispatching_time_is_up(deadline, "reservation steps")) break;
        dprintfx(D_NEGOTIATE | D_RESERVATION, "RES: Reservation %s has no waiting steps filed under it\n",
                 r->reservation_id.c_str());
    }
    for (Reservation* r : list) r->rel_ref(nullptr);
}
