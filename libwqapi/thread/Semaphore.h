// Counting read/write locks. p() takes exclusively, pr() shared, v()
// releases one hold of either kind. A Semaphore created with count 0 starts
// taken, so a thread can wait in p() until another posts with v().
//
// A lock given a name takes its rank from the table of named locks
// (thread/LockRanks.h), and builds with the check refuse to take it out of
// order; p(name) and pr(name) rank an unnamed lock by the name it is taken
// under.
//
// A lock is 24 bytes and allocates nothing: records hold several locks
// each (a queue of idle steps holds thousands). Its state is changed under
// one of a fixed set of mutexes the lock's address picks, which is also
// where its waiters sleep; those mutexes are held only for the few
// instructions a take or a release needs.
#pragma once

#include <atomic>
#include <cstdint>

class Thread;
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

    // A take that does not wait: false when it would have to.
    bool try_p();
    bool try_pr();
    // State text and shared-holder count for lock trace messages.
    const char* state() const;
    int sharedLocks() const;
    // Free exclusive holds (1 free, 0 taken), for the records' lock traces.
    int value() const;
    // Threads queued for the lock.
    int waiting() const;

private:
    struct Waiter;

    bool can_take(bool shared) const { return count_ > 0 && (shared || readers_ == 0); }
    void take(bool shared);
    void acquire(bool shared);
    bool try_take(bool shared);
    void checked_acquire(bool shared, const LockRank* as);
    void grant_locked();

    // count_ is the number of free exclusive holds (1 = free lock, 0 =
    // taken) and readers_ the number of shared holders. p() needs a free
    // hold and no readers and takes the hold; pr() needs a free hold and
    // joins the readers; v() ends a shared hold while there are readers,
    // else gives a hold back (raising the count past 1 when nobody held it:
    // semaphore semantics, any thread may post). Waiters queue in arrival
    // order and are granted from the front, consecutive readers together,
    // so a waiting writer holds back the readers that come after it and
    // neither side starves. All three change under the lock's mutex.
    // Shared holders are threads, so 16 bits hold them; rank_ is the
    // lock's row in the table of named locks plus one (0: none).
    Waiter* head_ = nullptr;
    int count_;
    unsigned short readers_ = 0;
    unsigned short rank_ = 0;
};
