// The one place the thread library reads the time. Timers and timer queues
// ask Clock::now_ns() and Clock::time_of_day(); a test installs a clock of
// its own with Clock::install() and moves it with ManualClock::advance_ms(),
// so timers fire without waiting.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <ctime>

class Clock {
public:
    virtual ~Clock() = default;

    // Steady time in nanoseconds (any origin); timers measure with it.
    virtual int64_t monotonic_ns() = 0;
    // Wall-clock time (seconds and microseconds of the epoch).
    virtual struct timeval wall() = 0;

    // The clock in use: the system clock unless a test installed another.
    static Clock& current();
    // Installs `clock` (not owned; it must outlive its use), or the system
    // clock again when null. Wakes the timer thread to re-read the time.
    static void install(Clock* clock);
    // Tells the timer thread that the installed clock has moved.
    static void changed();

    static int64_t now_ns() { return current().monotonic_ns(); }
    static struct timeval time_of_day() { return current().wall(); }
    // Seconds of the epoch.
    static time_t now() { return current().wall().tv_sec; }
};

// A clock that moves only when told to; for tests.
class ManualClock : public Clock {
public:
    explicit ManualClock(int64_t start_ns = 1'000'000'000, int64_t start_wall_us = 1'700'000'000'000'000)
        : mono_ns_(start_ns), wall_us_(start_wall_us) {}

    int64_t monotonic_ns() override { return mono_ns_.load(); }
    struct timeval wall() override {
        int64_t us = wall_us_.load();
        struct timeval tv;
        tv.tv_sec = static_cast<time_t>(us / 1'000'000);
        tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
        return tv;
    }
    // Moves both readings forward and wakes the timer thread.
    void advance_ms(int64_t ms) {
        mono_ns_ += ms * 1'000'000;
        wall_us_ += ms * 1'000;
        Clock::changed();
    }

private:
    std::atomic<int64_t> mono_ns_;
    std::atomic<int64_t> wall_us_;
};
