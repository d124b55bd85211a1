// Semaphore and its counting read/write lock (see SemInternal.h).
#include "thread/Semaphore.h"

#include <cstdio>
#include <cstdlib>

#include "Control.h"
#include "SemInternal.h"
#include "thread/LockRanks.h"
#include "thread/RankedMutex.h"
#include "util/Debug.h"

SemInternal::SemInternal(int count, int kind, const LockRank* rank) : rank_(rank), count_(count) {
    if (count == 0 && kind > 0) {
        count_ = 1;
        readers_ = kind;
    }
}

void SemInternal::take(bool shared) {
    if (shared)
        ++readers_;
    else
        --count_;
}

SemInternal::~SemInternal() {
#ifdef WQ_LOCK_CHECK
    // A lock that goes while this thread holds it leaves no stale hold for
    // a later lock at the same address.
    lockcheck::released(this);
#endif
}

// A take that cannot wait cannot deadlock: it is recorded, not checked.
bool SemInternal::try_take(bool shared) {
    {
        std::lock_guard<std::mutex> g(m_);
        if (head_ || !can_take(shared)) return false;
        take(shared);
    }
#ifdef WQ_LOCK_CHECK
    lockcheck::taken(this, rank_, shared);
#endif
    return true;
}

bool SemInternal::try_p() {
    return try_take(false);
}

bool SemInternal::try_pr() {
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

void SemInternal::acquire(bool shared) {
    {
        std::lock_guard<std::mutex> g(m_);
        if (!head_ && can_take(shared)) {
            take(shared);
            return;
        }
    }
    // About to wait: let the other system threads run meanwhile.
    ControlGap gap;
    std::unique_lock<std::mutex> lk(m_);
    if (!head_ && can_take(shared)) {
        take(shared);
        return;
    }
    Waiter w(shared);
    if (tail_)
        tail_->next = &w;
    else
        head_ = &w;
    tail_ = &w;
    ++waiting_;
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
void SemInternal::checked_acquire(bool shared, const LockRank* as) {
#ifdef WQ_LOCK_CHECK
    const LockRank* r = rank_ ? rank_ : as;
    lockcheck::before_take(this, r);
    acquire(shared);
    lockcheck::taken(this, r, shared);
#else
    (void)as;
    acquire(shared);
#endif
}

void SemInternal::p(const LockRank* as) {
    checked_acquire(false, as);
}
void SemInternal::pr(const LockRank* as) {
    checked_acquire(true, as);
}

void SemInternal::v() {
#ifdef WQ_LOCK_CHECK
    lockcheck::released(this);
#endif
    std::lock_guard<std::mutex> g(m_);
    if (readers_ > 0)
        --readers_;
    else
        ++count_;
    grant_locked();
}

// Hands the lock to the front of the queue: one writer, or every reader up
// to the next writer.
void SemInternal::grant_locked() {
    while (head_ && can_take(head_->shared)) {
        Waiter* w = head_;
        head_ = w->next;
        if (!head_) tail_ = nullptr;
        take(w->shared);
        --waiting_;
        bool sleeping = w->sleeping;
        w->granted.store(true, std::memory_order_release);
        if (sleeping) w->cv.notify_one();
    }
}

const char* SemInternal::state() const {
    std::lock_guard<std::mutex> g(m_);
    if (readers_ > 0) return "Shared Lock";
    if (count_ <= 0) return "Locked Exclusive";
    return "Unlocked";
}

int SemInternal::sharedLocks() const {
    std::lock_guard<std::mutex> g(m_);
    return readers_;
}

int SemInternal::waiting() const {
    std::lock_guard<std::mutex> g(m_);
    return waiting_;
}

int SemInternal::value() const {
    std::lock_guard<std::mutex> g(m_);
    return count_;
}

Semaphore::Semaphore(int count, int kind) : rank_(nullptr), count_(count), kind_(kind) {}

Semaphore::Semaphore(int count, int kind, const char* name)
    : rank_(lockcheck::named(name)), count_(count), kind_(kind) {}

Semaphore::~Semaphore() {
    delete impl_.load(std::memory_order_acquire);
}

SemInternal* Semaphore::make() const {
    auto* made = new SemInternal(count_, kind_, rank_);
    SemInternal* seen = nullptr;
    if (impl_.compare_exchange_strong(seen, made, std::memory_order_acq_rel, std::memory_order_acquire)) return made;
    delete made;  // another thread made it first
    return seen;
}

void Semaphore::p() {
    impl()->p();
}
void Semaphore::pr() {
    impl()->pr();
}
void Semaphore::v() {
    impl()->v();
}
void Semaphore::v(Thread*) {
    impl()->v();
}
void Semaphore::p(const char* name) {
    impl()->p(rank_ || !lock_check_enabled() ? nullptr : lock_rank_of(name));
}
void Semaphore::pr(const char* name) {
    impl()->pr(rank_ || !lock_check_enabled() ? nullptr : lock_rank_of(name));
}
const LockRank* Semaphore::rank() const {
    return rank_;
}

const char* Semaphore::state() const {
    return impl()->state();
}
int Semaphore::sharedLocks() const {
    return impl()->sharedLocks();
}
int Semaphore::value() const {
    return impl()->value();
}
