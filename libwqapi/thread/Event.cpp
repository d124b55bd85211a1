// One-shot event (see thread/Event.h).
#include "thread/Event.h"

#include <chrono>

#include "internal/Control.h"

Event::Event() : sem_(1, 0) {}

Event::~Event() {
    sem_.p();
    if (!posted()) do_post(-1);
    sem_.v();
    // The woken waiters still need the mutex to leave wait().
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [this] { return waiters_ == 0; });
}

void Event::post_ready() {
    sem_.p();
    if (!posted()) do_post(0);
    sem_.v();
}

int Event::post(int code) {
    int done = 0;
    // The semaphore makes check and post one step, so of two racing posters the second returns 0
    // and its code is dropped. m_ cannot do this, as posted() and do_post() each take and release
    // it.
    sem_.p();
    if (!posted()) {
        do_post(code);
        done = 1;
    }
    sem_.v();
    return done;
}

void Event::do_post(int code) {
    std::lock_guard<std::mutex> g(m_);
    posted_ = 1;
    code_ = code;
    // Waiters watch this count, not posted_, so a clear() before they run cannot hide the post:
    // one that saw 4 leaves at 5 even with posted_ back at 0.
    ++generation_;
    cv_.notify_all();
}

int Event::posted() const {
    std::lock_guard<std::mutex> g(m_);
    return posted_;
}

int Event::waiters() const {
    std::lock_guard<std::mutex> g(m_);
    return waiters_;
}

void Event::clear() {
    std::lock_guard<std::mutex> g(m_);
    posted_ = 0;
}

int Event::wait() {
    {
        std::lock_guard<std::mutex> g(m_);
        if (posted_) return code_;
    }
    ControlGap gap;
    std::unique_lock<std::mutex> lk(m_);
    // A post may land between the two locked blocks; without this second check the wait would
    // start from the new generation and miss it.
    if (posted_) return code_;
    unsigned long gen = generation_;
    ++waiters_;
    cv_.wait(lk, [&] { return generation_ != gen; });
    int code = code_;
    // The last waiter out wakes a destructor waiting for waiters_ to reach 0.
    if (--waiters_ == 0) cv_.notify_all();
    return code;
}

int Event::wait_for(int timeout_ms, int* code) {
    {
        std::lock_guard<std::mutex> g(m_);
        if (posted_) {
            if (code) *code = code_;
            return 1;
        }
    }
    ControlGap gap;
    std::unique_lock<std::mutex> lk(m_);
    unsigned long gen = generation_;
    bool was_posted = posted_ != 0;
    if (!was_posted) {
        ++waiters_;
        // A negative timeout counts as 0, which polls without blocking for a post.
        was_posted = cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                                  [&] { return generation_ != gen; });
        if (--waiters_ == 0) cv_.notify_all();
    }
    if (was_posted && code) *code = code_;
    return was_posted ? 1 : 0;
}
