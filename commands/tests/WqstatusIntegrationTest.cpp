// wqstatus against the real central manager, schedule daemon and start
// daemon of a one-machine cluster: the standard listing with its summary,
// the raw and long listings, a host list, and bad command lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Cluster.h"
#include "HexBytes.h"
#include "Process.h"
#include "ScheddFixture.h"
#include "TestFiles.h"
#include "net/TransactionCodes.h"
#include "records/Machine.h"
#include "trans/BodiesSchedd.h"

namespace {

using namespace wqtest;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

bool has(const std::vector<std::string>& v, const std::string& l) {
    return std::find(v.begin(), v.end(), l) != v.end();
}

class Wqstatus : public ::testing::Test {
protected:
    void SetUp() override {
        ClusterSpec spec;
        spec.machine(kScheddMachine, kScheddAddress, "true",
                     {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG"}, {"MAX_STARTERS", "2"}, {"machine_mode", "batch"}});
        spec.machine("node2", "127.0.0.3");
        spec.stanza("small", "class");
        spec.set("SUSPEND", "(LoadAvg > 50)");
        addStanzas(spec);
        c = std::make_unique<Cluster>(spec);
        ASSERT_TRUE(c->ok()) << c->error();
        WQ_START_MUNGE(*c);
        LogWatch cmLog(c->logPath(kScheddMachine, Daemon::Negotiator));
        cm = c->startAndWait(kScheddMachine, Daemon::Negotiator, &cmLog, nullptr, NEGOTIATOR_PATH);
        ASSERT_NE(cm, nullptr);
        schedd = start_schedd(*c, SCHEDD_PATH);
        ASSERT_NE(schedd, nullptr);
        ASSERT_TRUE(cmLog.waitFor(
            "The schedule daemon's machine record of " + std::string(kScheddMachine) + " is accepted.", Ms(30000), cm));
        startd = c->startAndWait(kScheddMachine, Daemon::Startd, nullptr, nullptr, STARTD_PATH);
        ASSERT_NE(startd, nullptr);
        ASSERT_TRUE(cmLog.waitFor("Startd on machine " + std::string(kScheddMachine) + " is up", Ms(30000), cm));
    }

    virtual void addStanzas(ClusterSpec&) {}

    RunResult wqstatus(std::vector<std::string> words) {
        words.insert(words.begin(), WQSTATUS_PATH);
        return c->run(kScheddMachine, words, Ms(60000));
    }

    std::unique_ptr<Cluster> c;
    Process* cm = nullptr;
    Process* schedd = nullptr;
    Process* startd = nullptr;
};

TEST_F(Wqstatus, ListsTheMachinesWithTheSummary) {
    RunResult r = wqstatus({});
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    std::vector<std::string> out = lines(r.out);
    ASSERT_GE(out.size(), 3u) << r.out;
    EXPECT_EQ(out[0], "Name                      Schedd  InQ Act Startd Run LdAvg Idle Arch      OpSys");
    // node1: its schedule daemon available with no steps, its start daemon
    // reporting a state.
    const std::string& row = out[1];
    EXPECT_EQ(row.substr(0, 26), "node1                     ") << row;
    EXPECT_EQ(row.substr(26, 6), "Avail ") << row;
    EXPECT_EQ(row.substr(33, 8), "   0   0") << row;
    EXPECT_NE(row.substr(42, 6), "Down  ") << row;
    EXPECT_TRUE(has(out, "The Central Manager is defined on node1")) << r.out;
    // The interval is the default's, not 0.
    EXPECT_FALSE(has(out, "Negotiator interval has been disabled.")) << r.out;
    // node2 runs nothing and never reported.
    EXPECT_TRUE(has(out, "The following machine is absent")) << r.out;
    EXPECT_TRUE(has(out, "node2")) << r.out;
    bool total = false;
    for (const std::string& l : out)
        if (l.rfind("Total Machines              1 machines", 0) == 0) total = true;
    EXPECT_TRUE(total) << r.out;

    // -h as the last word selects nothing: the same listing and summary.
    RunResult lastH = wqstatus({"-h"});
    ASSERT_TRUE(lastH.status.exitedWith(0)) << lastH.describe();
    EXPECT_EQ(lines(lastH.out).size(), out.size()) << lastH.describe();
    EXPECT_TRUE(has(lines(lastH.out), "The Central Manager is defined on node1")) << lastH.describe();

    RunResult raw = wqstatus({"-r", "%n", "%sca", "%scs", "%inq"});
    ASSERT_TRUE(raw.status.exitedWith(0)) << raw.describe();
    EXPECT_EQ(raw.out, "node1!1!Avail!0\n") << raw.describe();

    RunResult longer = wqstatus({"-l", "node1"});
    ASSERT_TRUE(longer.status.exitedWith(0)) << longer.describe();
    std::vector<std::string> l = lines(longer.out);
    EXPECT_TRUE(has(l, std::string(79, '='))) << longer.out;
    EXPECT_TRUE(has(l, "Name                = node1")) << longer.out;
    EXPECT_TRUE(has(l, "ScheddState         = Avail")) << longer.out;
    EXPECT_TRUE(has(l, "TotalJobs           = 0")) << longer.out;
    EXPECT_TRUE(has(l, "StartdAvail         = 1")) << longer.out;
    // What the central manager adds: the start daemon's classes with their
    // free starters, the machine's expressions and modes.
    EXPECT_TRUE(has(l, "ConfiguredClasses   = small(2) No_Class(2) ")) << longer.out;
    EXPECT_TRUE(has(l, "AvailableClasses    = small(2) No_Class(2) ")) << longer.out;
    EXPECT_TRUE(has(l, "DrainingClasses     = ")) << longer.out;
    EXPECT_TRUE(has(l, "DrainedClasses      = ")) << longer.out;
    EXPECT_TRUE(has(l, "Max_Starters        = 2")) << longer.out;
    EXPECT_TRUE(has(l, "Prestarted_Starters = 1")) << longer.out;
    EXPECT_TRUE(has(l, "START               = T")) << longer.out;
    EXPECT_TRUE(has(l, "SUSPEND             = (LoadAvg > 50)")) << longer.out;
    EXPECT_TRUE(has(l, "CONTINUE            = T")) << longer.out;
    EXPECT_TRUE(has(l, "VACATE              = F")) << longer.out;
    EXPECT_TRUE(has(l, "KILL                = F")) << longer.out;
    EXPECT_TRUE(has(l, "Machine Mode        = batch")) << longer.out;
    EXPECT_TRUE(has(l, "ReservationPermitted= T")) << longer.out;
}

// Machine queries made at once, while the start daemon goes on reporting:
// each gets the whole answer, with the machine's mode from the
// configuration, and the central manager goes on. In a ThreadSanitizer
// build (WQ_SANITIZE=thread, run with TSAN_OPTIONS=halt_on_error=1) the
// central manager ends at the first race it finds.
TEST_F(Wqstatus, MachineQueriesAtOnceEachGetTheWholeAnswer) {
    constexpr int kRounds = 3;
    const std::vector<std::vector<std::string>> listings = {
        {WQSTATUS_PATH, "-l"}, {WQSTATUS_PATH, "-l"}, {WQSTATUS_PATH}, {WQSTATUS_PATH, "-r", "%n", "%sts"}};
    for (int round = 0; round < kRounds; ++round) {
        std::vector<Process*> clients;
        for (const std::vector<std::string>& words : listings) {
            Process* p = c->start(kScheddMachine, words, "wqstatus");
            ASSERT_NE(p, nullptr);
            clients.push_back(p);
        }
        for (size_t i = 0; i < clients.size(); ++i) {
            std::optional<ExitStatus> st = clients[i]->wait(Ms(120000));
            ASSERT_TRUE(st.has_value()) << "wqstatus did not end";
            EXPECT_TRUE(st->exitedWith(0)) << st->text() << "\n" << clients[i]->errors();
            const std::string out = clients[i]->output();
            if (listings[i].size() == 2) {
                EXPECT_TRUE(has(lines(out), "Name                = node1")) << out;
                EXPECT_TRUE(has(lines(out), "Machine Mode        = batch")) << out;
            } else if (listings[i].size() == 1) {
                EXPECT_TRUE(has(lines(out), "The Central Manager is defined on node1")) << out;
            } else {
                EXPECT_EQ(out.rfind("node1!", 0), 0u) << out;
            }
        }
    }
    EXPECT_TRUE(cm->running()) << "the central manager ended";
}

// The listings that are not one line per machine, and the cluster loop of
// a cluster without a multicluster environment.
TEST_F(Wqstatus, AdaptersMcmFloatingAndClusters) {
    RunResult a = wqstatus({"-a"});
    ASSERT_TRUE(a.status.exitedWith(0)) << a.describe();
    std::vector<std::string> al = lines(a.out);
    ASSERT_GE(al.size(), 2u) << a.out;
    EXPECT_EQ(al[0], std::string(79, '=')) << a.out;
    EXPECT_EQ(al[1], "node1") << a.out;

    RunResult m = wqstatus({"-M"});
    ASSERT_TRUE(m.status.exitedWith(0)) << m.describe();
    EXPECT_EQ(m.out, "wqstatus: No machine in the list of specified machine(s) have MCMs.\n") << m.describe();

    RunResult f = wqstatus({"-F"});
    ASSERT_TRUE(f.status.exitedWith(0)) << f.describe();
    EXPECT_EQ(f.out, "wqstatus: No floating consumable resource is defined in this Waveqor cluster.\n") << f.describe();

    RunResult cs = wqstatus({"-C"});
    ASSERT_TRUE(cs.status.exitedWith(0)) << cs.describe();
    EXPECT_EQ(cs.out, "wqstatus: No multicluster environment found.\n") << cs.describe();

    // A cluster this one cannot reach: its banner and the pinned message,
    // and status 1 (its central manager could not be reached).
    RunResult x = wqstatus({"-X", "faraway"});
    ASSERT_TRUE(x.status.exitedWith(1)) << x.describe();
    std::vector<std::string> xl = lines(x.out + x.err);
    EXPECT_TRUE(has(xl, "=================== Cluster faraway ====================================")) << x.describe();
    EXPECT_TRUE(has(xl,
                    "wqstatus: 7831-304 An error occurred while receiving data from the Waveq_negotiator daemon "
                    "in cluster faraway."))
        << x.describe();
}

TEST_F(Wqstatus, BadCommandLines) {
    struct Case {
        std::vector<std::string> words;
        std::string line;
    };
    const std::string usage =
        "wqstatus: Usage: wqstatus [-?] [-H] [-v] [-R] [-F] [-l] [-C] [-X {cluster_list | all}] [-f category_list] "
        "[-r category_list] [-h hostlist | hostlist]";
    const Case cases[] = {
        {{"-l", "-a"}, "wqstatus: 7831-298 The -l, -a, -r, -f, -R, -F options of this command are mutually exclusive."},
        {{"-f"}, usage},
        {{"-f", "hostA"}, "wqstatus: 7831-296 An invalid category associated with -f or -r option has been specified."},
        {{"-f", "%n", "%n"},
         "wqstatus: 7831-293 A duplicate category associated with -f or -r option has been specified."},
        {{"hostA", "-l", "hostB"}, usage},
        {{"-C", "-l"}, "wqstatus: 7831-303 Invalid option specified with -C."},
        {{"-z"}, usage},
    };
    for (const Case& k : cases) {
        RunResult r = wqstatus(k.words);
        EXPECT_TRUE(r.status.exitedWith(1)) << r.describe();
        EXPECT_TRUE(has(lines(r.out + r.err), k.line)) << k.line << "\n" << r.describe();
    }
}

using wqtest::hex;

// The architecture and operating system a start daemon reports in its
// machine record are what the listing, the long listing and the summary
// show: node2's record comes from the test peer in its start daemon's
// place.
TEST_F(Wqstatus, ArchAndOpSysComeFromTheMachineRecord) {
    WqMachine* m = Machine::get_machine("node2");
    ASSERT_NE(m, nullptr);
    m->set_architecture("testarch");
    m->set_opsys("TestOS");
    wq::ScheddInfoBody body;
    ASSERT_EQ(body.set_machine(m, static_cast<unsigned>(wq::TC_StartdInfo)), 1);
    const std::string record = hex(body.record);
    body.release();
    LogWatch cmLog(c->logPath(kScheddMachine, Daemon::Negotiator));
    RunResult peer = c->runPeer("node2", "connect 127.0.0.2 " + std::to_string(c->port(Port::NegotiatorCollector)) +
                                             " from=127.0.0.3\nsend " + std::to_string(wq::TC_StartdInfo) +
                                             "\nopaque-hex " + record + "\nend\neot\n");
    ASSERT_TRUE(peer.status.ok()) << peer.describe();
    ASSERT_TRUE(cmLog.waitFor("Startd on machine node2 is up", Ms(30000), cm));

    RunResult r = wqstatus({});
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    std::vector<std::string> out = lines(r.out);
    bool row = false, summary = false;
    for (const std::string& l : out) {
        if (l.rfind("node2 ", 0) == 0) {
            row = true;
            ASSERT_EQ(l.size(), 83u) << l;
            EXPECT_EQ(l.substr(63), " testarch  TestOS   ") << l;
        }
        // Architecture "/" operating system, 22 columns, then the counts.
        if (l == "testarch/TestOS             1 machines      0  jobs      0  running") summary = true;
    }
    EXPECT_TRUE(row) << r.out;
    EXPECT_TRUE(summary) << r.out;

    RunResult longer = wqstatus({"-l", "node2"});
    ASSERT_TRUE(longer.status.exitedWith(0)) << longer.describe();
    EXPECT_TRUE(has(lines(longer.out), "Arch                = testarch")) << longer.out;
    EXPECT_TRUE(has(lines(longer.out), "OpSys               = TestOS")) << longer.out;
    RunResult raw = wqstatus({"-r", "%n", "%a", "%o", "node2"});
    EXPECT_EQ(raw.out, "node2!testarch!TestOS\n") << raw.describe();
}

// A central manager whose negotiation interval is 0: the summary says so.
class WqstatusNoInterval : public Wqstatus {
protected:
    void addStanzas(ClusterSpec& spec) override { spec.set("NEGOTIATOR_INTERVAL", "0"); }
};

TEST_F(WqstatusNoInterval, TheSummarySaysTheIntervalIsDisabled) {
    RunResult r = wqstatus({});
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_TRUE(has(lines(r.out), "Negotiator interval has been disabled.")) << r.out;
}

// The same machine as the local cluster of a multicluster configuration.
class WqstatusMulticluster : public Wqstatus {
protected:
    void addStanzas(ClusterSpec& spec) override { spec.stanza("here", "cluster", {{"local", "true"}}); }
};

TEST_F(WqstatusMulticluster, TheLocalClusterIsReportedAndAnotherIsNot) {
    // The local pass is listed; the unreachable one makes the status 1.
    RunResult x = wqstatus({"-X", "here", "faraway"});
    ASSERT_TRUE(x.status.exitedWith(1)) << x.describe();
    std::vector<std::string> l = lines(x.out + x.err);
    auto at = [&](const std::string& want) { return std::find(l.begin(), l.end(), want) - l.begin(); };
    const long here = at("=================== Cluster here ====================================");
    const long far = at("=================== Cluster faraway ====================================");
    ASSERT_LT(here, far) << x.describe();
    ASSERT_LT(far, static_cast<long>(l.size())) << x.describe();
    // The local pass: the listing, its summary and the cluster's name.
    EXPECT_LT(at("Name                      Schedd  InQ Act Startd Run LdAvg Idle Arch      OpSys"), far)
        << x.describe();
    EXPECT_LT(at("Cluster name is here"), far) << x.describe();
    EXPECT_GT(at("wqstatus: 7831-304 An error occurred while receiving data from the Waveq_negotiator daemon in "
                 "cluster faraway."),
              far)
        << x.describe();
}

}  // namespace
