// Central-manager failover with real masters: a primary (cm1) and an
// alternate (cm2) on two loopback addresses, each with its master, short
// heartbeats. A job is submitted to the schedule daemon of cm2 while the
// primary runs and no start daemon can take it. The primary's master and
// central manager are killed; the alternate's master starts its central
// manager within the time-out, the schedule daemon switches to it and
// hands it the job through the resynchronisation, and once a start daemon
// (node3, played by the test peer) reports to the new central manager, the
// job is placed by it. When the primary returns the alternate steps down
// and exactly one central manager runs.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "Process.h"
#include "TestFiles.h"
#include "net/TransactionCodes.h"
#include "records/Machine.h"
#include "trans/BodiesSchedd.h"

namespace {

using namespace wqtest;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

pid_t last_pid(const std::string& log, const std::string& name) {
    const std::string key = name + " started, pid = ";
    const std::string text = read_file(log);
    pid_t out = -1;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + key.size()))
        out = static_cast<pid_t>(std::atol(text.c_str() + at + key.size()));
    return out;
}

// The start daemon of `name` at `address` reports an idle machine of two
// processors to the central manager at `cm_address`, as its daemon does.
std::string startd_report_script(const Cluster& c, const char* name, const char* address, const char* cm_address) {
    WqMachine* m = Machine::get_machine(name);
    m->set_cpus(2);
    m->set_load_average(0.0);
    m->set_startd_state("Idle");
    m->set_startd_config_time(1000);
    // Room on disk for the job's executable, and memory.
    m->set_disk(1 << 20);
    m->set_real_memory(1024);
    wq::ScheddInfoBody info;
    if (info.set_machine(m, wq::TC_StartdInfo) != 1) return "";
    std::string hex;
    char b[3];
    for (size_t i = 0; i < info.record.size; ++i) {
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(info.record.bytes[i]));
        hex += b;
    }
    info.release();
    return "connect " + std::string(cm_address) + " " + std::to_string(c.port(Port::NegotiatorCollector)) +
           " from=" + address + "\nsend " + std::to_string(wq::TC_StartdInfo) + "\nopaque-hex " + hex + "\nend\neot\n";
}

