// Counting read/write locks. p() takes exclusively, pr() shared, v()
// releases one hold of either kind. A Semaphore created with count 0 starts
// taken, so a thread can wait in p() until another posts with v().
//
// A lock given a name takes its rank from the table of named locks
// (thread/LockRanks.h), and builds with the check refuse to take it out of
// order; p(name) and pr(name) rank an unnamed lock by the name it is taken
// under.
//
// The lock itself is made on first use: records hold several locks each
// (a queue of idle steps holds thousands), most of them never taken.
#pragma once

#include <atomic>

class Thread;
class SemInternal;
struct LockRank;

class SynchronizationEvent {
public:
    virtual ~SynchronizationEvent() = default;
    // Called by a Timer when it expires.
    virtual void post_ready() = 0;
};

class Semaphore : public SynchronizationEvent {
public:
    explicit Semaphore(int count = 1, int kind = 0);
    // A named lock; the name must be in the table of named locks.
    Semaphore(int count, int kind, const char* name);
    ~Semaphore() override;
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void post_ready() override { v(); }
    virtual void p();
    virtual void pr();
    virtual void v();
    virtual void v(Thread* t);
    // Taken under a name: ranked as the lock's own name says, else as
    // `name` does.
    void p(const char* name);
    void pr(const char* name);

    // The lock's entry in the table of named locks, or null.
    const LockRank* rank() const;

    SemInternal* internal() const { return impl(); }
    // State text and shared-holder count for lock trace messages.
    const char* state() const;
    int sharedLocks() const;
    // Free exclusive holds (1 free, 0 taken), for the records' lock traces.
    int value() const;

private:
    // The lock, made by the first thread that needs it.
    SemInternal* impl() const {
        SemInternal* p = impl_.load(std::memory_order_acquire);
        return p ? p : make();
    }
    SemInternal* make() const;

    mutable std::atomic<SemInternal*> impl_{nullptr};
    const LockRank* rank_;
    int count_;
    int kind_;
};
