// Connection authentication's process-wide settings: the munged socket a
// sender thread reads when it opens a connection stays whole while the
// process exits.
#include <gtest/gtest.h>

#include <string>

#include "ExitWhileReading.h"
#include "base/String.h"
#include "net/Auth.h"

namespace {

// Longer than any string kept inside the object: its text is on the heap.
const char* const kSocket = "/var/run/munge/a-socket-path-long-enough-to-live-on-the-heap.socket";

bool socket_is_whole() {
    return std::string(wq::auth_munge_socket().c_str()) == kSocket;
}

// A sender thread may open a connection while exit() runs the static
// destructors (a fuzzer ends so, with a daemon in memory).
TEST(AuthSettings, MungeSocketStaysWholeWhileTheProcessExits) {
    wqtest::expectWholeWhileExiting(
        socket_is_whole, [] { wq::auth_set_munge_socket(String(kSocket)); },
        "the munged socket was gone while the process exited");
}

TEST(AuthSettings, MungeSocketIsWhatWasLastSet) {
    for (const char* path : {kSocket, "/tmp/m.sock", ""}) {
        wq::auth_set_munge_socket(String(path));
        EXPECT_STREQ(wq::auth_munge_socket().c_str(), path);
    }
}

}  // namespace
