// The fixture of the job-step tests with the real Waveq_startd: a peer
// plays the step's schedule daemon (node2) and a small test starter plays
// Waveq_starter, launched by the start daemon as the real one is and
// talking to it over the same Unix sockets and transactions.
#pragma once

#include <signal.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "Process.h"
#include "ScheddFixture.h"
#include "StartOrderHex.h"
#include "records/CmdParms.h"
#include "trans/BodiesMaster.h"

namespace startd_test {

using namespace wqtest;

constexpr const char* kNode = "node1";
constexpr const char* kNodeAddress = "127.0.0.3";
constexpr const char* kSchedd = "node2";
constexpr const char* kScheddAddr = "127.0.0.4";

using Settings = Keywords;

inline ClusterSpec cluster(const std::string& prestarted, const Settings& extra) {
    ClusterSpec spec;
    spec.machine("cm1", "127.0.0.2", "true");
    // Usage every second.
    Settings node = {{"STARTD_DEBUG", "D_STARTD"},
                     {"PRESTARTED_STARTERS", prestarted},
                     {"MAX_STARTERS", "4"},
                     {"ACCT", "A_ON"},
                     {"JOB_ACCT_Q_POLICY", "1"},
                     {"JOB_LIMIT_POLICY", "1"},
                     {"CLASS", "No_Class(4) small(4) big(4)"}};
    node.insert(node.end(), extra.begin(), extra.end());
    spec.machine(kNode, kNodeAddress, "", node);
    spec.machine(kSchedd, kScheddAddr, "", {{"STARTD_RUNS_HERE", "false"}});
    return spec;
}

// For the tests whose schedule daemon's side expects exactly the step's
// reports: without job accounting no periodic accounting update comes in
// between however long the step takes (the final one still goes).
inline const Settings kExactReports = {{"ACCT", "A_OFF"}};

inline std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The master's control parameters (ControlBody: a CtlParms record) with
// `words` as its list (the classes, or the accounting event's name).
inline std::string control_hex(int code, const std::vector<std::string>& words) {
    auto* p = new CtlParms;
    p->get_ref("StepFixture");
    for (const std::string& w : words) p->classes.insert(String(w.c_str()));
    wq::ControlBody body;
    body.parms = p;
    const std::string out = body_hex(body, 0x10000000u | static_cast<unsigned>(code));
    body.parms = nullptr;
    p->rel_ref("StepFixture");
    return out;
}

struct StepFixture : ::testing::Test {
    std::unique_ptr<Cluster> c;
    Process* d = nullptr;
    std::unique_ptr<LogWatch> log;