TEST(MasterFailover, TheAlternateTakesOverAndStepsDownWhenThePrimaryReturns) {
    ClusterSpec spec;
    spec.machine("cm1", "127.0.0.2", "true",
                 {{"SCHEDD_RUNS_HERE", "false"}, {"STARTD_RUNS_HERE", "false"}, {"MASTER_DEBUG", "D_FULLDEBUG"}});
    spec.machine("cm2", "127.0.0.3", "alternate",
                 {{"STARTD_RUNS_HERE", "false"},
                  {"MASTER_DEBUG", "D_FULLDEBUG"},
                  {"SCHEDD_DEBUG", "D_SCHEDD"},
                  {"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE D_MACHINE D_QUEUE"}});
    spec.machine("node3", "127.0.0.4");
    spec.stanza("small", "class", {{"maxjobs", "2"}});
    spec.set("CENTRAL_MANAGER_HEARTBEAT_INTERVAL", "1");
    spec.set("CENTRAL_MANAGER_TIMEOUT", "3");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    for (auto [name, path] : {std::pair{"Waveq_master", MASTER_PATH}, std::pair{"Waveq_negotiator", NEGOTIATOR_PATH},
                              std::pair{"Waveq_schedd", SCHEDD_PATH}})
        ASSERT_TRUE(c.linkProgram(name, path));
    const std::string log1 = c.logPath("cm1", Daemon::Master);
    const std::string log2 = c.logPath("cm2", Daemon::Master);
    const std::string cmlog1 = c.logPath("cm1", Daemon::Negotiator);
    const std::string cmlog2 = c.logPath("cm2", Daemon::Negotiator);

    Process* m1 = c.startAndWait("cm1", Daemon::Master, nullptr, nullptr, MASTER_PATH);
    ASSERT_NE(m1, nullptr);
    ASSERT_TRUE(c.waitForLog(log1, "Negotiator started, pid = ", m1));
    Process* m2 = c.startAndWait("cm2", Daemon::Master, nullptr, nullptr, MASTER_PATH);
    ASSERT_NE(m2, nullptr);
    ASSERT_TRUE(c.waitForLog(log2, "Schedd started, pid = ", m2));
    // The stand-by hears the primary's heartbeats and starts no central manager.
    ASSERT_TRUE(c.waitForLog(log2, "Received heartbeat from machine = cm1", m2));

    // A job for the schedule daemon of cm2, known to the primary; no start
    // daemon has reported, so it waits there.
    const std::string jcf = write_out_file(c, "job.cmd", "# @ executable = /bin/true\n# @ class = small\n# @ queue\n");
    RunResult sub = c.run("cm2", {WQSUBMIT_PATH, jcf}, Ms(60000));
    ASSERT_TRUE(sub.status.exitedWith(0)) << sub.describe();
    const std::string prefix = "wqsubmit: The job \"cm2.";
    const size_t at = sub.out.find(prefix);
    ASSERT_NE(at, std::string::npos) << sub.describe();
    const std::string job = "cm2." + std::to_string(std::atoi(sub.out.c_str() + at + prefix.size()));
    ASSERT_TRUE(c.waitForLog(cmlog1, "Job " + job + " is to be put in jobpath Btree", m1));

    // The primary's master and central manager die at once.
    pid_t cm1 = last_pid(log1, "Negotiator");
    ASSERT_GT(cm1, 0);
    m1->kill();
    ::kill(cm1, SIGKILL);
    ASSERT_TRUE(
        c.waitForLog(log2, "Alternate central manager cm2 will become an active central manager", m2, Ms(30000)));
    // It takes over at its first check that finds no heartbeat from cm1
    // within CENTRAL_MANAGER_TIMEOUT heartbeat intervals.
    {
        const std::string text = read_file(log2);
        const std::string before = text.substr(0, text.find("will become an active central manager"));
        const std::string missed = "NOT receiving heartbeat from central manager cm1";
        size_t first = before.find(missed);
        EXPECT_NE(first, std::string::npos);
        EXPECT_EQ(before.find(missed, first + 1), std::string::npos) << before;
    }
    ASSERT_TRUE(c.waitForLog(log2, "Negotiator started, pid = ", m2));
    EXPECT_TRUE(c.waitForLog(log2, "Notification received from local CM", m2));
    // The schedule daemon switches and the new central manager hears it.
    EXPECT_TRUE(c.waitForLog("cm2", Daemon::Schedd, "The central manager is now cm2", m2));
    EXPECT_TRUE(c.waitForLog(cmlog2, "The schedule daemon's machine record of cm2 is accepted", m2));
    // The job submitted before the failover reaches the new central manager
    // through SendAllJobs, and the schedule daemon's queue to it sends again.
    EXPECT_TRUE(c.waitForLog(cmlog2, "SendAllJobs: 1 jobs received from schedd cm2.", m2));
    EXPECT_TRUE(c.waitForLog(cmlog2, "Job " + job + " is to be put in jobpath Btree", m2));
    EXPECT_TRUE(c.waitForLog(cmlog2, "EnableNegotiatorQueue acknowledged by cm2.", m2));
    EXPECT_TRUE(c.waitForLog("cm2", Daemon::Schedd, "The queue to the central manager cm2 sends again", m2));
    // A start daemon reports to the new central manager, which places the
    // job there and orders the schedule daemon to start it.
    const std::string report = startd_report_script(c, "node3", "127.0.0.4", "127.0.0.3");
    ASSERT_FALSE(report.empty());
    RunResult rep = c.runPeer("node3", report);
    ASSERT_TRUE(rep.status.ok()) << rep.describe();
    EXPECT_TRUE(c.waitForLog(cmlog2, "Startd on machine node3 is up", m2));
    EXPECT_TRUE(c.waitForLog(cmlog2, "Machine node3 assigned to step " + job + ".0", m2));
    EXPECT_TRUE(c.waitForLog("cm2", Daemon::Schedd, "JOB_START: Step id " + job + ".0 received from CM.", m2));
    // The commands find the new central manager in the host file.
    EXPECT_EQ(read_file(c.dirs("cm2").log + "/Waveq_CM"), "cm2");
    bool mailed = false;
    for (const std::string& m : c.mails())
        mailed = mailed || m.find("Central manager recovery took place") != std::string::npos;
    EXPECT_TRUE(mailed);

    // The primary returns: the alternate steps down and stops its central
    // manager; the primary's runs.
    pid_t cm2 = last_pid(log2, "Negotiator");
    Process* back = c.startAndWait("cm1", Daemon::Master, nullptr, nullptr, MASTER_PATH);
    ASSERT_NE(back, nullptr);
    ASSERT_TRUE(c.waitForLog(log2, "Alternate central manager cm2 will return to stand-by state", m2, Ms(30000)));
    ASSERT_TRUE(c.waitFor([&] { return ::kill(cm2, 0) != 0; }, Ms(30000), "the alternate's central manager ends", m2));
    pid_t again = last_pid(log1, "Negotiator");
    EXPECT_GT(again, 0);
    EXPECT_NE(again, cm1);
    EXPECT_EQ(::kill(again, 0), 0);
    EXPECT_TRUE(c.waitForLog("cm2", Daemon::Schedd, "The central manager is now cm1", m2));
    // Exactly one central manager: the alternate's master stays in stand-by.
    EXPECT_EQ(read_file(log2).find("will become an active central manager",
                                   read_file(log2).find("will return to stand-by state")),
              std::string::npos);
    EXPECT_TRUE(c.stop(back).ok());
    EXPECT_TRUE(c.stop(m2).ok());
}

}  // namespace

