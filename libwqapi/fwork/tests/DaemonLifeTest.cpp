// The framework's daemon life as a real process (wq_life_daemon on a
// one-machine cluster): the start-up order with an outbound message held
// until the listeners serve, the orderly end on its own thread, its
// deadline, a second signal, and rereads off the signal thread.
#include <signal.h>

#include <algorithm>
#include <cerrno>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"

namespace {

using namespace wqtest;

class DaemonLife : public ::testing::Test {
protected:
    DaemonLife() : c_(spec()) {}

    static ClusterSpec spec() {
        ClusterSpec s;
        s.machine("node1", "127.0.0.2", "true");
        s.set("LIFEDAEMON_DEBUG", "D_FULLDEBUG D_LOCKING");
        return s;
    }

    std::string logPath() const { return c_.dirs("node1").log + "/LifeLog"; }

    // The daemon with `args`, once its hooks have run up to daemonStartup
    // (null with a failure otherwise).
    Process* start(std::vector<std::string> args, bool waitReady = true) {
        c_.spec().set("LIFEDAEMON_LOG", logPath());
        if (!c_.writeFiles()) return nullptr;
        const MachineDirs& d = c_.dirs("node1");
        std::vector<std::string> argv = {WQ_LIFE_DAEMON, "-f", "-c", d.comm, "-C", d.core};
        argv.insert(argv.end(), args.begin(), args.end());
        Process* p = c_.start("node1", argv, "life");
        if (p && waitReady) {
            if (auto ok = log_.waitFor("LifeDaemon: daemonStartup on thread", Ms(20000), p); !ok) {
                ADD_FAILURE() << ok.message() << "\n" << read_file(logPath());
                return nullptr;
            }
        }
        return p;
    }

    // Each line in order, past the watch's position.
    ::testing::AssertionResult inOrder(const std::vector<std::string>& lines, Process* p = nullptr) {
        for (const std::string& l : lines)
            if (auto ok = log_.waitFor(l, Ms(20000), p); !ok) return ok << "\n" << read_file(logPath());
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult endsWith(Process* p, int code, Ms timeout = Ms(20000)) {
        auto end = p->wait(scaled(timeout));
        if (!end) return ::testing::AssertionFailure() << "still runs\n" << read_file(logPath());
        if (!end->exitedWith(code)) return ::testing::AssertionFailure() << end->text() << "\n" << read_file(logPath());
        return ::testing::AssertionSuccess();
    }

    void SetUp() override { ASSERT_TRUE(c_.ok()) << c_.error(); }

    Cluster c_;
    LogWatch log_{c_.dirs("node1").log + "/LifeLog"};
};

TEST_F(DaemonLife, StartsListeningBeforeItsFirstMessageAndEndsInOrderOnTheShutdownThread) {
    WQ_START_MUNGE(c_);
    Process* cm = c_.startPeer(
        "node1",
        "listen 127.0.0.2 " + std::to_string(c_.port(Port::NegotiatorStream)) + "\nexpect-header 75\nexpect int 7\n",
        "cm");
    ASSERT_TRUE(cm);
    ASSERT_TRUE(LogWatch(cm->stdoutPath()).waitFor("listening", Ms(20000), cm));
    Process* d = start({"-q"}, false);
    ASSERT_TRUE(d);
    ASSERT_TRUE(inOrder({"LifeDaemon: Starting up as machine node1 at 127.0.0.2.", "LifeDaemon: daemonConfig on thread",
                         "LifeDaemon: Transaction of code 75 waits until the listeners serve.", std::string(36, '*'),
                         "**   WAVEQ_LIFE STARTING UP   **", std::string(36, '*'),
                         "LifeDaemon: Listening on 127.0.0.2 TCP port", "LifeDaemon: Listening on 127.0.0.2 TCP port",
                         "LifeDaemon: Listeners ready.", "LifeDaemon: daemonStartup on thread"},
                        d));
    // Held until then, and sent.
    auto got = cm->wait(scaled(Ms(20000)));
    ASSERT_TRUE(got && got->ok()) << cm->output() << cm->errors();
    EXPECT_NE(cm->output().find("header code=75"), std::string::npos) << cm->output();

    ASSERT_TRUE(d->signal(SIGTERM));
    EXPECT_TRUE(inOrder({"LifeDaemon: handleSigterm on thread signal thread", "LifeDaemon: Received SIGTERM",
                         "LifeDaemon: daemonShutdownBegin on thread shutdown",
                         "Attempting to lock Configuration for write", "LifeDaemon: Shutting down.",
                         "LifeDaemon: daemonShutdown on thread shutdown", "LifeDaemon: Exiting with status 0."}));
    EXPECT_TRUE(endsWith(d, 0));
}

TEST_F(DaemonLife, AShutdownThatCannotFinishEndsAtItsDeadline) {
    WQ_START_MUNGE(c_);
    Process* d = start({"-H", "-D", "300"});
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->signal(SIGTERM));
    EXPECT_TRUE(inOrder({"LifeDaemon: daemonShutdown on thread shutdown",
                         "LifeDaemon: The orderly shutdown did not finish within 300 ms; ending now with status 0."}));
    EXPECT_TRUE(endsWith(d, 0));
}

TEST_F(DaemonLife, ASecondSignalDuringTheShutdownEndsAtOnce) {
    WQ_START_MUNGE(c_);
    Process* d = start({"-H"});
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->signal(SIGTERM));
    ASSERT_TRUE(inOrder({"LifeDaemon: daemonShutdown on thread shutdown"}, d));
    ASSERT_TRUE(d->signal(SIGINT));
    EXPECT_TRUE(inOrder({"LifeDaemon: Asked to end again while shutting down; ending at once with status 0."}));
    EXPECT_TRUE(endsWith(d, 0));
    EXPECT_EQ(read_file(logPath()).find("Exiting with status"), std::string::npos);
}

