// The protocol reset with real processes: a master on node1 starts the
// central manager, the schedule daemon and the start daemon; a reset sent
// to the master by a daemon of a configured machine is forwarded to the
// three, in the order central manager, start daemon, schedule daemon, and
// each records the machine's version (an unknown machine is logged and
// changes nothing). A plain user's reset and control command are refused
// by the master, and the daemons take a reset only from their own
// machine's master.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "JobRoad.h"
#include "Process.h"

namespace {

using namespace wqtest;

constexpr const char* kNode = "node1";
constexpr const char* kAddress = "127.0.0.2";

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A peer script the test user can read.
bool write_script(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.close();
    return out && ::chmod(path.c_str(), 0644) == 0;
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// A reset of `machine` to `version` on `port` of node1, from `from`,
// answered with `answer`.
std::string reset_script(int port, const char* from, const std::string& machine, int version, int answer) {
    return "connect " + std::string(kAddress) + " " + std::to_string(port) + " from=" + from +
           "\nsend ProtocolReset machine=" + machine + " protocol_version=" + std::to_string(version) +
           "\nend\nexpect int " + std::to_string(answer) + "\neot\n";
}

struct ProtocolResetFixture : ::testing::Test {
    std::unique_ptr<Cluster> c;
    Process* master = nullptr;
    std::string mlog;

    void SetUp() override {
        ClusterSpec spec;
        spec.machine(kNode, kAddress, "true", {{"MASTER_DEBUG", "D_FULLDEBUG"}, {"STARTER", "/bin/true"}});
        // A configured machine without daemons: its root is a daemon, but
        // not node1's master.
        spec.machine("node2", "127.0.0.3");
        c = std::make_unique<Cluster>(spec);
        ASSERT_TRUE(c->ok()) << c->error();
        WQ_START_MUNGE(*c);
        std::map<std::string, Process*> masters;
        std::string why;
        ASSERT_TRUE(start_masters(*c, {kNode}, &masters, &why)) << why;
        master = masters[kNode];
        mlog = c->logPath(kNode, Daemon::Master);
        // The forwards find every daemon listening.
        for (Daemon d : {Daemon::Negotiator, Daemon::Schedd, Daemon::Startd})
            ASSERT_TRUE(c->waitForLog(kNode, d, "Listeners ready", master, Ms(60000)));
    }
    std::string log(Daemon d) { return read_file(c->logPath(kNode, d)); }
};

TEST_F(ProtocolResetFixture, ReachesTheThreeDaemonsThroughTheMaster) {
    RunResult r = c->runPeer(kNode, reset_script(c->port(Port::MasterStream), kAddress, kNode, 90, 1));
    ASSERT_TRUE(r.status.ok()) << r.describe();
    const std::string recorded = "ProtocolReset: the protocol version of machine node1 is now 90";
    for (Daemon d : {Daemon::Negotiator, Daemon::Startd, Daemon::Schedd})
        EXPECT_TRUE(c->waitForLog(kNode, d, recorded, master)) << daemon_traits(d).program;
    // Queued in the order central manager, start daemon, schedule daemon.
    const std::string text = read_file(mlog);
    EXPECT_NE(text.find("Got ProtocolReset of machine node1 to version 90 from \"root\" on machine \"node1\""),
              std::string::npos);
    const std::string fwd = "Forwarding the protocol reset of machine node1 to version 90 to the ";
    size_t cm = text.find(fwd + "central manager.");
    size_t sd = text.find(fwd + "start daemon.");
    size_t sc = text.find(fwd + "schedule daemon.");
    ASSERT_NE(cm, std::string::npos) << text;
    EXPECT_LT(cm, sd);
    EXPECT_LT(sd, sc);

    // A machine none of them knows: forwarded, logged by each, nothing set.
    r = c->runPeer(kNode, reset_script(c->port(Port::MasterStream), kAddress, "nosuch", 91, 1));
    ASSERT_TRUE(r.status.ok()) << r.describe();
    for (Daemon d : {Daemon::Negotiator, Daemon::Startd, Daemon::Schedd})
        EXPECT_TRUE(c->waitForLog(kNode, d, "ProtocolReset: machine nosuch is unknown here; nothing changed.", master));
    EXPECT_TRUE(c->stop(master).ok());
}

TEST_F(ProtocolResetFixture, IsRefusedForAPlainUserAndFromAnotherMachinesDaemon) {
    TestUser alice("wqpr");
    if (!alice.ok()) GTEST_SKIP() << alice.error();
    const std::string script = c->outDir() + "/alice.reset";
    ASSERT_TRUE(write_script(script, reset_script(c->port(Port::MasterStream), kAddress, kNode, 90, -1)));
    RunResult r = run_as(*c, alice, kNode, {peer_program(), script}, c->outDir());
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(c->waitForLog(mlog,
                              "ProtocolReset: Only an administrator or a daemon may reset the protocol version of "
                              "machine node1 (" +
                                  alice.name(),
                              master));
    EXPECT_EQ(read_file(mlog).find("Forwarding the protocol reset"), std::string::npos);
    // The same user's DRAINSTARTD, claiming to be root, is refused as well.
    const std::string drain = c->outDir() + "/alice.drain";
    ASSERT_TRUE(
        write_script(drain, "connect " + std::string(kAddress) + " " + std::to_string(c->port(Port::MasterStream)) +
                                " from=" + kAddress +
                                "\nsend 71\nrecord 303\nfield 45301\nelem int 5\nfield 45003\nelem string \"root\"\n"
                                "record-end\nend\nexpect int -1\neot\n"));
    r = run_as(*c, alice, kNode, {peer_program(), drain}, c->outDir());
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(c->waitForLog(
        mlog, "Only the Waveqor administrator is permitted to issue control commands (" + alice.name(), master));

    // node2's root at the start daemon and the schedule daemon of node1:
    // a daemon, but not node1's master; the connection is closed unanswered.
    for (auto [d, port] :
         {std::pair{Daemon::Startd, Port::StartdStream}, std::pair{Daemon::Schedd, Port::ScheddStream}}) {
        r = c->runPeer("node2",
                       "connect " + std::string(kAddress) + " " + std::to_string(c->port(port)) +
                           " from=127.0.0.3\nsend ProtocolReset machine=node1 protocol_version=90\nend\nexpect-eof\n");
        EXPECT_TRUE(r.status.ok()) << r.describe();
        EXPECT_TRUE(c->waitForLog(kNode, d, "only the master of this machine may send it", master));
    }
    // Nothing was recorded anywhere, nothing drained, and the master still
    // serves.
    EXPECT_EQ(log(Daemon::Startd).find("Drained on the order"), std::string::npos);
    for (Daemon d : {Daemon::Negotiator, Daemon::Startd, Daemon::Schedd})
        EXPECT_EQ(count(log(d), "ProtocolReset: the protocol version"), 0);
    EXPECT_TRUE(master->running());
    EXPECT_TRUE(c->stop(master).ok());
}

}  // namespace
