// The real Waveq_negotiator keeps the server path in MACHPRIO order: the
// test peer plays the start daemons of three machines at three addresses,
// each reporting its own load (MACHPRIO is the default, 0 - LoadAvg), and
// the listed server path has them in priority order; a report with a new
// load moves the machine; a machine whose START is false, or whose state
// is Drain, stays off the path.
#include <string>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "HexBytes.h"
#include "Process.h"
#include "net/TransactionCodes.h"
#include "records/Machine.h"
#include "trans/BodiesSchedd.h"

namespace {

using namespace wqtest;

constexpr const char* kCm = "cm1";
constexpr const char* kCmAddress = "127.0.0.2";

ClusterSpec cluster() {
    ClusterSpec spec;
    spec.machine(kCm, kCmAddress, "true", {{"NEGOTIATOR_DEBUG", "D_MACHINE"}});
    spec.machine("node1", "127.0.0.3").machine("node2", "127.0.0.4").machine("node3", "127.0.0.5");
    spec.machine("node4", "127.0.0.6", "", {{"START", "F"}});
    return spec;
}

using wqtest::hex;

// The start daemon's record of `name` with that load and state.
std::string record_hex(const char* name, double load, const char* state) {
    WqMachine* m = Machine::get_machine(name);
    m->set_cpus(2);
    m->set_load_average(load);
    m->set_startd_state(state);
    m->set_startd_config_time(1000);
    wq::StartdInfoBody body;
    EXPECT_EQ(body.set_machine(m, wq::TC_StartdInfo), 1);
    std::string h = hex(body.record);
    body.release();
    return h;
}

struct ServerPathFixture : ::testing::Test {
    Cluster c{cluster()};
    Process* cm = nullptr;
    std::unique_ptr<LogWatch> log;
    void SetUp() override {
        ASSERT_TRUE(c.ok()) << c.error();
        WQ_START_MUNGE(c);
        log = std::make_unique<LogWatch>(c.logPath(kCm, Daemon::Negotiator));
        cm = c.startAndWait(kCm, Daemon::Negotiator, log.get(), nullptr, NEGOTIATOR_PATH);
        ASSERT_NE(cm, nullptr);
    }
    void report(const char* machine, double load, const char* state = "Idle") {
        const std::string script = "connect " + std::string(kCmAddress) + " " +
                                   std::to_string(c.port(Port::NegotiatorCollector)) + " from=" + c.address(machine) +
                                   "\nsend 20\nopaque-hex " + record_hex(machine, load, state) + "\nend\neot\n";
        RunResult r = c.runPeer(machine, script);
        ASSERT_TRUE(r.status.ok()) << r.describe();
    }
};

TEST_F(ServerPathFixture, ThreeMachinesAreListedInMachprioOrderAndALoadChangeMovesOne) {
    report("node1", 0.5);
    report("node2", 0.25);
    report("node3", 2.0);
    EXPECT_TRUE(log->waitFor("Server list: node2(-0.250000) node1(-0.500000) node3(-2.000000)", Ms(10000), cm));
    // node3's load falls: it moves to the head.
    report("node3", 0.0);
    EXPECT_TRUE(log->waitFor("Server list: node3(0.000000) node2(-0.250000) node1(-0.500000)", Ms(10000), cm));
    // node1 drains: it leaves the path.
    report("node1", 0.5, "Drain");
    EXPECT_TRUE(log->waitFor("Deleting machine node1 from server list", Ms(10000), cm));
    EXPECT_TRUE(log->waitFor("Server list: node3(0.000000) node2(-0.250000)", Ms(10000), cm));
    EXPECT_TRUE(c.stop(cm).ok());
}

TEST_F(ServerPathFixture, AMachineWhoseStartIsFalseStaysOffThePath) {
    report("node4", 0.0);
    EXPECT_TRUE(log->waitFor("node4 START expression evaluates to FALSE", Ms(10000), cm));
    report("node2", 0.25);
    EXPECT_TRUE(log->waitFor("Server list: node2(-0.250000)", Ms(10000), cm));
    EXPECT_TRUE(c.stop(cm).ok());
}

}  // namespace
