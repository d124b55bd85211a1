// Child-process manager: the SIGCHLD registration (see thread/ProcessMgr.h).
#include "thread/ProcessMgr.h"

#include <signal.h>

#include <cerrno>

#include "thread/Thread.h"

namespace {
std::atomic<void (*)(int)> g_child_handler{nullptr};
}

void ProcessMgr::set_child_handler(void (*handler)(int)) {
    g_child_handler.store(handler);
}

void (*ProcessMgr::child_handler())(int) {
    return g_child_handler.load();
}

void ProcessMgr::init() {
    int expected = 0;
    // Only the caller that turns 0 into 1 goes on to register.
    if (!initialized_.compare_exchange_strong(expected, 1)) return;
    // The handler is read here, once per object: a later set_child_handler() changes only what
    // managers not yet initialized will register, not this registration.
    Thread::register_signal_handler(SIGCHLD, g_child_handler.load());
}

int ProcessMgr::spawn(Process*) {
    errno = ENOSYS;
    return -1;
}

int ProcessMgr::fork(Process*) {
    errno = ENOSYS;
    return -1;
}

int ProcessMgr::post(Process*) {
    errno = ENOSYS;
    return -1;
}
