// The four reservation timer queues (Reservation.h): setup, start, end and
// remove. Each process() runs on its queue's timer thread under "Update
// Queues"; a reservation taken out of a queue by a removal or a change
// in the meantime, or no longer in the state the queue stands for, is
// left alone.
#include <climits>

#include "core/cm.h"
#include "log/Debug.h"
#include "reservations/Reservation.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"

namespace {

// Both casts are static, so nothing is checked at run time: an entry that is not a cmReservation
// must never get into these queues.
cmReservation* res_of(Context* c) {
    return static_cast<cmReservation*>(static_cast<Reservation*>(c));
}

// Yields -1, 0 or 1 without subtracting the values, which could overflow: order(5, 9) is 0 - 1 =
// -1.
int order(long long a, long long b) {
    return (a > b) - (a < b);
}

// The pointer is into the reservation's own string, so it is good only while the reservation lives
// and its id is unchanged.
const char* rid(cmReservation* r) {
    return r->reservation_id.c_str();
}

// Nonzero means success here, unlike the 0 that the process() methods return.
const char* ok(int rc) {
    return rc ? "OK" : "FAILED";
}

// Takes the reservation's own lock while run() already holds "Update Queues"; code needing both
// must keep that order or risk a deadlock.
void bump_update_count(cmReservation* r) {
    r->writeLock("void Reservation::incrementReservationUpdateCount()");
    ++r->update_count;
    r->unlock("void Reservation::incrementReservationUpdateCount()");
}

}  // namespace

// Equal start times fall back to the id, so two different reservations do not compare as the same
// entry.
int reservation_start_time_compare(void* a, void* b) {
    auto* x = res_of(static_cast<Context*>(a));
    auto* y = res_of(static_cast<Context*>(b));
    if (int c = order(x->start_time, y->start_time)) return c;
    return compare(x->reservation_id, y->reservation_id);
}

// Orders by planned end, with the start widened before the addition so that a large sum cannot
// overflow an int. A start of 1000 with duration 600 (1600) sorts after a start of 1200 with
// duration 300 (1500).
int reservation_end_time_compare(void* a, void* b) {
    auto* x = res_of(static_cast<Context*>(a));
    auto* y = res_of(static_cast<Context*>(b));
    if (int c = order(static_cast<long long>(x->start_time) + x->duration,
                      static_cast<long long>(y->start_time) + y->duration))
        return c;
    return compare(x->reservation_id, y->reservation_id);
}

// The frame shared by the four process() methods: it dequeues the entry, then calls work only if
// the entry was still queued and its state is expected or also. A queue that accepts a single
// state passes it twice. work runs with "Update Queues" held for writing and may use cm::thecm
// unchecked, since a null one returns early with the entry untouched. The result is 0 on every
// path, so it does not tell whether work ran.
int ReservationTimerQueue::run(Context* e, const char* fn, int expected, int also, void (*work)(cmReservation*)) {
    cm* d = cm::thecm;
    cmReservation* r = res_of(e);
    if (!d) return 0;
    TracedLock::write(d->update_queues, name_, "Update Queues");
    // Keeps r alive through dequeue and work, whatever references they drop, because the log lines
    // still read its id and state.
    r->get_ref(fn);
    // The entry may have gone while this thread waited for the lock, so the result decides whether
    // work may run. An entry in the wrong state leaves the queue too.
    const int was_there = dequeue(e);
    dprintfx(D_RESERVATION | D_QUEUE, "RES: %s: Reservation %s has been removed from the queue(%s)\n", name_, rid(r),
             ok(was_there));
    // A reservation cancelled, changed or removed since it came due here
    // is not moved on by what is left of it.
    if (was_there && (r->state == expected || r->state == also))
        work(r);
    else
        dprintfx(D_RESERVATION, "RES: %s: Reservation %s (state %s) is no longer due here; it is left alone.\n", name_,
                 rid(r), r->stateName());
    // This may be the last reference, so r must not be used below.
    r->rel_ref(fn);
    TracedLock::release(d->update_queues, name_, "Update Queues");
    return 0;
}

// ---- setup -------------------------------------------------------------------------------

ReservationSetupQueue::ReservationSetupQueue()
    : ReservationTimerQueue(reservation_start_time_compare, "ReservationSetupQueue::process") {}