TEST_F(DaemonLife, SighupRereadsOnAThreadOfItsOwnAndKeepsServing) {
    WQ_START_MUNGE(c_);
    Process* d = start({});
    ASSERT_TRUE(d);
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(d->signal(SIGHUP));
        EXPECT_TRUE(
            inOrder({"LifeDaemon: handleSighup on thread signal thread",
                     "LifeDaemon: daemonReconfig on thread reconfig", "LifeDaemon: The configuration is reread."},
                    d));
    }
    EXPECT_TRUE(d->running());
    ASSERT_TRUE(d->signal(SIGTERM));
    EXPECT_TRUE(endsWith(d, 0));
}

// A reread of files with errors keeps what was read before and says only
// that; the next good reread says it reread.
TEST_F(DaemonLife, ARereadWithErrorsSaysItKeptAndNotThatItReread) {
    WQ_START_MUNGE(c_);
    Process* d = start({});
    ASSERT_TRUE(d);
    {
        FILE* f = fopen(c_.configPath().c_str(), "a");
        ASSERT_NE(f, nullptr);
        fputs("this line is no setting\n", f);
        fclose(f);
    }
    ASSERT_TRUE(d->signal(SIGHUP));
    ASSERT_TRUE(inOrder(
        {"LifeDaemon: The configuration read before is kept.", "LifeDaemon: daemonReconfig on thread reconfig"}, d));
    ASSERT_TRUE(c_.writeFiles());
    ASSERT_TRUE(d->signal(SIGHUP));
    ASSERT_TRUE(inOrder({"LifeDaemon: The configuration is reread."}, d));
    const std::string log = read_file(logPath());
    size_t rereads = 0;
    for (size_t at = log.find("The configuration is reread."); at != std::string::npos;
         at = log.find("The configuration is reread.", at + 1))
        ++rereads;
    EXPECT_EQ(rereads, 1u) << log;
    EXPECT_TRUE(d->running());
    ASSERT_TRUE(d->signal(SIGTERM));
    EXPECT_TRUE(endsWith(d, 0));
}

// A reread waits for a reader of the configuration that never lets go; the
// signal thread is not held by it, so SIGTERM still starts the end, and the
// deadline ends a shutdown that waits for the same lock.
TEST_F(DaemonLife, AStalledConfigurationReaderHoldsNeitherTheSignalsNorTheEnd) {
    WQ_START_MUNGE(c_);
    Process* d = start({"-L", "-D", "500"});
    ASSERT_TRUE(d);
    ASSERT_TRUE(inOrder({"LifeDaemon: holding Configuration for reading."}, d));
    ASSERT_TRUE(d->signal(SIGHUP));
    ASSERT_TRUE(inOrder({"LifeDaemon: handleSighup on thread signal thread"}, d));
    ASSERT_TRUE(d->signal(SIGTERM));
    EXPECT_TRUE(inOrder({"LifeDaemon: handleSigterm on thread signal thread",
                         "LifeDaemon: daemonShutdownBegin on thread shutdown",
                         "LifeDaemon: The orderly shutdown did not finish within 500 ms; ending now with status 0."}));
    EXPECT_TRUE(endsWith(d, 0));
    EXPECT_EQ(read_file(logPath()).find("The configuration is reread."), std::string::npos);
}

// exit during the start-up: the main thread holds the configuration for
// writing, so the end does not wait for it, and the status is exit's.
TEST_F(DaemonLife, ExitDuringStartUpRunsTheOrderlyEndWithItsStatus) {
    WQ_START_MUNGE(c_);
    Process* d = start({"-x"}, false);
    ASSERT_TRUE(d);
    EXPECT_TRUE(inOrder({"LifeDaemon: daemonConfig on thread", "LifeDaemon: daemonShutdownBegin on thread shutdown",
                         "LifeDaemon: daemonShutdown on thread shutdown", "LifeDaemon: Exiting with status 1."}));
    EXPECT_TRUE(endsWith(d, 1));
    EXPECT_EQ(read_file(logPath()).find("Listeners ready."), std::string::npos);
}

// What the daemon left behind is handed to the test process, not to init,
// and does not outlive the cluster.
TEST(DaemonLifeHarness, AHelperTheDaemonLeftBehindDoesNotOutliveTheCluster) {
    pid_t left = -1;
    {
        ClusterSpec s;
        s.machine("node1", "127.0.0.2", "true");
        Cluster c(s);
        ASSERT_TRUE(c.ok()) << c.error();
        const std::string log = c.dirs("node1").log + "/LifeLog";
        c.spec().set("LIFEDAEMON_LOG", log);
        ASSERT_TRUE(c.writeFiles());
        WQ_START_MUNGE(c);
        const MachineDirs& d = c.dirs("node1");
        Process* p = c.start("node1", {WQ_LIFE_DAEMON, "-f", "-c", d.comm, "-C", d.core, "-S"}, "life");
        ASSERT_TRUE(p);
        std::string line;
        ASSERT_TRUE(LogWatch(log).waitForMatch("LifeDaemon: left pid [0-9]+", Ms(20000), p, &line));
        left = std::stoi(line.substr(line.rfind(' ') + 1));
        ASSERT_GT(left, 0);
        ASSERT_TRUE(c.waitFor(
            [&] {
                std::vector<pid_t> o = orphans();
                return std::find(o.begin(), o.end(), left) != o.end();
            },
            Ms(10000), "the sleep handed to the test process", p));
        EXPECT_TRUE(::kill(left, 0) == 0);
    }
    EXPECT_TRUE(::kill(left, 0) != 0 && errno == ESRCH) << "pid " << left << " outlived the cluster";
}

}  // namespace
