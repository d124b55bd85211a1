// Lock trace lines around the named locks (see thread/LockTrace.h).
#include "thread/LockTrace.h"

#include "util/Debug.h"

void wq_read_lock(Semaphore& sem, const char* function, const char* name) {
    bool trace = dprintf_flag_is_set(D_LOCKING);
    if (trace)
        dprintfx(D_LOCKING, "LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n",
                 function, name, sem.state(), sem.sharedLocks());
    sem.pr(name);
    if (trace)
        dprintfx(D_LOCKING, "%s : Got %s read lock.  state = %s, %d shared locks\n", function, name, sem.state(),
                 sem.sharedLocks());
}

void wq_write_lock(Semaphore& sem, const char* function, const char* name) {
    bool trace = dprintf_flag_is_set(D_LOCKING);
    if (trace)
        dprintfx(D_LOCKING, "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n",
                 function, name, sem.state(), sem.sharedLocks());
    sem.p(name);
    if (trace)
        dprintfx(D_LOCKING, "%s : Got %s write lock.  state = %s, %d shared locks\n", function, name, sem.state(),
                 sem.sharedLocks());
}

void wq_unlock(Semaphore& sem, const char* function, const char* name) {
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", function, name,
                 sem.state(), sem.sharedLocks());
    sem.v();
}
