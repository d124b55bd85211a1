// The system clock and the switch to a test's clock (see thread/Clock.h).
#include "thread/Clock.h"

#include <time.h>

#include "internal/TimerThread.h"

namespace {

class SystemClock : public Clock {
public:
    int64_t monotonic_ns() override {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }
    struct timeval wall() override {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        return tv;
    }
};

// Never destroyed: detached threads may read the time while the process exits.
Clock& system_clock() {
    static Clock* c = new SystemClock;
    return *c;
}
std::atomic<Clock*> g_clock{nullptr};

}  // namespace

Clock& Clock::current() {
    Clock* c = g_clock.load(std::memory_order_acquire);
    return c ? *c : system_clock();
}

void Clock::install(Clock* clock) {
    g_clock.store(clock, std::memory_order_release);
    changed();
}

void Clock::changed() {
    TimerThread::clock_changed();
}
