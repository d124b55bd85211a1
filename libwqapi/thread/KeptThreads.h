// Threads kept for work that comes one piece at a time and may block for a
// while (a connection, a job's termination). A thread that ended a piece
// waits for the next instead of ending, so that a busy process seldom
// starts a thread for a piece; one is started only when none waits, so no
// piece ever waits behind a busy one. At most `keepIdle` threads wait so,
// each for at most `idleSeconds`.
//
// An object of this class is meant to live as long as the process (made
// with new and never destroyed): waiting threads use it until they end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "thread/Thread.h"

template <class Item>
class KeptThreads {
public:
    using Work = void (*)(Item);

    KeptThreads(Work work, const char* threadName, int keepIdle, int idleSeconds)
        : work_(work), name_(threadName), keepIdle_(keepIdle), idleSeconds_(idleSeconds) {}
    KeptThreads(const KeptThreads&) = delete;
    KeptThreads& operator=(const KeptThreads&) = delete;

    // Runs `item` on a waiting thread (0) or on a new one (Thread::start's
    // number); negative, and `item` not taken, when no thread could start.
    int run(Item item, ThreadAttrs attrs) {
        bool waiter = false;
        {
            std::lock_guard<std::mutex> g(m_);
            pending_.push_back(item);
            waiter = static_cast<int>(pending_.size()) <= idle_;
        }
        // Woken after the lock is let go: a thread woken under it would
        // only wait again at once, for this thread's unlock (two more
        // wake-ups on a busy machine). The waiter counted above stays
        // counted until it has taken a piece, so the piece is not left.
        if (waiter) {
            cv_.notify_one();
            return 0;
        }
        const int rc = Thread::start(attrs, &KeptThreads::body, this, 0, name_);
        if (rc >= 0) return rc;
        std::lock_guard<std::mutex> g(m_);
        for (auto it = pending_.begin(); it != pending_.end(); ++it)
            if (*it == item) {
                pending_.erase(it);
                return rc;
            }
        return 0;  // a thread that came free took it meanwhile
    }

    // Threads waiting for a piece.
    int waiting() {
        std::lock_guard<std::mutex> g(m_);
        return idle_;
    }

private:
    static void body(void* self) { static_cast<KeptThreads*>(self)->loop(); }

    void loop() {
        std::unique_lock<std::mutex> lk(m_);
        for (;;) {
            if (pending_.empty()) {
                if (idle_ >= keepIdle_) return;
                ++idle_;
                const bool got =
                    cv_.wait_for(lk, std::chrono::seconds(idleSeconds_), [this] { return !pending_.empty(); });
                --idle_;
                if (!got) return;
            }
            Item item = pending_.front();
            pending_.pop_front();
            lk.unlock();
            work_(item);
            // The next piece starts as on a new thread.
            if (Thread::hasControl()) Thread::loseControl();
            lk.lock();
        }
    }

    const Work work_;
    const char* const name_;
    const int keepIdle_;
    const int idleSeconds_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Item> pending_;
    int idle_ = 0;  // threads waiting for a piece
};
