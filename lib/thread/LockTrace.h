// Taking and releasing a named Semaphore with the lock trace lines, which
// are written under D_LOCKING only while that category is on:
//   WQ_READ_LOCK(configLock, "Configuration");
//   ...
//   WQ_UNLOCK(configLock, "Configuration");
// The lines carry the calling function's signature text, the lock's name,
// its state text and its number of shared holders.
#pragma once

#include "thread/Semaphore.h"

void wq_read_lock(Semaphore& sem, const char* function, const char* name);
void wq_write_lock(Semaphore& sem, const char* function, const char* name);
void wq_unlock(Semaphore& sem, const char* function, const char* name);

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
