// A process-wide object that threads may read while exit() runs the static
// destructors (a daemon's timer or sender thread, in a process that ends
// with a daemon still in memory, as a fuzzer does) must stay whole until
// the process is gone.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace wqtest {

namespace exit_reading {
inline std::atomic<long> reads{0};
inline bool (*whole)() = nullptr;
inline const char* gone = "";

[[noreturn]] inline void fail() {
    std::fputs(gone, stderr);
    std::fputs("\n", stderr);
    std::_Exit(3);
}

// Registered before the object is made, so that it runs after anything
// exit() would destroy of it: the reader goes on meanwhile, and the hook
// reads it last.
inline void hook() {
    const long seen = reads.load();
    while (reads.load() < seen + 1000) std::this_thread::yield();
    if (!whole()) fail();
}

[[noreturn]] inline void run(void (*make)()) {
    std::atexit(hook);
    if (make) make();
    std::thread([] {
        for (;;) {
            if (!whole()) fail();
            reads.fetch_add(1);
        }
    }).detach();
    while (reads.load() == 0) std::this_thread::yield();
    std::exit(0);
}
}  // namespace exit_reading

// In a fresh process: `make` (may be null: the first read makes the
// object), then a thread that checks `isWhole` in a loop while the process
// exits. The process must end with status 0; a read that finds the object
// gone ends it with status 3 and `goneText` on its standard error.
inline void expectWholeWhileExiting(bool (*isWhole)(), void (*make)(), const char* goneText) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    exit_reading::whole = isWhole;
    exit_reading::gone = goneText;
    EXPECT_EXIT(exit_reading::run(make), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace wqtest
