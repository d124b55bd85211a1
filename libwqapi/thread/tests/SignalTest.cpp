#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "LogCapture.h"
#include "thread/Event.h"
#include "thread/LockTrace.h"
#include "thread/ProcessMgr.h"
#include "thread/Thread.h"

namespace {

// What the handlers saw; the signal thread writes it, the test reads it
// after the event says the handler ran.
struct Seen {
    Event ran;
    std::atomic<int> sig{0};
    std::atomic<bool> on_main{true};
    std::string thread_name;
};
// Never destroyed: a handler may run after the test that caused it.
Seen* const g_seen = new Seen;
Semaphore g_lock(1, 0);

void recordingHandler(int sig) {
    // Handlers run on an ordinary thread: they may lock and log.
    WQ_WRITE_LOCK(g_lock, "handler lock");
    g_seen->sig = sig;
    g_seen->on_main = Thread::current() == Thread::origin_thread;
    g_seen->thread_name = Thread::current()->name();
    dprintfx(D_ALWAYS, "handled signal %d\n", sig);
    WQ_UNLOCK(g_lock, "handler lock");
    g_seen->ran.post(0);
}

class SignalDelivery : public ::testing::TestWithParam<int> {};

TEST_P(SignalDelivery, RunsTheHandlerOnTheSignalThread) {
    LogCapture log;
    Seen& seen = *g_seen;
    seen.ran.clear();
    const int sig = GetParam();
    ASSERT_EQ(Thread::register_signal_handler(sig, recordingHandler), 0);
    EXPECT_EQ(Thread::signal_handler(sig), &recordingHandler);
    ASSERT_EQ(kill(getpid(), sig), 0);
    int code = -5;
    ASSERT_EQ(seen.ran.wait_for(5000, &code), 1);
    EXPECT_EQ(seen.sig.load(), sig);
    EXPECT_FALSE(seen.on_main.load());
    EXPECT_EQ(seen.thread_name, "signal thread");
    EXPECT_TRUE(log.wait_for("handled signal " + std::to_string(sig)));
    // Registered signals are blocked in the registering thread.
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_TRUE(sigismember(&mask, sig));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDelivery, ::testing::Values(SIGUSR1, SIGHUP, SIGUSR2));

TEST(Signals, ThreadsStartedAfterARegistrationBlockTheSignal) {
    ASSERT_EQ(Thread::register_signal_handler(SIGUSR1, recordingHandler), 0);
    struct Probe {
        Event done;
        std::atomic<bool> blocked{false};
    } probe;
    auto body = [](void* p) {
        auto* pr = static_cast<Probe*>(p);
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        pr->blocked = sigismember(&mask, SIGUSR1) == 1;
        pr->done.post(0);
    };
    ASSERT_GE(Thread::start(Thread::default_attrs, +body, &probe, 0, "probe"), 1);
    probe.done.wait();
    EXPECT_TRUE(probe.blocked.load());
}

TEST(Signals, RefusesSignalsItCannotHandle) {
    for (int sig : {0, -1, SIGKILL, SIGSTOP, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, 32, 64, 1000})
        EXPECT_EQ(Thread::register_signal_handler(sig, recordingHandler), -1) << sig;
}

TEST(Signals, AForkedChildCanGetItsSignalsBackBeforeExec) {
    ASSERT_EQ(Thread::register_signal_handler(SIGUSR1, recordingHandler), 0);
    ASSERT_EQ(Thread::origin_thread->ignore_signal(SIGPIPE), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Thread::reset_signals_for_exec();
        sigset_t mask;
        sigprocmask(SIG_BLOCK, nullptr, &mask);
        struct sigaction usr1, pipe;
        sigaction(SIGUSR1, nullptr, &usr1);
        sigaction(SIGPIPE, nullptr, &pipe);
        _exit(!sigismember(&mask, SIGUSR1) && usr1.sa_handler == SIG_DFL && pipe.sa_handler == SIG_DFL ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Children the child-end handler reaps, and those it has reaped. The
// handler reaps only the children a test hands it, so tests that wait for
// their own children keep them.
struct Children {
    std::mutex m;
    std::set<pid_t> watched;
    std::set<pid_t> reaped;
};
Children* const g_children = new Children;

void countChildEnd(int) {
    std::lock_guard<std::mutex> g(g_children->m);
    for (auto it = g_children->watched.begin(); it != g_children->watched.end();) {
        int status;
        if (waitpid(*it, &status, WNOHANG) == *it) {
            g_children->reaped.insert(*it);
            it = g_children->watched.erase(it);
        } else {
            ++it;
        }
    }
}
void otherChildHandler(int) {}

TEST(ProcessMgr, LockTwiceRegistersTheChildHandlerOnce) {
    ProcessMgr::set_child_handler(countChildEnd);
    ProcessMgr mgr;
    EXPECT_EQ(mgr.initialized(), 0);
    mgr.lock();
    EXPECT_EQ(mgr.initialized(), 1);
    EXPECT_EQ(Thread::signal_handler(SIGCHLD), &countChildEnd);
    // A second lock does not register again: the handler set since stays
    // unregistered.
    ProcessMgr::set_child_handler(otherChildHandler);
    mgr.lock();
    EXPECT_EQ(Thread::signal_handler(SIGCHLD), &countChildEnd);
    EXPECT_EQ(mgr.initial_code(), 0);
    EXPECT_EQ(mgr.spawn(nullptr), -1);

    // Each manager registers once of its own.
    ProcessMgr::set_child_handler(countChildEnd);
    ProcessMgr other;
    other.lock();
    EXPECT_EQ(Thread::signal_handler(SIGCHLD), &countChildEnd);
}

TEST(ProcessMgr, ChildEndReachesTheHandlerOnTheSignalThread) {
    ProcessMgr::set_child_handler(countChildEnd);
    ProcessMgr mgr;
    mgr.lock();
    // The child ends only once the handler knows it.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char c;
        _exit(read(go[0], &c, 1) == 1 ? 0 : 1);
    }
    {
        std::lock_guard<std::mutex> g(g_children->m);
        g_children->watched.insert(pid);
    }
    ASSERT_EQ(write(go[1], "x", 1), 1);
    close(go[0]);
    close(go[1]);
    EXPECT_TRUE(eventually(
        [&] {
            std::lock_guard<std::mutex> g(g_children->m);
            return g_children->reaped.count(pid) == 1;
        },
        5000));
}

}  // namespace
