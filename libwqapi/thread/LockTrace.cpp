// Lock trace lines around the named locks (see thread/LockTrace.h).
#include "thread/LockTrace.h"

#include <cstring>

#include "log/Debug.h"

namespace {

// Derived from the state text, not from the semaphore's count: readers leave the count at 1, yet
// state() then says "Shared Lock" and this gives 0. The literal must match the text
// Semaphore::state() returns for a free lock.
int value_of(const Semaphore& s) {
    return std::strcmp(s.state(), "Unlocked") == 0 ? 1 : 0;
}

// state() and sharedLocks() each take the lock's internal mutex on their own, so under contention
// the two values on one line may come from different moments.
void before(const Semaphore& s, const char* fn, const char* name, LockTraceForm form, const char* pre, bool shared) {
    switch (form) {
        case LockTraceForm::State:
            dprintfx(D_LOCKING, "%sLOCK: (%s) Attempting to lock %s for %s.  Current state is %s, %d shared locks\n",
                     pre, fn, name, shared ? "read" : "write", s.state(), s.sharedLocks());
            break;
        case LockTraceForm::Value:
            dprintfx(D_LOCKING, "%s%s: %s %s, value = %d\n", pre, fn, shared ? "Getting share of" : "Attempting to get",
                     name, value_of(s));
            break;
        case LockTraceForm::TreeValue:
            dprintfx(D_LOCKING, "%s%s: Attempting to get %s%s, value = %d\n", pre, fn, shared ? "share of " : "", name,
                     value_of(s));
            break;
    }
}

// Runs with the hold already taken, so a lock with a single hold shows value 0 here, and the
// shared count includes the calling reader.
void after(const Semaphore& s, const char* fn, const char* name, LockTraceForm form, const char* pre, bool shared) {
    switch (form) {
        case LockTraceForm::State:
            dprintfx(D_LOCKING, "%s%s : Got %s %s lock.  state = %s, %d shared locks\n", pre, fn, name,
                     shared ? "read" : "write", s.state(), s.sharedLocks());
            break;
        case LockTraceForm::Value:
            dprintfx(D_LOCKING, "%s%s: Got %s%s, value = %d\n", pre, fn, shared ? "share of " : "", name, value_of(s));
            break;
        case LockTraceForm::TreeValue:
            dprintfx(D_LOCKING, "%s%s: Got %s%s lock, value = %d\n", pre, fn, shared ? "share of " : "", name,
                     value_of(s));
            break;
    }
}

}  // namespace

void TracedLock::write(Semaphore& s, const char* fn, const char* name, LockTraceForm form, const char* pre) {
    // Read once, so that a take gets both of its lines or neither, even if the category changes
    // during the wait.
    bool trace = dprintf_flag_is_set(D_LOCKING);
    if (trace) before(s, fn, name, form, pre, false);
    // The name also serves the rank check when the semaphore has no rank of its own.
    s.p(name);
    if (trace) after(s, fn, name, form, pre, false);
}

void TracedLock::read(Semaphore& s, const char* fn, const char* name, LockTraceForm form, const char* pre) {
    bool trace = dprintf_flag_is_set(D_LOCKING);
    if (trace) before(s, fn, name, form, pre, true);
    s.pr(name);
    if (trace) after(s, fn, name, form, pre, true);
}

void TracedLock::release(Semaphore& s, const char* fn, const char* name, LockTraceForm form, const char* pre) {
    if (!dprintf_flag_is_set(D_LOCKING)) {
        s.v();
        return;
    }
    // Written before v(), while the hold still stands; afterwards the state could already be that
    // of the next holder. Value and TreeValue share one release text.
    if (form == LockTraceForm::State)
        dprintfx(D_LOCKING, "%sLOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", pre, fn, name,
                 s.state(), s.sharedLocks());
    else
        dprintfx(D_LOCKING, "%s%s: Releasing %s, value = %d\n", pre, fn, name, value_of(s));
    // v() is not told the kind of hold: it ends a shared one while there are readers, else an
    // exclusive one.
    s.v();
}
