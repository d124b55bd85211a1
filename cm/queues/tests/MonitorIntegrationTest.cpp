// Machine monitoring in the real Waveq_negotiator: the test peer plays the
// start daemon of node1, sends its machine record once and then stays
// silent; after the machine update interval (2 seconds here) the central
// manager declares the machine down, and a machine that keeps reporting
// stays up.
#include <memory>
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
constexpr const char* kNode = "node1";
constexpr const char* kNodeAddress = "127.0.0.3";

ClusterSpec cluster() {
    ClusterSpec spec;
    spec.machine(kCm, kCmAddress, "true", {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG"}});
    spec.machine(kNode, kNodeAddress);
    spec.set("MACHINE_UPDATE_INTERVAL", "2");
    return spec;
}

using wqtest::hex;

// node1's start daemon record, sent from node1's address.
std::string startd_record(const Cluster& c) {
    wq::StartdInfoBody body;
    EXPECT_EQ(body.set_machine(Machine::get_machine(kNode), static_cast<unsigned>(wq::TC_StartdInfo)), 1);
    const std::string h = hex(body.record);
    body.release();
    return "connect " + std::string(kCmAddress) + " " + std::to_string(c.port(Port::NegotiatorCollector)) +
           " from=" + kNodeAddress + "\nsend " + std::to_string(wq::TC_StartdInfo) + "\nopaque-hex " + h +
           "\nend\neot\n";
}

TEST(MonitorIntegration, AMachineThatStopsReportingIsDeclaredDownAfterTheUpdateInterval) {
    Cluster c{cluster()};
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    LogWatch log(c.logPath(kCm, Daemon::Negotiator));
    Process* cm = c.startAndWait(kCm, Daemon::Negotiator, &log, nullptr, NEGOTIATOR_PATH);
    ASSERT_NE(cm, nullptr);

    RunResult r = c.runPeer(kNode, startd_record(c));
    ASSERT_TRUE(r.status.ok()) << r.describe();
    ASSERT_TRUE(log.waitFor("Startd on machine node1 is up", Ms(10000), cm));
    // The passes see the record ageing, then the machine goes down.
    EXPECT_TRUE(log.waitFor("DEBUG cm_machine node1 current time - time_stamp", Ms(10000), cm));
    EXPECT_TRUE(log.waitFor("cm_machine node1 down", Ms(15000), cm));
    EXPECT_TRUE(log.waitFor("Startd on machine node1 is down", Ms(5000), cm));

    // A new record brings it back up; the daemon stops in order with its
    // timers running.
    r = c.runPeer(kNode, startd_record(c));
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log.waitFor("Startd on machine node1 is up", Ms(10000), cm));
    EXPECT_TRUE(c.stop(cm).ok());
}

}  // namespace
