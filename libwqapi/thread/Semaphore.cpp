// Semaphore and its counting read/write lock (see SemInternal.h).
#include "thread/Semaphore.h"

#include "Control.h"
#include "SemInternal.h"

SemInternal::SemInternal(int count, int kind) : count_(count) {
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

bool SemInternal::try_p() {
    std::lock_guard<std::mutex> g(m_);
    if (head_ || !can_take(false)) return false;
    take(false);
    return true;
}

bool SemInternal::try_pr() {
    std::lock_guard<std::mutex> g(m_);
    if (head_ || !can_take(true)) return false;
    take(true);
    return true;
}

namespace {

// Spins of a queued thread before it sleeps: about the time a short
// critical section takes, far less than a sleep and wake-up.
constexpr int kSpins = 2000;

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

void SemInternal::p() {
    acquire(false);
}
void SemInternal::pr() {
    acquire(true);
}

void SemInternal::v() {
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

Semaphore::Semaphore(int count, int kind) : impl_(new SemInternal(count, kind)) {}

Semaphore::~Semaphore() {
    delete impl_;
}

void Semaphore::p() {
    impl_->p();
}
void Semaphore::pr() {
    impl_->pr();
}
void Semaphore::v() {
    impl_->v();
}
void Semaphore::v(Thread*) {
    impl_->v();
}

const char* Semaphore::state() const {
    return impl_->state();
}
int Semaphore::sharedLocks() const {
    return impl_->sharedLocks();
}
int Semaphore::value() const {
    return impl_->value();
}
