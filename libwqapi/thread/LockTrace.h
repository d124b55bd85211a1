// Taking and releasing a named Semaphore with the lock trace lines, which
// are written under D_LOCKING only while that category is on. Every daemon
// takes its named locks through these, so that the lock is always taken
// under its name and the rank check (thread/LockRanks.h) sees it:
//   WQ_READ_LOCK(configLock, "Configuration");
//   ...
//   WQ_UNLOCK(configLock, "Configuration");
// or, with the caller's own text for the function,
//   TracedLock::write(update_queues, fn, "Update Queues");
// The lines carry the calling function's text, the lock's name and, in the
// form the daemon's lines use, the lock's state text and number of shared
// holders, or its value (1 free, 0 held).
#pragma once

#include "thread/Semaphore.h"

// The texts of a lock's trace lines.
enum class LockTraceForm {
    // "LOCK: (fn) Attempting to lock NAME for write.  Current state is S, N
    // shared locks", "fn : Got NAME write lock.  state = ...",
    // "LOCK: (fn) Releasing lock on NAME.  state = ...".
    State,
    // "fn: Attempting to get NAME, value = V", "fn: Got NAME, value = V",
    // "fn: Getting share of NAME", "fn: Got share of NAME",
    // "fn: Releasing NAME".
    Value,
    // As Value, but "fn: Attempting to get share of NAME" and "fn: Got
    // [share of] NAME lock" (the record trees' locks).
    TreeValue,
};

struct TracedLock {
    // `prefix` comes before the function's text on every line ("RES: ").
    static void write(Semaphore& s, const char* function, const char* name, LockTraceForm form = LockTraceForm::State,
                      const char* prefix = "");
    static void read(Semaphore& s, const char* function, const char* name, LockTraceForm form = LockTraceForm::State,
                     const char* prefix = "");
    static void release(Semaphore& s, const char* function, const char* name, LockTraceForm form = LockTraceForm::State,
                        const char* prefix = "");
};

inline void wq_read_lock(Semaphore& sem, const char* function, const char* name) {
    TracedLock::read(sem, function, name);
}
inline void wq_write_lock(Semaphore& sem, const char* function, const char* name) {
    TracedLock::write(sem, function, name);
}
inline void wq_unlock(Semaphore& sem, const char* function, const char* name) {
    TracedLock::release(sem, function, name);
}
inline void wq_read_lock(Semaphore* sem, const char* function, const char* name) {
    wq_read_lock(*sem, function, name);
}
inline void wq_write_lock(Semaphore* sem, const char* function, const char* name) {
    wq_write_lock(*sem, function, name);
}
inline void wq_unlock(Semaphore* sem, const char* function, const char* name) {
    wq_unlock(*sem, function, name);
}

#define WQ_READ_LOCK(sem, name) wq_read_lock((sem), __PRETTY_FUNCTION__, (name))
#define WQ_WRITE_LOCK(sem, name) wq_write_lock((sem), __PRETTY_FUNCTION__, (name))
#define WQ_UNLOCK(sem, name) wq_unlock((sem), __PRETTY_FUNCTION__, (name))
