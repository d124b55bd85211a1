// Record helpers of the schedule daemon: the trees' bodies, the reservation
// order and the lock trace lines.
#include "core/ScheddRecords.h"

#include <cstring>

#include "log/Debug.h"
#include "records/Reservation.h"
#include "thread/LockTrace.h"

// The key is a bare String, so a search needs only the identifier text and no Reservation. Both
// parameters are untyped, so swapped arguments would still compile.
int reservation_id_compare(void* element, void* key) {
    const auto* r = static_cast<const Reservation*>(element);
    const auto* k = static_cast<const String*>(key);
    return strcmpx(r->reservation_id.c_str(), k->c_str());
}

namespace {

// The trees search with cmp(key, element); the daemon's compare functions
// take the element first.
int reversed(int r) {
    // Only the sign survives: -5 gives 1 and 7 gives -1. Negating r instead would overflow for the
    // smallest int.
    return r < 0 ? 1 : (r > 0 ? -1 : 0);
}
int job_order(void* key, void* element) {
    return reversed(KxDaemon::sj_compare(element, key));
}
int step_order(void* key, void* element) {
    return reversed(KxDaemon::ss_compare(element, key));
}
// With key "a" and element "b" the inner compare is positive, and the reversal yields -1: the key
// sorts first.
int reservation_order(void* key, void* element) {
    return reversed(reservation_id_compare(element, key));
}

}  // namespace

// Members are built in declaration order, so each tree exists before the path that takes its
// address.
KxDaemon::ScheddTrees::ScheddTrees()
    : ScheddReservationTree(&reservation_order, kWidth),
      globalScheddReservationTreePath(&ScheddReservationTree),
      ScheddStepTree(&step_order, kWidth),
      ScheddStepTreePath(&ScheddStepTree),
      ScheddJobTree(&job_order, kWidth),
      ScheddJobTreePath(&ScheddJobTree) {}

int lock_value(const Semaphore& s) {
    // Any state text other than exactly "Unlocked" counts as held.
    return std::strcmp(s.state(), "Unlocked") == 0 ? 1 : 0;
}

void schedd_write_lock(Semaphore& s, const char* caller, const char* name) {
    TracedLock::write(s, caller, name, LockTraceForm::Value);
}

void schedd_read_lock(Semaphore& s, const char* caller, const char* name) {
    TracedLock::read(s, caller, name, LockTraceForm::Value);
}

// Ends a shared or an exclusive hold alike; the caller does not say which.
void schedd_unlock(Semaphore& s, const char* caller, const char* name) {
    TracedLock::release(s, caller, name, LockTraceForm::Value);
}

void schedd_tree_lock_shared(Semaphore& s, const char* caller) {
    TracedLock::read(s, caller, "globalScheddTreeLock", LockTraceForm::TreeValue);
}

void schedd_tree_lock(Semaphore& s, const char* caller) {
    TracedLock::write(s, caller, "globalScheddTreeLock", LockTraceForm::TreeValue);
}

void schedd_tree_unlock(Semaphore& s, const char* caller) {
    TracedLock::release(s, caller, "globalScheddTreeLock", LockTraceForm::TreeValue);
}
