// The counting read/write lock behind Semaphore.
//
// count_ is the number of free exclusive holds (1 = free lock, 0 = taken)
// and readers_ the number of shared holders. p() needs a free hold and no
// readers and takes the hold; pr() needs a free hold and joins the readers;
// v() ends a shared hold while there are readers, else gives a hold back
// (raising the count past 1 when nobody held it: semaphore semantics, any
// thread may post). Waiters queue in arrival order and are granted from the
// front, consecutive readers together, so a waiting writer holds back the
// readers that come after it and neither side starves.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

struct LockRank;

class SemInternal {
public:
    // count: free holds; kind > 0 with count 0 starts held shared by `kind`
    // readers. rank: the lock's entry in the table of named locks, or null.
    SemInternal(int count, int kind, const LockRank* rank = nullptr);
    ~SemInternal();
    SemInternal(const SemInternal&) = delete;
    SemInternal& operator=(const SemInternal&) = delete;

    // `as` ranks the take when the lock has no rank of its own.
    void p(const LockRank* as = nullptr);
    void pr(const LockRank* as = nullptr);
    void v();
    bool try_p();
    bool try_pr();
    const LockRank* rank() const { return rank_; }

    const char* state() const;
    int sharedLocks() const;
    int value() const;
    // Threads queued for the lock.
    int waiting() const;

private:
    // A queued thread. It spins a little on `granted` before it sleeps, so
    // that a lock held briefly changes hands without a wake-up; `sleeping`
    // (under m_) tells the granter whether to notify. Once it has stored
    // `granted` the granter touches the waiter only when it sleeps (the
    // sleeper needs m_ to leave, the spinner may be gone).
    struct Waiter {
        bool shared;
        std::atomic<bool> granted{false};
        bool sleeping = false;
        Waiter* next = nullptr;
        std::condition_variable cv;
        explicit Waiter(bool s) : shared(s) {}
    };

    bool can_take(bool shared) const { return count_ > 0 && (shared || readers_ == 0); }
    void take(bool shared);
    void acquire(bool shared);
    bool try_take(bool shared);
    void checked_acquire(bool shared, const LockRank* as);
    void grant_locked();

    const LockRank* const rank_;
    mutable std::mutex m_;
    int count_;
    int readers_ = 0;
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
    int waiting_ = 0;
};
