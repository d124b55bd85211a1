// One user holds many idle, authenticated connections to the central
// manager and the schedule daemon of a machine: another user of the same
// machine still submits, lists the queue and the machines at once. A
// user's connections count against that user's budget, not the address's.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "JobRoad.h"
#include "Process.h"
#include "net/Auth.h"
#include "net/Socket.h"
#include "xdr/WqStream.h"

namespace {

using namespace wqtest;

constexpr const char* kNode = "node1";

// A child process of `u` that opens `count` authenticated connections to
// each of `ports` on `address` and keeps them idle until it is killed.
// Reports how many it holds on a pipe.
struct Hog {
    pid_t pid = -1;
    int held = 0;

    bool start(const TestUser& u, const std::string& address, const std::vector<int>& ports, int count) {
        int p[2];
        if (pipe(p) != 0) return false;
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            close(p[0]);
            rlimit r{static_cast<rlim_t>(4 * count + 64), static_cast<rlim_t>(4 * count + 64)};
            setrlimit(RLIMIT_NOFILE, &r);
            if (setgid(u.gid()) != 0 || setuid(u.uid()) != 0) _exit(2);
            std::vector<std::unique_ptr<WqStream>> kept;
            int n = 0;
            for (int port : ports)
                for (int i = 0; i < count; ++i) {
                    String why;
                    Socket* s = Socket::connect_inet(address.c_str(), port, address.c_str(), 5000, &why);
                    if (!s) continue;
                    s->set_timeout(5000);
                    auto stream = std::make_unique<WqStream>(s);
                    if (wq::auth_client_open_to(*stream, false, wq::kAnyServer, &why)) {
                        ++n;
                        kept.push_back(std::move(stream));
                    }
                }
            if (write(p[1], &n, sizeof n) != sizeof n) _exit(3);
            for (;;) pause();
        }
        close(p[1]);
        const bool ok = read(p[0], &held, sizeof held) == sizeof held;
        close(p[0]);
        return ok;
    }

    ~Hog() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

class ConnectionShare : public ::testing::TestWithParam<int> {};

TEST_P(ConnectionShare, AnotherUsersCommandsSucceedAtOnce) {
    if (!running_as_root()) GTEST_SKIP() << "needs root for its two users";
    const int count = GetParam();
    ClusterSpec spec;
    spec.machine(kNode, "127.0.0.2", "true");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    wq::auth_set_munge_socket(String(c.mungeSocket().c_str()));
    LogWatch cmLog(c.logPath(kNode, Daemon::Negotiator));
    ASSERT_NE(c.startAndWait(kNode, Daemon::Negotiator, &cmLog, nullptr, build_dir() + "/bin/Waveq_negotiator"),
              nullptr);
    LogWatch scheddLog(c.logPath(kNode, Daemon::Schedd));
    Process* schedd = c.startAndWait(kNode, Daemon::Schedd, &scheddLog, nullptr, build_dir() + "/bin/Waveq_schedd");
    ASSERT_NE(schedd, nullptr);

    TestUser hogger("wqh"), other("wqo");
    ASSERT_TRUE(hogger.ok()) << hogger.error();
    ASSERT_TRUE(other.ok()) << other.error();
    const std::string address = c.address(kNode);
    Hog hog;
    ASSERT_TRUE(hog.start(hogger, address, {c.port(Port::NegotiatorStream), c.port(Port::ScheddStream)}, count));
    // Each opening is accepted; past the user's budget (64) the daemon
    // closes the connection right after it.
    EXPECT_EQ(hog.held, 2 * count);
    if (count > 64) {
        EXPECT_TRUE(
            scheddLog.waitFor("uid " + std::to_string(hogger.uid()) + " has 64 connections on ", Ms(20000), schedd));
    }

    const std::string dir = c.dir() + "/other";
    ASSERT_TRUE(make_user_dir(other, dir));
    std::ofstream(dir + "/job.cmd") << "# @ executable = /bin/true\n# @ queue\n";
    for (const std::vector<std::string>& argv : {std::vector<std::string>{command_program("wqsubmit"), "job.cmd"},
                                                 {command_program("wqq")},
                                                 {command_program("wqstatus")}}) {
        const auto began = std::chrono::steady_clock::now();
        RunResult r = run_as(c, other, kNode, argv, dir, Ms(30000));
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        EXPECT_TRUE(r.status.ok()) << argv[0] << ": " << r.describe();
        EXPECT_LT(took.count(), 10000) << argv[0];
        if (argv[0].find("wqsubmit") != std::string::npos) {
            EXPECT_FALSE(submitted_job(r.out).empty()) << r.out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Idle, ConnectionShare, ::testing::Values(64, 1000));

}  // namespace