// With start_time 10000 and setup_time 600 the reservation is due at 9400.
time_t ReservationSetupQueue::get_timestamp(Context* e) {
    cmReservation* r = res_of(e);
    return static_cast<time_t>(r->start_time) - r->setup_time;
}

int ReservationSetupQueue::process(Context* e) {
    dprintfx(D_RESERVATION, "RES: ReservationSetupQueue::process: Reservation %s has reached its setup begin time.\n",
             rid(res_of(e)));
    return run(e, "virtual int ReservationSetupQueue::process(Context*)", RESERVATION_WAITING, RESERVATION_WAITING,
               [](cmReservation* r) {
                   // The state must be SETUP by the time the start queue handles the reservation,
                   // as that queue leaves any other state alone.
                   r->setReservationStatus(RESERVATION_SETUP);
                   dprintfx(D_RESERVATION,
                            "RES: ReservationSetupQueue::process: the state of Reservation %s has been changed to "
                            "SETUP.\n",
                            rid(r));
                   const int rc = cm::thecm->reservationstartqueue.insert(r);
                   dprintfx(D_RESERVATION | D_QUEUE,
                            "RES: ReservationSetupQueue::process: Reservation %s has been enqueued to "
                            "reservationstartqueue(%s).\n",
                            rid(r), ok(rc));
               });
}

// ---- start -------------------------------------------------------------------------------

ReservationStartQueue::ReservationStartQueue()
    : ReservationTimerQueue(reservation_start_time_compare, "ReservationStartQueue::process") {}

time_t ReservationStartQueue::get_timestamp(Context* e) {
    return res_of(e)->start_time;
}

int ReservationStartQueue::process(Context* e) {
    dprintfx(D_RESERVATION, "RES: ReservationStartQueue::process: Reservation %s has reached its start time\n",
             rid(res_of(e)));
    run(e, "virtual int ReservationStartQueue::process(Context*)", RESERVATION_SETUP, RESERVATION_SETUP,
        [](cmReservation* r) {
            cm* d = cm::thecm;
            r->setReservationStatus(RESERVATION_ACTIVE);
            bump_update_count(r);
            r->writeLock("void Reservation::setActualReservationStartTime(long int)");
            // The real start, which may be later than start_time. The end queue still counts from
            // start_time, so a late start shortens the reservation.
            r->actual_start_time = static_cast<int>(Clock::now());
            r->unlock("void Reservation::setActualReservationStartTime(long int)");
            // Comes after the new state, count and actual start are set, so that what is sent can
            // reflect them.
            d->send_reservation_data(r);
            dprintfx(D_RESERVATION,
                     "RES: ReservationStartQueue::process: the state of Reservation %s has been changed to ACTIVE\n",
                     rid(r));
            const int rc = d->reservationendqueue.insert(r);
            dprintfx(D_RESERVATION | D_QUEUE,
                     "RES: ReservationStartQueue::process: Reservation %s has been enqueued to "
                     "reservationendqueue(%s)\n",
                     rid(r), ok(rc));
            const int ra = d->add_active_reservation(r);
            dprintfx(D_RESERVATION | D_QUEUE,
                     "RES: ReservationStartQueue::process: Reservation %s has been enqueued to "
                     "active_reservation_path(%s). Actual start time=%d.\n",
                     rid(r), ok(ra), r->actual_start_time);
        });
    // Bound steps may start at once.
    dprintfx(D_NEGOTIATE, "ReservationStartQueue:process requests NEGOTIATOR CYCLE\n");
    // Done after run() has released "Update Queues", and also when the reservation was left alone.
    // cm::thecm is tested again because run() returns 0 for a null one as well.
    if (cm::thecm && cm::thecm->settings().Max_CM_cycle_delay > 0) cm::thecm->post_negotiation_event();
    return 0;
}

// ---- end ---------------------------------------------------------------------------------

ReservationEndQueue::ReservationEndQueue()
    : ReservationTimerQueue(reservation_end_time_compare, "ReservationEndQueue::process") {}

// A start of 1000 and duration of 600 give 1600, even if the reservation became active at 1030.
time_t ReservationEndQueue::get_timestamp(Context* e) {
    cmReservation* r = res_of(e);
    return static_cast<time_t>(r->start_time) + r->duration;
}

