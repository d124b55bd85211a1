// The backfill cycle's reservation passes. Each started reservation, in
// start-time order, has its waiting (bound) steps walked with a top dog of
// its own (unless the preempted steps' pass left one); the machine tests
// keep a bound step on its reservation's machines. Then a REMOVE_ON_IDLE
// reservation that has become idle is cancelled and leaves for the remove
// queue, and a SHARED one with nothing left to schedule is shared.
//
// Idle means no bound step runs, none waits as the top dog, and none of
// its steps was handed to the start collection in this cycle: a step
// about to start keeps its reservation alive.
#include <algorithm>
#include <vector>

#include "core/cm.h"
#include "log/Debug.h"
#include "records/Reservation.h"
#include "reservations/Reservation.h"
#include "scheduler/Hard.h"
#include "scheduler/HardInternal.h"
#include "state/StepQueue.h"
#include "state/cmStep.h"

namespace {

const char kPassRef[] = "Hard::do_dispatching_reservations";

void raise_update_count(cmReservation* r) {
    static const char fn[] = "void Reservation::incrementReservationUpdateCount()";
    dprintfx(D_LOCKING, "RES: %s: Attempting to lock Reservation %s for write, value = %d\n", fn,
             r->reservation_id.c_str(), r->lockValue());
    r->writeLock(fn);
    dprintfx(D_LOCKING, "RES: %s: Got Reservation write lock, value = %d\n", fn, r->lockValue());
    ++r->update_count;
    dprintfx(D_LOCKING, "RES: %s: Releasing lock on Reservation %s , value = %d\n", fn, r->reservation_id.c_str(),
             r->lockValue());
    r->unlock(fn);
}

}  // namespace

void Hard::do_dispatching_reservations(cmStep*& topDog, bool firstPassTopDog, time_t& deadline) {
    cm* d = cm::thecm;
    if (!d) return;
    // "Update Queues" is held by the cycle; the list is walked from a copy
    // so that a reservation leaving it meanwhile is still safe to look at.
    std::vector<cmReservation*> list = d->active_reservation_path;
    for (cmReservation* r : list) r->get_ref(kPassRef);
    std::vector<cmReservation*> removal;
    for (cmReservation* r : list) {
        if (do_dispatching_time_is_up(deadline, "reservation steps")) break;
        std::vector<cmStep*> waiting = r->waiting_steps(kPassRef);
        if (!waiting.empty()) {
            dprintfx(D_NEGOTIATE | D_RESERVATION, "RES: Calling do_dispatching for reservation %s with %d steps\n",
                     r->reservation_id.c_str(), static_cast<int>(waiting.size()));
            if (!firstPassTopDog) topDog = nullptr;
            StepQueue tree(step_prio_compare_v, 8);
            for (cmStep* s : waiting) tree.insert(s);
            do_dispatching(tree, topDog, deadline, r);
        }
        bool starting = false;
        for (cmStep* s : waiting) {
            if (hard_detail::on_collection(s)) starting = true;
            s->rel_ref(kPassRef);
        }
        const bool holds_top_dog = topDog && r->waiting_count() > 0;
        if (r->removeOnIdle() && r->running_count() == 0 && !holds_top_dog && !starting) {
            dprintfx(D_ALWAYS, "RES: Reservation %s with REMOVE_ON_IDLE mode set is now idle and will be removed.\n",
                     r->reservation_id.c_str());
            removal.push_back(r);
        } else if (r->isShared() && r->state == RESERVATION_ACTIVE && !holds_top_dog) {
            dprintfx(D_ALWAYS,
                     "RES: Reservation %s with SHARED mode set has no more schedulable steps and will be shared.\n",
                     r->reservation_id.c_str());
            r->setReservationStatus(RESERVATION_ACTIVE_SHARED);
            raise_update_count(r);
            d->send_reservation_data(r);
        }
    }
    for (cmReservation* r : removal) {
        d->reservationendqueue.remove(r);
        d->remove_active_reservation(r);
        dprintfx(D_QUEUE | D_RESERVATION,
                 "RES: REMOVE_ON_IDLE: Reservation %s has been removed from the reservationendqueue and "
                 "active_reservation_path.\n",
                 r->reservation_id.c_str());
        r->setReservationStatus(RESERVATION_CANCEL);
        raise_update_count(r);
        dprintfx(D_RESERVATION, "RES: REMOVE_ON_IDLE: the state of Reservation %s has been changed to CANCEL.\n",
                 r->reservation_id.c_str());
        d->reservationremovequeue.insert(r);
    }
    for (cmReservation* r : list) r->rel_ref(kPassRef);
}
