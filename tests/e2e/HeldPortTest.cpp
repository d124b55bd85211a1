// Another user holds the schedule daemon's port, when the master starts and
// after the schedule daemon crashed: the master names the port and who
// holds it, starts the schedule daemon again after growing delays, the
// other daemons keep running, and once the port is free the schedule
// daemon runs again.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "JobRoad.h"
#include "Process.h"
#include "net/Socket.h"

namespace {

using namespace wqtest;

constexpr const char* kNode = "node1";

// nobody's process listening on address:port until it is killed.
pid_t hold_port(const std::string& address, int port) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        close(ready[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        String why;
        Socket* l = Socket::listen_inet(Socket::kTcp, address.c_str(), port, 8, &why);
        if (!l) _exit(3);
        if (write(ready[1], "r", 1) != 1) _exit(4);
        for (;;) pause();
    }
    close(ready[1]);
    char r = 0;
    const bool ok = read(ready[0], &r, 1) == 1;
    close(ready[0]);
    if (!ok) {
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

void release_port(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

class HeldPort : public ::testing::Test {
protected:
    void SetUp() override {
        if (!running_as_root()) GTEST_SKIP() << "needs root to hold the port as another user";
        ClusterSpec spec;
        spec.machine(kNode, "127.0.0.2", "true");
        c = std::make_unique<Cluster>(spec);
        ASSERT_TRUE(c->ok()) << c->error();
        std::string why;
        ASSERT_TRUE(link_daemons(*c, &why)) << why;
        WQ_START_MUNGE(*c);
        address = c->address(kNode);
        port = c->port(Port::ScheddStream);
        masterLog = c->logPath(kNode, Daemon::Master);
    }

    // The master names the port's holder (or, after a crash, the schedule
    // daemon's ends), backs off with growing delays, keeps the central
    // manager and the start daemon, and the schedule daemon comes back once
    // the port is free.
    void expectBackOffAndRecovery(LogWatch& log, Process* master, pid_t holder) {
        EXPECT_TRUE(
            log.waitFor("Schedd ended by itself within 10 seconds of its start; it is started again in 1 seconds.",
                        Ms(30000), master));
        EXPECT_TRUE(
            log.waitFor("Schedd ended by itself within 10 seconds of its start; it is started again in 2 seconds.",
                        Ms(30000), master));
        EXPECT_TRUE(
            log.waitFor("Schedd ended by itself within 10 seconds of its start; it is started again in 4 seconds.",
                        Ms(30000), master));
        // The others keep running: their processes and the master's.
        EXPECT_TRUE(master->running());
        for (const char* d : {"Negotiator", "Startd"}) {
            std::vector<pid_t> pids = daemon_pids(*c, kNode, d);
            ASSERT_EQ(pids.size(), 1u) << d;
            EXPECT_EQ(::kill(pids.back(), 0), 0) << d;
        }
        release_port(holder);
        EXPECT_TRUE(c->waitForPort(kNode, Port::ScheddStream, master));
        EXPECT_TRUE(c->waitFor(
            [&] {
                RunResult r = c->run(kNode, {command_program("wqstatus")});
                return r.status.ok();
            },
            Ms(60000), "wqstatus answers", master));
        EXPECT_TRUE(master->running());
    }

    std::unique_ptr<Cluster> c;
    std::string address;
    int port = 0;
    std::string masterLog;
};

TEST_F(HeldPort, AtStartUpTheMasterNamesItBacksOffAndTheOthersRun) {
    const pid_t holder = hold_port(address, port);
    ASSERT_GT(holder, 0);
    LogWatch log(masterLog);
    Process* master = c->startAndWait(kNode, Daemon::Master, &log, nullptr, build_dir() + "/bin/Waveq_master");
    ASSERT_NE(master, nullptr);
    EXPECT_TRUE(LogWatch(masterLog).waitFor("Port " + std::to_string(port) + " of Waveq_schedd on " + address +
                                                " is taken by pid " + std::to_string(holder) + " (uid 65534, ",
                                            Ms(20000), master));
    expectBackOffAndRecovery(log, master, holder);
}

TEST_F(HeldPort, AfterACrashTheMasterBacksOffAndTheOthersRun) {
    std::map<std::string, Process*> masters;
    std::string why;
    ASSERT_TRUE(start_masters(*c, {kNode}, &masters, &why)) << why;
    Process* master = masters[kNode];
    LogWatch log(masterLog, true);
    // The master is held still while the schedule daemon dies and another
    // user takes its port; then it sees the death.
    ASSERT_EQ(::kill(master->pid(), SIGSTOP), 0);
    std::vector<pid_t> schedd = daemon_pids(*c, kNode, "Schedd");
    ASSERT_FALSE(schedd.empty());
    ASSERT_EQ(::kill(schedd.back(), SIGKILL), 0);
    pid_t holder = -1;
    ASSERT_TRUE(c->waitFor(
        [&] {
            holder = hold_port(address, port);
            return holder > 0;
        },
        Ms(20000), "the port is taken by another user", nullptr));
    ASSERT_EQ(::kill(master->pid(), SIGCONT), 0);
    expectBackOffAndRecovery(log, master, holder);
}

}  // namespace