    void start(const std::string& mode, const std::string& prestarted = "0", const Settings& extra = {}) {
        c = std::make_unique<Cluster>(cluster(prestarted, extra));
        ASSERT_TRUE(c->ok()) << c->error();
        WQ_START_MUNGE(*c);
        std::string why;
        ASSERT_TRUE(c->linkProgram("Waveq_starter", TEST_STARTER_PATH, &why)) << why;
        std::ofstream(comm() + "/teststarter.mode") << mode << "\n";
        log = std::make_unique<LogWatch>(c->logPath(kNode, Daemon::Startd));
        d = c->startAndWait(kNode, Daemon::Startd, nullptr, nullptr, STARTD_PATH);
        ASSERT_NE(d, nullptr);
    }
    std::string comm() const { return c->dirs(kNode).comm; }
    std::string starterLog() const { return file_text(comm() + "/teststarter.log"); }
    bool starterSays(const std::string& text) {
        return bool(c->waitFor([&] { return starterLog().find(text) != std::string::npos; }, Ms(20000), text, d));
    }
    // node2's schedule daemon gives its start order; the answer must be `answer`.
    void order(int number, int answer = 1, long long cpuSoft = -1, long long wallHard = -1,
               const std::string& jobClass = "No_Class") {
        RunResult r = c->runPeer(
            kSchedd, "connect " + std::string(kNodeAddress) + " " + std::to_string(c->port(Port::StartdStream)) +
                         " from=" + kScheddAddr + "\nsend 3\nbytes-hex " +
                         start_order_hex({kSchedd, number, {kNode}, 1700000100 + number, cpuSoft, wallHard, jobClass}) +
                         "\nend\nexpect-body Ack value=" + std::to_string(answer) + "\neot\n");
        ASSERT_TRUE(r.status.ok()) << r.describe();
    }
    // node2's schedule daemon gives the start order `o` (its schedd, number,
    // machines and dispatch time are filled in); the answer must be `answer`.
    void orderOf(StartOrder o, int answer = 1) {
        o.schedd = kSchedd;
        o.machines = {kNode};
        o.dispatch = 1700000100 + o.number;
        RunResult r = c->runPeer(kSchedd, "connect " + std::string(kNodeAddress) + " " +
                                              std::to_string(c->port(Port::StartdStream)) + " from=" + kScheddAddr +
                                              "\nsend 3\nbytes-hex " + start_order_hex(o) +
                                              "\nend\nexpect-body Ack value=" + std::to_string(answer) + "\neot\n");
        ASSERT_TRUE(r.status.ok()) << r.describe();
    }
    // An order of `code` about `step` from `from` (the address of the
    // machine the peer plays); `answer` is the answer it must get.
    RunResult stepOrder(int code, const std::string& step, const std::string& answer, const char* machine = kSchedd,
                        const char* from = kScheddAddr) {
        return c->runPeer(machine, "connect " + std::string(kNodeAddress) + " " +
                                       std::to_string(c->port(Port::StartdStream)) + " from=" + from + "\nsend " +
                                       std::to_string(code) + " kinds=2,4\nstring \"" + step + "\"\nend\n" +
                                       (answer.empty() ? "" : "expect int " + answer + "\n") + "eot\n");
    }
    // An order of this machine's master (`from` another machine's address
    // to be refused) with the control parameters `words`.
    RunResult masterOrder(int code, const std::vector<std::string>& words, const char* machine = kNode,
                          const char* from = kNodeAddress) {
        return c->runPeer(machine, "connect " + std::string(kNodeAddress) + " " +
                                       std::to_string(c->port(Port::StartdStream)) + " from=" + from + "\nsend " +
                                       std::to_string(code) + "\nbytes-hex " + control_hex(code, words) +
                                       "\nend\neot\n");
    }
    // The schedule daemon's side: `codes` in this order, each answered 1.
    Process* scheddPeer(const std::vector<int>& codes) {
        std::string script =
            "listen " + std::string(kScheddAddr) + " " + std::to_string(c->port(Port::ScheddStream)) + "\n";
        for (int code : codes) {
            script += "expect-header " + std::to_string(code) + "\nread string\n";
            if (code == 63) script += "read int\n";
            script += "read-record\nreply int 1\nreply end\n";
        }
        return start_listening_peer(*c, script, "schedd");
    }
    // SIGKILL of the start daemon, then a new one, with a peer playing the
    // schedule daemon that answers `reports` reports; the peer.
    Process* restartAfterSigkill(int reports) {
        EXPECT_TRUE(d->signal(SIGKILL));
        EXPECT_TRUE(d->wait(Ms(10000)).has_value());
        std::string script =
            "listen " + std::string(kScheddAddr) + " " + std::to_string(c->port(Port::ScheddStream)) + "\n";
        for (int i = 0; i < reports; ++i) script += "read-header\nread string\nreply int 1\nreply end\n";
        Process* schedd = start_listening_peer(*c, script, "schedd");
        d = c->startAndWait(kNode, Daemon::Startd, nullptr, nullptr, STARTD_PATH);
        return schedd;
    }
    void TearDown() override {
        // No central manager runs here: the shutdown notice is tried once
        // and given up.
        if (c && d) {
            EXPECT_TRUE(c->stop(d, Ms(30000)).ok());
        }
    }
};

}  // namespace startd_test
