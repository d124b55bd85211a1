// The real Waveq_negotiator hears the machines: the test peer plays the
// start daemons of three machines at three addresses, each sending its own
// machine record, and all three become known; a record naming one machine
// sent from another's address (as a block, 19 and 20, or straight on the
// connection, 23) is refused with the sender and changes nothing;
// SendAllAdapters is answered past version 90; a schedule daemon's reset brings its daemon up and its shutdown
// takes it down again; the resynchronisation a reset brings asks a daemon
// that speaks protocol version 90 or later for its reservations too.
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "HexBytes.h"
#include "Process.h"
#include "ScheddFixture.h"
#include "net/TransactionCodes.h"
#include "records/Machine.h"
#include "trans/BodiesSchedd.h"

namespace {

using namespace wqtest;

constexpr const char* kCm = "cm1";
constexpr const char* kCmAddress = "127.0.0.2";
struct Node {
    const char* name;
    const char* address;
};
constexpr Node kNodes[] = {{"node1", "127.0.0.3"}, {"node2", "127.0.0.4"}, {"node3", "127.0.0.5"}};

ClusterSpec cluster() {
    ClusterSpec spec;
    spec.machine(kCm, kCmAddress, "true", {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG"}});
    for (const Node& n : kNodes) spec.machine(n.name, n.address);
    return spec;
}

using wqtest::hex;

// The machine record of `name` as its daemon encodes it.
std::string record_hex(const char* name, int code) {
    wq::ScheddInfoBody body;
    EXPECT_EQ(body.set_machine(Machine::get_machine(name), static_cast<unsigned>(code)), 1);
    std::string h = hex(body.record);
    body.release();
    return h;
}

std::string connect_line(const Cluster& c, const char* from) {
    return "connect " + std::string(kCmAddress) + " " + std::to_string(c.port(Port::NegotiatorCollector)) +
           " from=" + from + "\n";
}

// A machine record of `named` sent by the machine at `from`.
std::string record_script(const Cluster& c, int code, const char* named, const char* from) {
    return connect_line(c, from) + "send " + std::to_string(code) + "\nopaque-hex " + record_hex(named, code) +
           "\nend\neot\n";
}

std::string notice_script(const Cluster& c, const char* code, const char* from) {
    return connect_line(c, from) + "send " + code + "\nend\neot\n";
}

int occurrences(const std::string& path, const std::string& text) {
    std::ifstream in(path);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
}

struct CmFixture : ::testing::Test {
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
    void run(const char* machine, const std::string& script) {
        RunResult r = c.runPeer(machine, script);
        ASSERT_TRUE(r.status.ok()) << r.describe();
    }
};

TEST_F(CmFixture, ThreeStartDaemonsMakeThreeMachinesKnownAndAForeignRecordIsRefused) {
    // Each record is handled on a thread of its own, so the lines may come
    // in any order: each is awaited before the next record goes.
    for (const Node& n : kNodes) {
        run(n.name, record_script(c, wq::TC_StartdInfo, n.name, n.address));
        EXPECT_TRUE(log->waitFor(std::string("Startd on machine ") + n.name + " is up", Ms(10000), cm)) << n.name;
    }

    // node2 sends a record that names node3 (whose start daemon is down by
    // now): refused with the sender, and node3 stays as it was.
    run("node3", notice_script(c, "27", "127.0.0.5"));
    EXPECT_TRUE(log->waitFor("STARTD shutdown for \"node3\"", Ms(10000), cm));
    run("node2", record_script(c, wq::TC_StartdInfo, "node3", "127.0.0.4"));
    EXPECT_TRUE(log->waitFor(
        "A start daemon's machine record for machine \"node3\" sent by machine node2 (127.0.0.4) is refused.",
        Ms(10000), cm));
    // The same for the schedule daemon's record.
    run("node1", record_script(c, wq::TC_ScheddInfo, "node2", "127.0.0.3"));
    EXPECT_TRUE(log->waitFor(
        "A schedule daemon's machine record for machine \"node2\" sent by machine node1 (127.0.0.3) is refused.",
        Ms(10000), cm));
    // The record straight on the connection (23) is checked the same way.
    run("node1",
        connect_line(c, "127.0.0.3") + "send 23\nrecord 6\nfield 25001\nelem string \"node2\"\nrecord-end\nend\neot\n");
    EXPECT_TRUE(log->waitFor(
        "A schedule daemon's machine record for machine \"node2\" sent by machine node1 (127.0.0.3) is refused.",
        Ms(10000), cm));
    run("node1",
        connect_line(c, "127.0.0.3") + "send 23\nrecord 6\nfield 25001\nelem string \"node1\"\nrecord-end\nend\neot\n");
    EXPECT_TRUE(log->waitFor("The schedule daemon's machine record of node1 is accepted.", Ms(10000), cm));
    // node3's own record brings its start daemon back: the refused one had
    // not.
    run("node3", record_script(c, wq::TC_StartdInfo, "node3", "127.0.0.5"));
    EXPECT_TRUE(log->waitFor("Startd on machine node3 is up", Ms(10000), cm));
    EXPECT_TRUE(c.stop(cm).ok());
}

// A start daemon newer than version 90 is answered with the scheduler type
// and the preempt support type; one of version 90 expects no answer.
TEST_F(CmFixture, SendAllAdaptersIsAnsweredWithTheSchedulerAndPreemptTypesPastVersion90) {
    for (int version : {91, 110}) {
        SCOPED_TRACE(version);
        RunResult r = c.runPeer("node1", connect_line(c, "127.0.0.3") + "send 120 version=" + std::to_string(version) +
                                             "\nopaque-hex " + record_hex("node1", wq::TC_SendAllAdapters) +
                                             "\nend\nexpect int 17038\nread-element\nexpect int 17080\n"
                                             "read-element\nexpect int 4001\neot\n");
        ASSERT_TRUE(r.status.ok()) << r.describe();
        EXPECT_NE(r.out.find("int 17080\nint 0\n"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(log->waitFor("Got SendAllAdapters command from node1", Ms(10000), cm));
    RunResult old = c.runPeer("node1", connect_line(c, "127.0.0.3") + "send 120 version=90\nopaque-hex " +
                                           record_hex("node1", wq::TC_SendAllAdapters) + "\nend\neot\n");
    ASSERT_TRUE(old.status.ok()) << old.describe();
    EXPECT_TRUE(log->waitFor("Got SendAllAdapters command from node1", Ms(10000), cm));
    EXPECT_TRUE(c.stop(cm).ok());
}

TEST_F(CmFixture, AScheddResetBringsItsDaemonUpAndItsShutdownTakesItDown) {
    run("node1", notice_script(c, "22", "127.0.0.3"));
    EXPECT_TRUE(log->waitFor("Got ScheddReset command from node1", Ms(10000), cm));
    EXPECT_TRUE(log->waitFor("Schedd on machine node1 is up", Ms(10000), cm));
    run("node1", notice_script(c, "24", "127.0.0.3"));
    EXPECT_TRUE(log->waitFor("SCHEDD shutdown for \"node1\"", Ms(10000), cm));
    EXPECT_TRUE(log->waitFor("Schedd on machine node1 is down", Ms(10000), cm));
    // A second shutdown finds the daemon down already and only stamps it.
    run("node1", notice_script(c, "24", "127.0.0.3"));
    EXPECT_TRUE(log->waitFor("SCHEDD shutdown for \"node1\"", Ms(10000), cm));
    EXPECT_TRUE(c.stop(cm).ok());
    EXPECT_EQ(occurrences(c.logPath(kCm, Daemon::Negotiator), "Schedd on machine node1 is down"), 1);
}

// The version is learnt from the daemon's own header: at 89 the reset
// brings SendAllJobs and EnableNegotiatorQueue alone, at 130 also
// SendAllReservations (131), between the two.
TEST_F(CmFixture, AScheddResetAsksADaemonOfVersion90OrLaterForItsReservations) {
    const std::string listen = "listen 127.0.0.3 " + std::to_string(c.port(Port::ScheddStream)) +
                               "\nexpect-header 25 kinds=0,2\nnext\nreply elem int 29\nreply end\n";
    const std::string enabled = "expect-header 118 kinds=3,2\nnext\nreply body Ack value=1\nreply end\n";
    const std::string reservations = "expect-header 131 kinds=3,2\nnext\nreply body Ack value=1\nreply end\n";
    struct Case {
        int version;
        bool asked;
    };
    for (const Case& k : {Case{89, false}, Case{130, true}}) {
        SCOPED_TRACE(k.version);
        Process* schedd = c.startPeer("node1", listen + (k.asked ? reservations : "") + enabled,
                                      "schedd-" + std::to_string(k.version));
        ASSERT_TRUE(peer_listening(schedd));
        const std::string as = connect_line(c, "127.0.0.3") + "version " + std::to_string(k.version) + "\n";
        run("node1", as + "send 22\nend\neot\n");
        EXPECT_TRUE(log->waitFor("Machine node1 speaks protocol version " + std::to_string(k.version), Ms(10000), cm));
        if (!k.asked) {
            EXPECT_TRUE(
                log->waitFor("SendAllReservations will not be sent to backlevel Schedd on node1.", Ms(10000), cm));
        }
        EXPECT_TRUE(log->waitFor("EnableNegotiatorQueue acknowledged by node1.", Ms(20000), cm));
        EXPECT_TRUE(ends_ok(schedd));
        // Down again, so that the next reset resynchronises anew.
        run("node1", as + "send 24\nend\neot\n");
        EXPECT_TRUE(log->waitFor("Schedd on machine node1 is down", Ms(10000), cm));
    }
    EXPECT_TRUE(c.stop(cm).ok());
}

}  // namespace
