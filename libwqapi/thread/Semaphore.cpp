// Semaphore: a counting read/write lock (see thread/Semaphore.h).
#include "thread/Semaphore.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "internal/Control.h"
#include "log/Debug.h"
#include "thread/LockRanks.h"
#include "thread/RankedMutex.h"

namespace {

// The mutexes the locks' states change under, each on a cache line of its
// own. A lock uses the one its address picks; two locks that share one
// wait only for each other's few instructions, never for each other's
// holders.
constexpr unsigned kBucketBits = 9;
struct alignas(64) Bucket {
    std::mutex m;
};
Bucket g_buckets[1u << kBucketBits];

std::mutex& mutex_of(const void* lock) {
    // Fibonacci hashing spreads the neighbouring locks of one record.
    const auto a = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(lock));
    return g_buckets[(a * 0x9E3779B97F4A7C15ull) >> (64 - kBucketBits)].m;
}

}  // namespace

// A queued thread. It spins a little on `granted` before it sleeps, so that
// a lock held briefly changes hands without a wake-up; `sleeping` (under
// the lock's mutex) tells the granter whether to notify. Once it has stored
// `granted` the granter touches the waiter only when it sleeps (the sleeper
// needs the mutex to leave, the spinner may be gone). The queue's first
// waiter keeps its last in `tail`.
// Records hold thousands of locks: keep them to a pointer's worth beside
// the queue head and the counts.
static_assert(sizeof(Semaphore) <= 3 * sizeof(void*), "a lock grew");

struct Semaphore::Waiter {
    bool shared;
    std::atomic<bool> granted{false};
    bool sleeping = false;
    Waiter* next = nullptr;
    Waiter* tail = nullptr;
    std::condition_variable cv;
    explicit Waiter(bool s) : shared(s) {}
};

Semaphore::Semaphore(int count, int kind) : count_(count) {
    if (count == 0 && kind > 0) {
        count_ = 1;
        readers_ = static_cast<unsigned short>(kind);
    }
}

Semaphore::Semaphore(int count, int kind, const char* name) : Semaphore(count, kind) {
    if (const LockRank* r = lockcheck::named(name))
        rank_ = static_cast<unsigned short>(r - lock_rank_table(nullptr) + 1);
}

Semaphore::~Semaphore() {
#ifdef WQ_LOCK_CHECK
    // A lock that goes while this thread holds it leaves no stale hold for
    // a later lock at the same address.
    if (count_ <= 0 || readers_ > 0) lockcheck::released(this);
#endif
}

void Semaphore::take(bool shared) {
    if (shared)
        ++readers_;
    else
        --count_;
}

// A take that cannot wait cannot deadlock: it is recorded, not checked.
bool Semaphore::try_take(bool shared) {
    {
        std::lock_guard<std::mutex> g(mutex_of(this));
        if (head_ || !can_take(shared)) return false;
        take(shared);
    }
#ifdef WQ_LOCK_CHECK
    lockcheck::taken(this, rank(), shared);
#endif
    return true;
}

bool Semaphore::try_p() {
    return try_take(false);
}

bool Semaphore::try_pr() {
    return try_take(true);
}

namespace {

// Spins of a queued thread before it sleeps: a few microseconds, about
// what a short critical section takes and less than a sleep and wake-up.
// A pause costs 25-50 ns on current processors; a longer spin only burns
// a processor of a loaded machine while the holder waits for its own.
constexpr int kSpins = 100;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

void Semaphore::acquire(bool shared) {
    std::mutex& m = mutex_of(this);
    {
        std::lock_guard<std::mutex> g(m);
        if (!head_ && can_take(shared)) {
            take(shared);
            return;
        }
    }
    // About to wait: let the other system threads run meanwhile.
    ControlGap gap;
    std::unique_lock<std::mutex> lk(m);
    if (!head_ && can_take(shared)) {
        take(shared);
        return;
    }
    Waiter w(shared);
    if (head_) {
        head_->tail->next = &w;
        head_->tail = &w;
    } else {
        head_ = &w;
        w.tail = &w;
    }
    lk.unlock();
    for (int i = 0; i < kSpins; ++i) {
        if (w.granted.load(std::memory_order_acquire)) return;
        cpu_relax();
    }
    lk.lock();
    w.sleeping = true;
    w.cv.wait(lk, [&w] { return w.granted.load(std::memory_order_acquire); });
}

// The order is checked before the wait, so that a take against it ends the
// process instead of deadlocking it.
void Semaphore::checked_acquire(bool shared, const LockRank* as) {
#ifdef WQ_LOCK_CHECK
    const LockRank* r = rank_ ? rank() : as;
    lockcheck::before_take(this, r);
    acquire(shared);
    lockcheck::taken(this, r, shared);
#else
    (void)as;
    acquire(shared);
#endif
}

// Hands the lock to the front of the queue: one writer, or every reader up
// to the next writer.
void Semaphore::grant_locked() {
    while (head_ && can_take(head_->shared)) {
        Waiter* w = head_;
        head_ = w->next;
        if (head_) head_->tail = w->tail;
        take(w->shared);
        bool sleeping = w->sleeping;
        w->granted.store(true, std::memory_order_release);
        if (sleeping) w->cv.notify_one();
    }
}

void Semaphore::p() {
    checked_acquire(false, nullptr);
}
void Semaphore::pr() {
    checked_acquire(true, nullptr);
}
void Semaphore::v() {
#ifdef WQ_LOCK_CHECK
    lockcheck::released(this);
#endif
    std::lock_guard<std::mutex> g(mutex_of(this));
    if (readers_ > 0)
        --readers_;
    else
        ++count_;
    grant_locked();
}
void Semaphore::v(Thread*) {
    v();
}
void Semaphore::p(const char* name) {
    checked_acquire(false, rank_ || !lock_check_enabled() ? nullptr : lock_rank_of(name));
}
void Semaphore::pr(const char* name) {
    checked_acquire(true, rank_ || !lock_check_enabled() ? nullptr : lock_rank_of(name));
}
const LockRank* Semaphore::rank() const {
    return rank_ ? lock_rank_table(nullptr) + (rank_ - 1) : nullptr;
}

const char* Semaphore::state() const {
    std::lock_guard<std::mutex> g(mutex_of(this));
    if (readers_ > 0) return "Shared Lock";
    if (count_ <= 0) return "Locked Exclusive";
    return "Unlocked";
}

int Semaphore::sharedLocks() const {
    std::lock_guard<std::mutex> g(mutex_of(this));
    return readers_;
}

int Semaphore::waiting() const {
    std::lock_guard<std::mutex> g(mutex_of(this));
    int n = 0;
    for (const Waiter* w = head_; w; w = w->next) ++n;
    return n;
}

int Semaphore::value() const {
    std::lock_guard<std::mutex> g(mutex_of(this));
    return count_;
}
