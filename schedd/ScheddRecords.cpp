// Record helpers of the schedule daemon: the trees' bodies, the reservation
// order and the lock trace lines.
#include "ScheddRecords.h"

#include <cstring>

#include "util/Debug.h"
#include "util/Reservation.h"

int reservation_id_compare(void* element, void* key) {
    const auto* r = static_cast<const Reservation*>(element);
    const auto* k = static_cast<const String*>(key);
    return strcmpx(r->reservation_id.c_str(), k->c_str());
}

namespace {

// The trees search with cmp(key, element); the daemon's compare functions
// take the element first.
int reversed(int r) {
    return r < 0 ? 1 : (r > 0 ? -1 : 0);
}
int job_order(void* key, void* element) {
    return reversed(KxDaemon::sj_compare(element, key));
}
int step_order(void* key, void* element) {
    return reversed(KxDaemon::ss_compare(element, key));
}
int reservation_order(void* key, void* element) {
    return reversed(reservation_id_compare(element, key));
}

}  // namespace

KxDaemon::ScheddTrees::ScheddTrees()
    : ScheddReservationTree(&reservation_order, kWidth),
      globalScheddReservationTreePath(&ScheddReservationTree),
      ScheddStepTree(&step_order, kWidth),
      ScheddStepTreePath(&ScheddStepTree),
      ScheddJobTree(&job_order, kWidth),
      ScheddJobTreePath(&ScheddJobTree) {}

int lock_value(const Semaphore& s) {
    return std::strcmp(s.state(), "Unlocked") == 0 ? 1 : 0;
}

void schedd_write_lock(Semaphore& s, const char* caller, const char* name) {
    bool trace = dprintf_flag_is_set(D_LOCKING);
    if (trace) dprintfx(D_LOCKING, "%s: Attempting to get %s, value = %d\n", caller, name, lock_value(s));
    s.p();
    if (trace) dprintfx(D_LOCKING, "%s: Got %s, value = %d\n", caller, name, lock_value(s));
}

void schedd_read_lock(Semaphore& s, const char* caller, const char* name) {
    bool trace = dprintf_flag_is_set(D_LOCKING);
    if (trace) dprintfx(D_LOCKING, "%s: Getting share of %s, value = %d\n", caller, name, lock_value(s));
    s.pr();
    if (trace) dprintfx(D_LOCKING, "%s: Got share of %s, value = %d\n", caller, name, lock_value(s));
}

void schedd_unlock(Semaphore& s, const char* caller, const char* name) {
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Releasing %s, value = %d\n", caller, name, lock_value(s));
    s.v();
}

void schedd_tree_lock_shared(Semaphore& s, const char* caller) {
    bool trace = dprintf_flag_is_set(D_LOCKING);
    if (trace)
        dprintfx(D_LOCKING, "%s: Attempting to get share of globalScheddTreeLock, value = %d\n", caller, lock_value(s));
    s.pr();
    if (trace) dprintfx(D_LOCKING, "%s: Got share of globalScheddTreeLock lock, value = %d\n", caller, lock_value(s));
}

void schedd_tree_lock(Semaphore& s, const char* caller) {
    bool trace = dprintf_flag_is_set(D_LOCKING);
    if (trace) dprintfx(D_LOCKING, "%s: Attempting to get globalScheddTreeLock, value = %d\n", caller, lock_value(s));
    s.p();
    if (trace) dprintfx(D_LOCKING, "%s: Got globalScheddTreeLock lock, value = %d\n", caller, lock_value(s));
}

void schedd_tree_unlock(Semaphore& s, const char* caller) {
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Releasing globalScheddTreeLock, value = %d\n", caller, lock_value(s));
    s.v();
}
