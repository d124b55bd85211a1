// The schedule daemon as a real process refuses a sender its command table
// does not admit before any handler runs: a job-start order (code 3) from a
// process that is not root on the central manager's own host (this
// one-machine cluster's machine is its own central manager) is logged and
// its connection closed; the same order from root there reaches its
// handler. Once the master names the alternate central manager, the first
// one's orders are refused and the alternate's pass.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "ScheddFixture.h"

namespace {

using namespace wqtest;

constexpr const char* kNobody = "65534";

// A peer script that sends a job-start order from the machine's own
// address and then expects the daemon to end the connection (refused) or
// ends it itself (accepted).
std::string order_script(const Cluster& c, bool expectClosed) {
    std::string s = "connect " + std::string(kScheddAddress) + " " + std::to_string(c.port(Port::ScheddStream)) +
                    " from=" + kScheddAddress + "\nsend 3\nstring \"node1.1.0\"\nend\n";
    return s + (expectClosed ? "expect-eof\n" : "eot\n");
}

TEST(ScheddSenders, AForgedCentralManagerOrderFromANonRootProcessIsRefusedBeforeAnyHandler) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as an unprivileged user";
    Cluster c(one_machine_cluster("D_SCHEDD"));
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* s = start_schedd(c, SCHEDD_PATH, &log);
    ASSERT_NE(s, nullptr);

    // The peer as nobody: its script must be readable by it.
    const std::string script = c.outDir() + "/forged-order.script";
    {
        FILE* f = std::fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::string text = order_script(c, true);
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
        std::fclose(f);
        ASSERT_EQ(::chmod(script.c_str(), 0644), 0);
    }
    RunResult forged =
        c.run(kScheddMachine, {"setpriv", std::string("--reuid=") + kNobody, std::string("--regid=") + kNobody,
                               "--clear-groups", peer_program(), "-t", "10000", script});
    ASSERT_TRUE(forged.status.ok()) << forged.describe();
    EXPECT_NE(forged.out.find("eof"), std::string::npos) << forged.describe();
    EXPECT_TRUE(
        log.waitFor("Transaction JobStart (code 3) from 127.0.0.2 (uid 65534) refused: only the central "
                    "manager (node1) may send it; the connection is closed.",
                    Ms(5000), s));

    // Root on the same host is the central manager: the order reaches its
    // handler, which reads the step identifier; nothing of the order ran
    // above.
    RunResult real = c.runPeer(kScheddMachine, order_script(c, false));
    ASSERT_TRUE(real.status.ok()) << real.describe();
    EXPECT_TRUE(log.waitFor("JOB_START: Step id node1.1.0 received from CM.", Ms(5000), s));

    // In the whole log: one refusal, then one handler run, nothing else.
    std::ifstream in(c.logPath(kScheddMachine, Daemon::Schedd));
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string handler = "JOB_START: Step id node1.1.0 received from CM.";
    size_t refusal = whole.find("(uid 65534) refused");
    size_t handled = whole.find(handler);
    ASSERT_NE(refusal, std::string::npos) << whole;
    ASSERT_NE(handled, std::string::npos) << whole;
    EXPECT_LT(refusal, handled);
    EXPECT_EQ(whole.find("refused", whole.find('\n', refusal)), std::string::npos) << whole;
    EXPECT_EQ(whole.find(handler, handled + 1), std::string::npos) << whole;
    EXPECT_TRUE(stop_schedd(s));
}

// The master names the alternate central manager (67): a name the
// configuration does not give a central manager changes nothing; once the
// alternate runs, an order from the first central manager's machine is a
// forgery and is refused before any handler, and the alternate's passes.
TEST(ScheddSenders, AfterTheMasterNamesTheAlternateOnlyItsOrdersPass) {
    if (geteuid() != 0) GTEST_SKIP() << "the central manager's orders need root";
    ClusterSpec spec;
    spec.machine(kScheddMachine, kScheddAddress, "true", {{"SCHEDD_DEBUG", "D_SCHEDD"}});
    spec.machine("node2", "127.0.0.3", "alternate");
    spec.machine("node3", "127.0.0.4");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* s = start_schedd(c, SCHEDD_PATH, &log);
    ASSERT_NE(s, nullptr);
    const std::string to = "connect " + std::string(kScheddAddress) + " " + std::to_string(c.port(Port::ScheddStream));
    auto notice = [&](const std::string& name) {
        return to + " from=" + kScheddAddress + "\nsend 67 central_manager=" + name + "\nend\neot\n";
    };
    auto order = [&](const std::string& from, bool refused) {
        return to + " from=" + from + "\nsend 3\nstring \"node1.1.0\"\nend\n" + (refused ? "expect-eof\n" : "eot\n");
    };

    RunResult plain = c.runPeer(kScheddMachine, notice("node3"));
    ASSERT_TRUE(plain.status.ok()) << plain.describe();
    EXPECT_TRUE(log.waitFor("CM_NOTIFY: node3 is not a configured central manager; the central manager stays node1.",
                            Ms(5000), s));

    RunResult alternate = c.runPeer(kScheddMachine, notice("node2"));
    ASSERT_TRUE(alternate.status.ok()) << alternate.describe();
    EXPECT_TRUE(log.waitFor("The central manager is now node2.", Ms(5000), s));

    RunResult forged = c.runPeer(kScheddMachine, order(kScheddAddress, true));
    ASSERT_TRUE(forged.status.ok()) << forged.describe();
    EXPECT_TRUE(
        log.waitFor("Transaction JobStart (code 3) from 127.0.0.2 (uid 0) refused: only the central manager "
                    "(node2) may send it; the connection is closed.",
                    Ms(5000), s));
    RunResult real = c.runPeer("node2", order("127.0.0.3", false));
    ASSERT_TRUE(real.status.ok()) << real.describe();
    EXPECT_TRUE(log.waitFor("JOB_START: Step id node1.1.0 received from CM.", Ms(5000), s));
    EXPECT_TRUE(stop_schedd(s));
}

}  // namespace
