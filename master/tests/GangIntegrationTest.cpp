// A master whose configuration selects the gang scheduler refuses to start
// with this edition's message and ends without starting a daemon. A gang
// matrix forwarded to a master reaches its start daemon (which refuses it,
// having no gang executor); the part for a machine whose master cannot be
// reached comes back as a failure to the originator's master, which tells
// its central manager (which ignores it, running no gang scheduler).
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include <vector>

#include "Cluster.h"
#include "Process.h"
#include "records/GangSchedulingMatrix.h"
#include "trans/BodiesGang.h"
#include "trans/TransBody.h"
#include "xdr/WqStream.h"

namespace {

using namespace wqtest;

constexpr const char* kNode = "node1";

std::string read_log(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(MasterStartup, RefusesTheGangScheduler) {
    ClusterSpec spec;
    spec.machine(kNode, "127.0.0.2", "true", {{"MASTER_DEBUG", "D_FULLDEBUG"}});
    spec.set("SCHEDULER_TYPE", "GANG");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    ASSERT_TRUE(c.linkProgram("Waveq_master", MASTER_PATH));
    Process* m = c.start(kNode, {MASTER_PATH, "-f"}, "master");
    ASSERT_NE(m, nullptr);
    const std::string mlog = c.logPath(kNode, Daemon::Master);
    EXPECT_TRUE(
        c.waitForLog(mlog, "7831-048 Version 1.0 of Waveqor for Linux does not support the GANG scheduler.", nullptr));
    EXPECT_TRUE(c.waitForLog(mlog, "Waveqor will be terminated.", nullptr));
    // The refusal shuts the master down: it ends without starting a daemon.
    std::optional<ExitStatus> end = m->wait(Ms(30000));
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(read_log(mlog).find("Negotiator started, pid = "), std::string::npos);
}

// A body as the sender writes it (under `routeFlag`), in hexadecimal.
std::string body_hex(wq::TransBody& body, unsigned routeFlag) {
    std::vector<char> buf(1 << 20);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    std::string out;
    {
        WqStream st(&x);
        st.set_route_flag(routeFlag);
        wq::StreamBodyRoute r(st);
        if (body.route(r)) {
            static const char* digits = "0123456789abcdef";
            for (u_int i = 0; i < xdr_getpos(&x); ++i) {
                const unsigned char ch = static_cast<unsigned char>(buf[i]);
                out += digits[ch >> 4];
                out += digits[ch & 15];
            }
        }
    }
    xdr_destroy(&x);
    return out;
}

TEST(MasterGangMessages, AForwardedMatrixReachesTheStartDaemonAndAnUnreachedPartIsReported) {
    ClusterSpec spec;
    spec.machine(kNode, "127.0.0.2", "true", {{"MASTER_DEBUG", "D_FULLDEBUG"}, {"STARTER", "/bin/true"}});
    // node2 runs no master: its part of the message cannot be delivered.
    spec.machine("node2", "127.0.0.3", "");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    for (auto [name, path] : {std::pair{"Waveq_master", MASTER_PATH}, std::pair{"Waveq_negotiator", NEGOTIATOR_PATH},
                              std::pair{"Waveq_schedd", SCHEDD_PATH}, std::pair{"Waveq_startd", STARTD_PATH}})
        ASSERT_TRUE(c.linkProgram(name, path));
    const std::string mlog = c.logPath(kNode, Daemon::Master);
    Process* master = c.startAndWait(kNode, Daemon::Master, nullptr, nullptr, MASTER_PATH);
    ASSERT_NE(master, nullptr);
    ASSERT_TRUE(c.waitForLog(mlog, "Startd started, pid = ", master));
    ASSERT_TRUE(c.waitForLog(kNode, Daemon::Startd, "Listeners ready.", master));

    auto* m = new GangSchedulingMatrix(2, 1700000000, 30);
    m->get_ref("test");
    for (const char* n : {kNode, "node2"}) {
        auto* row = new NodeSchedule(n, 1, 2);
        row->setSlice(0, 0, "node1.1.0");
        m->addNode(n, row);
    }
    wq::HierarchicalMessageBody body;
    body.originator = kNode;
    body.destinations = {String(kNode), String("node2")};
    body.data = m;
    const std::string hex = body_hex(body, 0x39000067u);
    body.data = nullptr;
    m->rel_ref("test");
    ASSERT_FALSE(hex.empty());
    RunResult r = c.runPeer(kNode, "connect 127.0.0.2 " + std::to_string(c.port(Port::MasterStream)) +
                                       " from=127.0.0.2\nsend 103\nbytes-hex " + hex + "\nend\neot\n");
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(
        c.waitForLog(kNode, Daemon::Startd, "Gang Scheduling Matrix received by Startd but no GEE is present", master));
    EXPECT_TRUE(c.waitForLog(mlog, "HierarchicalMessageOut: 1 machine(s) from node2 on could not be reached.", master,
                             Ms(120000)));
    EXPECT_TRUE(c.waitForLog(
        mlog, "HierarchicalFailure from node1: message 1700000000 of node1 did not reach 1 machine(s), from node2.",
        master, Ms(60000)));
    EXPECT_TRUE(c.waitForLog(kNode, Daemon::Negotiator,
                             "gang matrix with id = 1700000000 could not be sent, but CM is not running the Gang "
                             "Scheduler.  Notification ignored.",
                             master, Ms(60000)));

    // A message not addressed to this machine first is refused.
    body.destinations = {String("node2"), String(kNode)};
    body.data = m = new GangSchedulingMatrix(1, 1700000100, 30);
    m->get_ref("test");
    m->addNode(kNode, new NodeSchedule(kNode, 1, 1));
    const std::string other = body_hex(body, 0x39000067u);
    body.data = nullptr;
    m->rel_ref("test");
    r = c.runPeer(kNode, "connect 127.0.0.2 " + std::to_string(c.port(Port::MasterStream)) +
                             " from=127.0.0.2\nsend 103\nbytes-hex " + other + "\nend\neot\n");
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(c.waitForLog(mlog, "is not addressed to this machine (node1); refused.", master));
}

}  // namespace