int ReservationEndQueue::process(Context* e) {
    dprintfx(D_RESERVATION, "RES: ReservationEndQueue::process: Reservation %s has reached its end time\n",
             rid(res_of(e)));
    // A reservation that became shared while active ends the same way, hence the two states.
    return run(e, "virtual int ReservationEndQueue::process(Context*)", RESERVATION_ACTIVE, RESERVATION_ACTIVE_SHARED,
               [](cmReservation* r) {
                   cm* d = cm::thecm;
                   // COMPLETE is one of the two states the remove queue acts on, so it is set
                   // before the insert below.
                   r->setReservationStatus(RESERVATION_COMPLETE);
                   bump_update_count(r);
                   dprintfx(D_RESERVATION,
                            "RES: ReservationEndQueue::process: the state of Reservation %s has been changed to "
                            "COMPLETE\n",
                            rid(r));
                   const int ra = d->remove_active_reservation(r);
                   dprintfx(D_RESERVATION | D_QUEUE,
                            "RES: ReservationEndQueue::process: Reservation %s has been removed from "
                            "active_reservation_path(%s)\n",
                            rid(r), ok(ra));
                   // This insert also stamps the actual end and lets the steps and machines go.
                   const int rc = d->reservationremovequeue.insert(r);
                   dprintfx(D_RESERVATION | D_QUEUE,
                            "RES: ReservationEndQueue::process: Reservation %s has been enqueued to "
                            "reservationremovequeue(%s)\n",
                            rid(r), ok(rc));
               });
}

// ---- remove ------------------------------------------------------------------------------

namespace {
// By the time the reservation ended (a cancelled one ends early), so that
// the queue's order is the order its entries come due in.
int reservation_actual_end_compare(void* a, void* b) {
    // The key is actual_end_time, so it must not change while the reservation is queued.
    auto* x = res_of(static_cast<Context*>(a));
    auto* y = res_of(static_cast<Context*>(b));
    if (int c = order(x->actual_end_time, y->actual_end_time)) return c;
    return compare(x->reservation_id, y->reservation_id);
}
}  // namespace

ReservationRemoveQueue::ReservationRemoveQueue()
    : ReservationTimerQueue(reservation_actual_end_compare, "ReservationRemoveQueue::process") {}

int ReservationRemoveQueue::insert(cmReservation* r) {
    static const char fn[] = "int ReservationRemoveQueue::insert(cmReservation*)";
    r->get_ref(fn);
    // Stamped before it is filed: the queue orders by the end (and the
    // queue's own lock ranks after the reservation's).
    r->writeLock("void Reservation::setActualReservationEndTime(long int)");
    r->actual_end_time = static_cast<int>(Clock::now());
    r->unlock("void Reservation::setActualReservationEndTime(long int)");
    const int rc = enqueue(r);
    dprintfx(D_RESERVATION | D_QUEUE,
             "RES: ReservationRemoveQueue::set_timestamp: Reservation %s has been enqueued to reservationremovequeue. "
             "Actual end time = %d.\n",
             rid(r), r->actual_end_time);
    // Steps and machines are let go whatever enqueue returned; the reservation itself stays until
    // its remove time.
    r->unbind_all_steps();
    r->removeAllMachines();
    if (cm* d = cm::thecm) {
        // The released machines may suit waiting steps. The flag is set before the thread is
        // tapped, so that it finds the request when it wakes.
        d->negotiation_requested = 1;
        d->tapNegotiatorThread();
    }
    r->rel_ref(fn);
    return rc;
}

// The interval is read on each call, and zero or less adds nothing: an end at 5000 is due at 5300
// with an interval of 300, and at 5000 with -1.
time_t ReservationRemoveQueue::get_timestamp(Context* e) {
    const int interval = cm::thecm ? cm::thecm->settings().remove_completed_interval : 0;
    return static_cast<time_t>(res_of(e)->actual_end_time) + (interval > 0 ? interval : 0);
}

int ReservationRemoveQueue::process(Context* e) {
    dprintfx(D_RESERVATION, "RES: ReservationRemoveQueue::process: Reservation %s has reached its remove time\n",
             rid(res_of(e)));
    // The last stage: the state stays as it is and no further queue follows, only the remove order
    // is sent.
    return run(e, "virtual int ReservationRemoveQueue::process(Context*)", RESERVATION_CANCEL, RESERVATION_COMPLETE,
               [](cmReservation* r) { cm::thecm->send_reservation_remove_order(r); });
}