namespace {

using namespace wqtest;

// The schedule daemon's queue to a central manager that dies between
// SendAllJobs (25) and EnableNegotiatorQueue (118) is held; when the local
// master names the alternate, the queue to the former one is released, so
// what waited there reaches it when it answers again. Test peers play both
// central managers and the local master.
TEST(MasterFailover, TheScheduleDaemonReleasesTheHeldQueueOfTheCentralManagerItLeaves) {
    ClusterSpec spec;
    spec.machine("cm1", "127.0.0.4", "true", {{"SCHEDD_RUNS_HERE", "false"}});
    spec.machine("cm2", "127.0.0.5", "alternate", {{"SCHEDD_RUNS_HERE", "false"}});
    spec.machine("node1", "127.0.0.2", "", {{"SCHEDD_DEBUG", "D_SCHEDD"}});
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    const std::string cm1 = "listen 127.0.0.4 " + std::to_string(c.port(Port::NegotiatorStream)) + "\n";
    Process* reset = c.startPeer("cm1", cm1 + "expect-header 22\n", "cm1-reset");
    ASSERT_TRUE(reset && c.waitForLog(reset->stdoutPath(), "listening", reset));
    LogWatch log(c.logPath("node1", Daemon::Schedd));
    Process* s = c.startAndWait("node1", Daemon::Schedd, &log, nullptr, SCHEDD_PATH);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(reset->wait(Ms(30000)).has_value());
    const std::string to = "connect 127.0.0.2 " + std::to_string(c.port(Port::ScheddStream));

    // cm1 asks for every job and dies before 118: a report made meanwhile
    // (the removal of a step the daemon does not hold) waits.
    RunResult r = c.runPeer("cm1", to + " from=127.0.0.4\nsend 25 kinds=3,2\nend\nread-element\neot\n");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    ASSERT_TRUE(log.waitFor("The queue to the central manager cm1 is held until it has all jobs.", Ms(20000), s));
    r = c.runPeer("cm1", to + " from=127.0.0.4\nsend 3 kinds=3,2\nstring \"node1.77.0\"\nend\n");
    ASSERT_TRUE(log.waitFor("JOB_START:  Step node1.77.0 cannot be found in Schedd.", Ms(20000), s));

    // cm1 answers again, and the local master names cm2.
    Process* back = c.startPeer(
        "cm1", cm1 + "expect-header 8\nread-body JobRemoved\nreply body Ack value=1\nreply end\n", "cm1-back");
    ASSERT_TRUE(back && c.waitForLog(back->stdoutPath(), "listening", back));
    r = c.runPeer("node1", to + " from=127.0.0.2\nsend CMnotify central_manager=cm2\nend\neot\n");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log.waitFor("The central manager is now cm2.", Ms(20000), s));
    EXPECT_TRUE(log.waitFor("The queue to the former central manager cm1 is released", Ms(20000), s));
    ASSERT_TRUE(back->wait(Ms(30000)).has_value());
    EXPECT_NE(back->output().find("body JobRemoved step=\"node1.77.0\""), std::string::npos) << back->output();
    EXPECT_TRUE(c.stop(s).ok());
}

}  // namespace
