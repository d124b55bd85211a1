// Connection authentication's process-wide settings: the munged socket a
// sender thread reads when it opens a connection stays whole while the
// process exits.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "fwork/Auth.h"
#include "util/String.h"

namespace {

// Longer than any string kept inside the object: its text is on the heap.
const char* const kSocket = "/var/run/munge/a-socket-path-long-enough-to-live-on-the-heap.socket";

std::atomic<long> g_reads{0};

bool socket_is_whole() {
    return std::string(wq::auth_munge_socket().c_str()) == kSocket;
}

// A sender thread may open a connection while exit() runs the static
// destructors (a fuzzer ends so, with a daemon in memory).
[[noreturn]] void exit_while_a_thread_reads_the_socket() {
    // Registered before the setting is first made, so it runs after
    // anything exit() would destroy of it; the reader goes on meanwhile,
    // and the hook reads it last.
    std::atexit([] {
        const long seen = g_reads.load();
        while (g_reads.load() < seen + 1000) std::this_thread::yield();
        if (!socket_is_whole()) {
            std::fputs("the munged socket was gone while the process exited\n", stderr);
            std::_Exit(3);
        }
    });
    wq::auth_set_munge_socket(String(kSocket));
    std::thread([] {
        for (;;) {
            if (!socket_is_whole()) {
                std::fputs("the munged socket was gone while the process exited\n", stderr);
                std::_Exit(3);
            }
            g_reads.fetch_add(1);
        }
    }).detach();
    while (g_reads.load() == 0) std::this_thread::yield();
    std::exit(0);
}

TEST(AuthSettings, MungeSocketStaysWholeWhileTheProcessExits) {
    // A fresh process, in which the setting is made after the hook above.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_while_a_thread_reads_the_socket(), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(AuthSettings, MungeSocketIsWhatWasLastSet) {
    for (const char* path : {kSocket, "/tmp/m.sock", ""}) {
        wq::auth_set_munge_socket(String(path));
        EXPECT_STREQ(wq::auth_munge_socket().c_str(), path);
    }
}

}  // namespace
