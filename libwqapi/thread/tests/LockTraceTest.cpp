/*
 * Checks the trace text that the lock macros write for a Semaphore under D_LOCKING, and that
 * nothing is written under D_ALWAYS. The macros run inside small helpers whose signatures are part
 * of the expected lines, so changing a helper's name or parameters changes what the tests must
 * look for. Each test locks and releases through the helpers, then counts lines in its LogCapture.
 */
#include "thread/LockTrace.h"

#include <gtest/gtest.h>

#include <string>

#include "LogCapture.h"

namespace {

void takeForRead(Semaphore& s) {
    WQ_READ_LOCK(s, "Configuration");
}
// Takes a pointer where the read helper takes a reference.
void takeForWrite(Semaphore* s) {
    WQ_WRITE_LOCK(s, "Update Queues");
}
void release(Semaphore& s, const char* name) {
    WQ_UNLOCK(s, name);
}

TEST(LockTrace, ReadLockTracesAttemptGotAndRelease) {
    LogCapture log(D_LOCKING);
    Semaphore s(1, 0);
    takeForRead(s);
    release(s, "Configuration");
    EXPECT_EQ(log.count("LOCK: (void {anonymous}::takeForRead(Semaphore&)) Attempting to lock Configuration for "
                        "read.  Current state is Unlocked, 0 shared locks\n"),
              1);
    EXPECT_EQ(log.count("void {anonymous}::takeForRead(Semaphore&) : Got Configuration read lock.  state = Shared "
                        "Lock, 1 shared locks\n"),
              1);
    // Still 1 shared lock here: the line is written before the hold is given up.
    EXPECT_EQ(log.count("LOCK: (void {anonymous}::release(Semaphore&, const char*)) Releasing lock on "
                        "Configuration.  state = Shared Lock, 1 shared locks\n"),
              1);
}

TEST(LockTrace, WriteLockTracesAttemptAndGot) {
    LogCapture log(D_LOCKING);
    Semaphore s(1, 0);
    takeForWrite(&s);
    EXPECT_EQ(log.count("LOCK: (void {anonymous}::takeForWrite(Semaphore*)) Attempting to lock Update Queues for "
                        "write.  Current state is Unlocked, 0 shared locks\n"),
              1);
    EXPECT_EQ(log.count("void {anonymous}::takeForWrite(Semaphore*) : Got Update Queues write lock.  state = Locked "
                        "Exclusive, 0 shared locks\n"),
              1);
    release(s, "Update Queues");
    EXPECT_EQ(log.count("Releasing lock on Update Queues.  state = Locked Exclusive, 0 shared locks\n"), 1);
    EXPECT_STREQ(s.state(), "Unlocked");
}

TEST(LockTrace, NothingIsWrittenWithLockTracingOff) {
    LogCapture log(D_ALWAYS);
    Semaphore s(1, 0);
    takeForRead(s);
    release(s, "Configuration");
    takeForWrite(&s);
    release(s, "Update Queues");
    EXPECT_EQ(log.lines().size(), 0u);
    // With tracing off the macros must still lock and release.
    EXPECT_STREQ(s.state(), "Unlocked");
}

}  // namespace
