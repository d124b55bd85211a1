// The life of a step with the real schedule daemon and the real central
// manager: the central manager places a submitted step on a machine whose
// start daemon a test peer plays; the peer accepts the start order and
// reports the step's status as a start daemon would (JobStatus); the
// schedule daemon moves the step along, reports each change to the central
// manager and, at the end, writes history, clears the job queue and the
// spool and mails the owner.
#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "Process.h"
#include "ScheddFixture.h"
#include "TestFiles.h"
#include "net/TransactionCodes.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Status.h"
#include "records/Step.h"
#include "store/HistoryFile.h"
#include "trans/BodiesSchedd.h"

namespace {

using namespace wqtest;

constexpr const char* kCm = "cm1";
constexpr const char* kCmAddress = "127.0.0.4";
constexpr const char* kNode = "node1";
constexpr const char* kNodeAddress = "127.0.0.5";

struct Exec {
    const char* name;
    const char* address;
};
constexpr Exec kExec[] = {{"node2", "127.0.0.6"}, {"node3", "127.0.0.7"}};

ClusterSpec life_cluster(const std::string& maxRejects = "-1") {
    ClusterSpec spec;
    spec.machine(kCm, kCmAddress, "true", {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_QUEUE D_NEGOTIATE"}});
    spec.machine(kNode, kNodeAddress, "", {{"SCHEDD_DEBUG", "D_SCHEDD D_FULLDEBUG"}});
    for (const Exec& e : kExec) spec.machine(e.name, e.address);
    spec.stanza("small", "class", {{"maxjobs", "4"}});
    spec.set("ACCT", "A_ON");
    spec.set("NEGOTIATOR_INTERVAL", "1");
    spec.set("NEGOTIATOR_RESCAN_QUEUE", "2");
    spec.set("NEGOTIATOR_REJECT_DEFER", "1");
    spec.set("MAX_JOB_REJECT", maxRejects);
    spec.set("ACTION_ON_MAX_REJECT", "HOLD");
    return spec;
}

std::string hex_of(const char* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[static_cast<unsigned char>(p[i]) >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// The start daemon of `e` reports its machine to the central manager, so
// that steps can be placed there.
std::string startd_info_script(const Cluster& c, const Exec& e) {
    WqMachine* m = Machine::get_machine(e.name);
    m->set_cpus(2);
    m->set_load_average(0.0);
    m->set_startd_state("Idle");
    m->set_startd_config_time(1000);
    m->set_disk(1 << 20);
    m->set_real_memory(1024);
    wq::StartdInfoBody info;
    EXPECT_EQ(info.set_machine(m, wq::TC_StartdInfo), 1);
    const std::string record = hex_of(info.record.bytes, info.record.size);
    info.release();
    return "connect " + std::string(kCmAddress) + " " + std::to_string(c.port(Port::NegotiatorCollector)) +
           " from=" + e.address + "\nsend 20\nopaque-hex " + record + "\nend\neot\n";
}

// A JobStatus report of `step` on `e` with machine status `code`.
std::string status_lines(const std::string& step, int code, int exitStatus = 0, const std::string& message = "") {
    std::string s = "send JobStatus kinds=4,2\nstring \"" + step + "\"\nint 0\nrecord 132\nfield 41002\nelem int " +
                    std::to_string(code) + "\nfield 41004\nelem int " + std::to_string(exitStatus) + "\n";
    if (!message.empty()) s += "field 41006\nelem int 2\nfield 41008\nelem array string \"" + message + "\"\n";
    return s + "record-end\nend\nexpect body Ack value=1\nnext\n";
}

class Life : public ::testing::Test {
protected:
    void start(const std::string& maxRejects = "-1") {
        cluster = std::make_unique<Cluster>(life_cluster(maxRejects));
        ASSERT_TRUE(cluster->ok()) << cluster->error();
        WQ_START_MUNGE(*cluster);
        cmLog = std::make_unique<LogWatch>(cluster->logPath(kCm, Daemon::Negotiator));
        cm = cluster->startAndWait(kCm, Daemon::Negotiator, cmLog.get(), nullptr, NEGOTIATOR_PATH);
        ASSERT_NE(cm, nullptr);
        scheddLog = std::make_unique<LogWatch>(cluster->logPath(kNode, Daemon::Schedd));
        schedd = cluster->startAndWait(kNode, Daemon::Schedd, scheddLog.get(), nullptr, SCHEDD_PATH);
        ASSERT_NE(schedd, nullptr);
        ASSERT_TRUE(cmLog->waitFor("Schedd on machine node1 is up", Ms(20000), cm));
    }
    // A peer listening as the start daemon of `e`, running `script` on
    // each connection it accepts.
    Process* startd_peer(const Exec& e, const std::string& script) {
        Process* p = cluster->startPeer(e.name,
                                        "listen " + std::string(e.address) + " " +
                                            std::to_string(cluster->port(Port::StartdStream)) + "\n" + script,
                                        std::string("startd-") + e.name);
        EXPECT_TRUE(peer_listening(p));
        return p;
    }
    void machine_up(const Exec& e) {
        RunResult r = cluster->runPeer(e.name, startd_info_script(*cluster, e));
        ASSERT_TRUE(r.status.ok()) << r.describe();
        ASSERT_TRUE(cmLog->waitFor(std::string("Startd on machine ") + e.name + " is up", Ms(20000), cm));
    }
    // wqsubmit of one step of `nodes` machines; the step's identifier.
    std::string submit(int nodes = 1) {
        std::string jcf = "# @ executable = /bin/true\n# @ class = small\n# @ notification = always\n";
        if (nodes > 1) jcf += "# @ job_type = parallel\n# @ node = " + std::to_string(nodes) + "\n";
        jcf += "# @ queue\n";
        const std::string path = write_out_file(*cluster, "job.cmd", jcf);
        RunResult r = cluster->run(kNode, {WQSUBMIT_PATH, path}, Ms(60000));
        EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
        const std::string prefix = "wqsubmit: The job \"node1.";
        const size_t at = r.out.find(prefix);
        if (at == std::string::npos) return std::string();
        job = "node1." + std::to_string(std::atoi(r.out.c_str() + at + prefix.size()));
        return job + ".0";
    }
    // `e` reports the step's status.
    ::testing::AssertionResult report(const Exec& e, const std::string& lines) {
        const std::string script = "connect " + std::string(kNodeAddress) + " " +
                                   std::to_string(cluster->port(Port::ScheddStream)) + " from=" + e.address + "\n" +
                                   lines + "eot\n";
        RunResult r = cluster->runPeer(e.name, script);
        if (!r.status.ok()) return ::testing::AssertionFailure() << r.describe();
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult scheddSays(const std::string& text) {
        return scheddLog->waitFor(text, Ms(30000), schedd);
    }
    ::testing::AssertionResult cmSays(const std::string& text) { return cmLog->waitFor(text, Ms(30000), cm); }
    // The job queue holds the job's step in `state` (it is stored after
    // the change is logged).
    ::testing::AssertionResult storedAs(int state) {
        return cluster->waitFor(
            [&] {
                std::shared_ptr<Job> stored = stored_job(*cluster, job);
                return stored && stored->stepCount() > 0 && stored->step(0)->state() == state;
            },
            Ms(30000), std::string("the step stored ") + Step::stateName(state), schedd);
    }
    ::testing::AssertionResult scheddHas(const std::string& text) {
        const std::string path = cluster->logPath(kNode, Daemon::Schedd);
        return cluster->waitFor([&] { return read_file(path).find(text) != std::string::npos; }, Ms(30000), text,
                                schedd);
    }
    // The same anywhere in the log, in whatever order the lines came.
    ::testing::AssertionResult cmHas(const std::string& text) {
        const std::string path = cluster->logPath(kCm, Daemon::Negotiator);
        return cluster->waitFor([&] { return read_file(path).find(text) != std::string::npos; }, Ms(30000), text, cm);
    }
    // The job's files in the spool.
    std::vector<std::string> spoolFiles() {
        std::vector<std::string> out;
        const std::string dir = cluster->dirs(kNode).spool;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n.rfind("job0", 0) == 0) out.push_back(n);
            }
            closedir(d);
        }
        return out;
    }
    std::string history() { return read_file(cluster->dirs(kNode).spool + "/history"); }
    // Records of the job in the history file.
    int historyRecords() {
        int n = 0;
        JobHistoryFile::read((cluster->dirs(kNode).spool + "/history").c_str(), [&](Job* j) {
            if (j->id() == String(job.c_str())) ++n;
            return 0;
        });
        return n;
    }
    // The job's last record in the history file, or null.
    std::shared_ptr<Job> historyJob() {
        std::shared_ptr<Job> found;
        JobHistoryFile::read((cluster->dirs(kNode).spool + "/history").c_str(), [&](Job* j) {
            if (j->id() == String(job.c_str())) {
                j->get_ref("test");
                found.reset(j, [](Job* p) { p->rel_ref("test"); });
            }
            return 0;
        });
        return found;
    }
    // An order of the central manager about `step` from `from`'s address.
    ::testing::AssertionResult cmOrder(const char* from, const std::string& lines) {
        const std::string script = "connect " + std::string(kNodeAddress) + " " +
                                   std::to_string(cluster->port(Port::ScheddStream)) + " from=" + from + "\n" + lines +
                                   "eot\n";
        RunResult r = cluster->runPeer(kCm, script);
        if (!r.status.ok()) return ::testing::AssertionFailure() << r.describe();
        return ::testing::AssertionSuccess();
    }
    std::string allMail() {
        std::string all;
        for (const std::string& m : cluster->mails()) all += m + "\n----\n";
        return all;
    }

    std::unique_ptr<Cluster> cluster;
    std::unique_ptr<LogWatch> cmLog, scheddLog;
    Process* cm = nullptr;
    Process* schedd = nullptr;
    std::string job;
};

// One start order answered 1; the peer then closes the connection, so
// that the orders that follow come on a new one.
std::string accept_start(const std::string& then) {
    return "expect-header 3 kinds=2,4\nnext\nreply body Ack value=1\nreply end\nclose\n" + then;
}

TEST_F(Life, AStepRunsToCompletionOnItsMachineAndEndsInHistoryAndMail) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Exec& e = kExec[0];
    Process* startd = startd_peer(e, accept_start("accept\nexpect-header 17 kinds=2,4\nread string\n"));
    const std::string step = submit();
    ASSERT_FALSE(step.empty());
    ASSERT_TRUE(cmSays("Adding new step " + step + " to system"));
    ASSERT_NO_FATAL_FAILURE(machine_up(e));
    ASSERT_TRUE(scheddSays("JOB_START: Step " + step + " on (1) servers:"));
    ASSERT_TRUE(scheddSays(step + " state change Idle(old)->Idle(cur)->Pending(new)"));

    ASSERT_TRUE(report(e, status_lines(step, 2)));
    EXPECT_TRUE(scheddSays("->Starting(new)"));
    ASSERT_TRUE(report(e, status_lines(step, 4)));
    EXPECT_TRUE(scheddSays("->Running(new)"));
    EXPECT_TRUE(cmSays("Got JobStarted command for " + step));
    // A machine that is not the step's cannot report for it.
    std::string forged = status_lines(step, 11);
    forged.replace(forged.find("value=1"), 7, "value=-1");
    ASSERT_TRUE(report(kExec[1], forged));
    EXPECT_TRUE(scheddSays("STATUS_UPDATE: " + step + " Cannot find status object for machine node3."));
    ASSERT_TRUE(report(e, status_lines(step, 11)));
    EXPECT_TRUE(scheddSays("Telling CM that step " + step + " is complete."));
    EXPECT_TRUE(scheddSays("->Completed(new)"));
    EXPECT_TRUE(cmSays("Got JobCompleted command for " + step));

    // The job ends: history written, out of the store, the spool cleared.
    EXPECT_TRUE(cluster->waitFor([&] { return stored_job(*cluster, job) == nullptr; }, Ms(30000), "job gone", schedd));
    EXPECT_TRUE(
        cluster->waitFor([&] { return history().find("node1") != std::string::npos; }, Ms(30000), "history", schedd));
    EXPECT_TRUE(cluster->waitFor([&] { return spoolFiles().empty(); }, Ms(30000), "spool empty", schedd));
    // The record's step names the machine it ran on, with that machine's
    // final status.
    {
        std::shared_ptr<Job> ended = historyJob();
        ASSERT_NE(ended, nullptr);
        ASSERT_EQ(ended->stepCount(), 1);
        Step* s = ended->step(0);
        EXPECT_EQ(s->state(), Step::COMPLETED) << s->stateName();
        ASSERT_EQ(s->machineCount(), 1);
        UiLink* cursor = nullptr;
        WqMachine* m = s->machineList().next(cursor);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(std::string(m->name().c_str()), e.name);
        Status* st = s->machineList().attribute(cursor);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->state(), Status::COMPLETED);
    }
    EXPECT_TRUE(cluster->waitFor([&] { return allMail().find("Completed at:") != std::string::npos; }, Ms(30000),
                                 "completion mail", schedd))
        << allMail();
    EXPECT_NE(allMail().find(": " + step + "\n"), std::string::npos) << allMail();
    // The start daemon was told to remove the step's files.
    EXPECT_TRUE(ends_ok(startd, Ms(30000)));
    EXPECT_TRUE(stop_schedd(schedd));
    EXPECT_TRUE(cluster->stop(cm).ok());
}

// Cancel of a running step: an order forged from another machine changes
// nothing; the central manager's removal reaches the start daemon, the
// step ends Removed and the job's history is written once.
TEST_F(Life, ACancelledRunningStepIsKilledOnItsMachineAndEndsRemovedOnce) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Exec& e = kExec[0];
    Process* startd = startd_peer(e, accept_start("accept\nexpect-header 53 kinds=2,4\nread string\n"
                                                  "reply body Ack value=1\nreply end\nclose\n"
                                                  "accept\nexpect-header 17 kinds=2,4\nread string\n"));
    const std::string step = submit();
    ASSERT_FALSE(step.empty());
    ASSERT_TRUE(cmSays("Adding new step " + step + " to system"));
    ASSERT_NO_FATAL_FAILURE(machine_up(e));
    ASSERT_TRUE(scheddSays("JOB_START: Step " + step + " on (1) servers:"));
    ASSERT_TRUE(report(e, status_lines(step, 2)));
    ASSERT_TRUE(report(e, status_lines(step, 4)));
    ASSERT_TRUE(scheddSays("->Running(new)"));

    // node3 is a configured machine, but not the central manager.
    const std::string remove = "send 6 kinds=3,2\nstring \"" + step + "\"\nstring \"root\"\nend\n";
    RunResult forged = cluster->runPeer(kCm, "connect " + std::string(kNodeAddress) + " " +
                                                 std::to_string(cluster->port(Port::ScheddStream)) +
                                                 " from=" + kExec[1].address + "\n" + remove + "expect-eof\n");
    EXPECT_TRUE(
        scheddSays("Transaction JobRemove (code 6) from " + std::string(kExec[1].address) + " (uid 0) refused"));
    EXPECT_EQ(read_file(cluster->logPath(kNode, Daemon::Schedd)).find("REMOVE_STEP: Step " + step + " queueing remove"),
              std::string::npos);

    ASSERT_TRUE(cmOrder(kCmAddress, remove + "expect body Ack value=1\nnext\n"));
    EXPECT_TRUE(scheddSays("->Remove Pending(new)"));
    EXPECT_TRUE(scheddSays("REMOVE_STEP: Step " + step + " queueing remove order to node2."));
    // The start daemon has killed the step and says so.
    ASSERT_TRUE(cluster->waitFor([&] { return startd->output().find("header code=53") != std::string::npos; },
                                 Ms(30000), "the kill order", startd));
    ASSERT_TRUE(report(e, status_lines(step, 13)));
    EXPECT_TRUE(scheddSays("->Removed(new)"));
    EXPECT_TRUE(cmSays("Running transaction JobRemoved (code 8) from " + std::string(kNodeAddress)));
    EXPECT_TRUE(cluster->waitFor([&] { return stored_job(*cluster, job) == nullptr; }, Ms(30000), "job gone", schedd));
    EXPECT_TRUE(cluster->waitFor([&] { return historyRecords() == 1; }, Ms(30000), "one history record", schedd));
    // A late report of the ended step changes nothing and writes nothing.
    EXPECT_TRUE(report(e, "send JobStatus kinds=4,2\nstring \"" + step +
                              "\"\nint 0\nrecord 132\nfield 41002\nelem int 13\nrecord-end\nend\n"
                              "expect body Ack value=-1\nnext\n"));
    EXPECT_EQ(historyRecords(), 1);
    EXPECT_TRUE(ends_ok(startd, Ms(30000)));
    EXPECT_TRUE(stop_schedd(schedd));
    EXPECT_TRUE(cluster->stop(cm).ok());
}

// The central manager's other step orders: each is answered, an order for
// a step this daemon does not hold is reported back as removed, and a step
// that can never run ends Not Run with the central manager's reason mailed.
TEST_F(Life, TheCentralManagersStepOrdersAreCarriedOutOnlyOnThisDaemonsSteps) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string step = submit();
    ASSERT_FALSE(step.empty());
    ASSERT_TRUE(cmSays("Adding new step " + step + " to system"));
    // Flags (4) and priority (5) for a step nobody holds.
    ASSERT_TRUE(cmOrder(kCmAddress,
                        "send 4 kinds=3,2\nstring \"node1.99.0\"\nint 16\nend\nexpect body Ack value=1\nnext\n"
                        "send 5 kinds=3,2\nstring \"node1.99.0\"\nint 7\nend\nexpect body Ack value=1\nnext\n"));
    EXPECT_TRUE(scheddSays("JOB_FLAGS: Cannot find step node1.99.0. Sending REMOVED to CM."));
    EXPECT_TRUE(cmHas("Running transaction JobRemoved (code 8) from " + std::string(kNodeAddress)));
    // A removal without a step identifier is refused.
    ASSERT_TRUE(
        cmOrder(kCmAddress, "send 6 kinds=3,2\nstring \"\"\nstring \"root\"\nend\nexpect body Ack value=-1\nnext\n"));
    // New priority for the real step: stored.
    ASSERT_TRUE(
        cmOrder(kCmAddress, "send 5 kinds=3,2\nstring \"" + step + "\"\nint 7\nend\nexpect body Ack value=1\nnext\n"));
    EXPECT_TRUE(scheddSays("PRIO: Step " + step + " new priority 7."));
    // Never runnable: it ends Not Run, the owner is told why.
    ASSERT_TRUE(cmOrder(kCmAddress, "send 65 kinds=3,2\nstring \"" + step +
                                        "\"\nstring \"Class small is closed.\"\nend\nexpect body Ack value=1\nnext\n"));
    EXPECT_TRUE(scheddSays("->Not Run(new)"));
    EXPECT_TRUE(cluster->waitFor([&] { return allMail().find("Class small is closed.") != std::string::npos; },
                                 Ms(30000), "the not-runnable mail", schedd))
        << allMail();
    EXPECT_TRUE(cluster->waitFor([&] { return historyRecords() == 1; }, Ms(30000), "one history record", schedd));
    EXPECT_TRUE(stop_schedd(schedd));
    EXPECT_TRUE(cluster->stop(cm).ok());
}

// The central manager's notice that a step's machine went down (2): a
// machine the step does not have is refused with -1 and changes nothing;
// the step's own machine is marked failed, and the running step leaves it
// and goes back to Idle for placing elsewhere.
TEST_F(Life, AStepOnAMachineThatWentDownLeavesItAndIsIdleAgain) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Exec& e = kExec[0];
    Process* startd = startd_peer(e, accept_start("accept\nexpect-header 17 kinds=2,4\nread string\n"));
    const std::string step = submit();
    ASSERT_FALSE(step.empty());
    ASSERT_TRUE(cmSays("Adding new step " + step + " to system"));
    ASSERT_NO_FATAL_FAILURE(machine_up(e));
    ASSERT_TRUE(scheddSays("JOB_START: Step " + step + " on (1) servers:"));
    ASSERT_TRUE(report(e, status_lines(step, 2)));
    ASSERT_TRUE(report(e, status_lines(step, 4)));
    ASSERT_TRUE(scheddSays("->Running(new)"));
    auto notice = [&](const char* machine, int answer) {
        return "send 2 kinds=3,2\nstring \"" + step + "\"\nint 1\nstring \"" + machine +
               "\"\nend\nexpect body Ack value=" + std::to_string(answer) + "\nnext\n";
    };
    ASSERT_TRUE(cmOrder(kCmAddress, notice("node3", -1)));
    EXPECT_TRUE(scheddSays("MACH_FAILURE: Machine node3, is not allocated to job step " + step + "."));
    ASSERT_TRUE(cmOrder(kCmAddress, notice("node2", 1)));
    EXPECT_TRUE(scheddSays("Vacate Pending(cur)->Idle(new)"));
    EXPECT_TRUE(cmHas("Running transaction JobVacated (code 12) from " + std::string(kNodeAddress)));
    // The machine is told to remove the step's files; the job stays.
    EXPECT_TRUE(ends_ok(startd, Ms(30000)));
    EXPECT_NE(stored_job(*cluster, job), nullptr);
    EXPECT_TRUE(stop_schedd(schedd));
    EXPECT_TRUE(cluster->stop(cm).ok());
}

// The central manager preempts a running step: its start daemon gets the
// order and the step waits in Preempt Pending until the machine says the
// step is preempted; then it is Preempted, and the central manager hears
// it. The resume order reaches the start daemon too, and the step runs
// again when the machine says so, reported as resumed.
TEST_F(Life, APreemptedStepIsPreemptedOnItsMachineAndRunsAgainAfterTheResume) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Exec& e = kExec[0];
    Process* startd = startd_peer(e, accept_start("accept\nexpect-header 95 kinds=2,4\nread-body StartdPreempt\n"
                                                  "expect-header 0\nexpect-eof\n"
                                                  "accept\nexpect-header 96 kinds=2,4\nread-body JobResume\n"
                                                  "expect-header 0\nexpect-eof\n"));
    const std::string step = submit();
    ASSERT_FALSE(step.empty());
    ASSERT_TRUE(cmSays("Adding new step " + step + " to system"));
    ASSERT_NO_FATAL_FAILURE(machine_up(e));
    ASSERT_TRUE(scheddSays("JOB_START: Step " + step + " on (1) servers:"));
    ASSERT_TRUE(report(e, status_lines(step, 2)));
    ASSERT_TRUE(report(e, status_lines(step, 4)));
    ASSERT_TRUE(scheddSays("->Running(new)"));

    ASSERT_TRUE(cmOrder(
        kCmAddress, "send 95 kinds=3,2\nstring \"" + step + "\"\nstring \"\"\nend\nexpect body Ack value=1\nnext\n"));
    EXPECT_TRUE(scheddSays("Running(cur)->Preempt Pending(new)"));
    // The order, then the end of that connection, so that the resume order
    // comes on a new one.
    ASSERT_TRUE(cluster->waitFor([&] { return startd->output().find("header code=0 ") != std::string::npos; },
                                 Ms(30000), "the preempt order", startd))
        << startd->output();
    EXPECT_NE(startd->output().find("body StartdPreempt step=\"" + step + "\""), std::string::npos) << startd->output();
    ASSERT_TRUE(report(e, status_lines(step, 18)));
    EXPECT_TRUE(scheddSays("Preempt Pending(cur)->Preempted(new)"));
    EXPECT_TRUE(cmHas("PreemptedJob (code 98) from " + std::string(kNodeAddress)));
    EXPECT_TRUE(storedAs(Step::PREEMPTED));

    ASSERT_TRUE(
        cmOrder(kCmAddress, "send 96 kinds=3,2\nstring \"" + step + "\"\nend\nexpect body Ack value=1\nnext\n"));
    EXPECT_TRUE(scheddSays("Preempted(cur)->Resume Pending(new)"));
    ASSERT_TRUE(ends_ok(startd, Ms(30000)));
    EXPECT_NE(startd->output().find("body JobResume step=\"" + step + "\""), std::string::npos) << startd->output();
    ASSERT_TRUE(report(e, status_lines(step, 4)));
    EXPECT_TRUE(scheddSays("Resume Pending(cur)->Running(new)"));
    EXPECT_TRUE(scheddSays("reports status (JOB_RESUMED) to CM."));
    EXPECT_TRUE(storedAs(Step::RUNNING));
    EXPECT_TRUE(stop_schedd(schedd));
    EXPECT_TRUE(cluster->stop(cm).ok());
}

// An administrator purges a machine that went down while a step ran on
// it: the step's vacate order cannot reach the machine, and after its
// retries the machine is forced idle, so the step leaves it and is Idle
// again for the central manager to place elsewhere.
TEST_F(Life, APurgeOfADownMachineSendsItsRunningStepBackToIdle) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Exec& e = kExec[0];
    Process* startd = startd_peer(e, accept_start(""));
    const std::string step = submit();
    ASSERT_FALSE(step.empty());
    ASSERT_TRUE(cmSays("Adding new step " + step + " to system"));
    ASSERT_NO_FATAL_FAILURE(machine_up(e));
    ASSERT_TRUE(scheddSays("JOB_START: Step " + step + " on (1) servers:"));
    ASSERT_TRUE(report(e, status_lines(step, 2)));
    ASSERT_TRUE(report(e, status_lines(step, 4)));
    ASSERT_TRUE(scheddSays("->Running(new)"));
    // The machine is gone: nothing listens for it any more.
    ASSERT_TRUE(ends_ok(startd, Ms(30000)));

    RunResult r =
        cluster->runPeer(kNode, "connect " + std::string(kNodeAddress) + " " +
                                    std::to_string(cluster->port(Port::ScheddStream)) + " from=" + kNodeAddress +
                                    "\nsend 71\nrecord 303\nfield 45302\nelem array string \"node2\"\n"
                                    "record-end\nend\nexpect int 1\neot\n");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(scheddSays("PURGE: Purging machine node2."));
    EXPECT_TRUE(scheddSays("PURGE: All transactions to machine node2 are purged."));
    // The vacate order's retries, then the machine forced idle; the lines
    // of the order's thread and the forcing thread may interleave.
    for (const char* line : {"transaction VacateJob requeued after 3 failures", "forceIdle: Thread TI-",
                             "Running(cur)->Vacate Pending(new)", "Vacate Pending(cur)->Idle(new)"})
        EXPECT_TRUE(scheddHas(line)) << line;
    EXPECT_TRUE(cmHas("Running transaction JobVacated (code 12) from " + std::string(kNodeAddress)));
    EXPECT_TRUE(stop_schedd(schedd));
    EXPECT_TRUE(cluster->stop(cm).ok());
}

// A step of two machines: Starting only when both are ready. A reject from
// one machine vacates the other and puts the step back to Idle, reported
// to the central manager for placing again; at the reject limit the step
// is also put on hold and its owner mailed.
struct RejectCase {
    const char* limit;
    bool held;
};

class LifeReject : public Life, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(LifeReject, AStepOfTwoMachinesStartsWhenBothAreReadyAndAReject) {
    const RejectCase& k = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(k.limit));
    // Each peer answers whatever order comes, one per connection, and the
    // test reads which orders came from its output.
    std::string rounds = "read-header\nnext\nreply body Ack value=1\nreply end\nclose\n";
    for (int i = 0; i < 4; ++i) rounds += "accept\nread-header\nnext\nreply body Ack value=1\nreply end\nclose\n";
    Process* node2 = startd_peer(kExec[0], rounds);
    Process* node3 = startd_peer(kExec[1], rounds);
    auto orders = [&](Process* p, int code) {
        const std::string out = p->output(), key = "header code=" + std::to_string(code) + " ";
        int n = 0;
        for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) ++n;
        return n;
    };
    const std::string step = submit(2);
    ASSERT_FALSE(step.empty());
    ASSERT_TRUE(cmSays("Adding new step " + step + " to system"));
    for (const Exec& e : kExec) ASSERT_NO_FATAL_FAILURE(machine_up(e));
    ASSERT_TRUE(scheddSays("JOB_START: Step " + step + " on (2) servers:"));

    ASSERT_TRUE(report(kExec[0], status_lines(step, 2)));
    ASSERT_TRUE(scheddSays("JOB_STATUS: Step " + step + " has current state (Pending) on server (node2)"));
    ASSERT_TRUE(report(kExec[1], status_lines(step, 2)));
    EXPECT_TRUE(scheddSays("->Starting(new)"));
    // Until then it was Pending: no machine alone made it start.
    const std::string log = read_file(cluster->logPath(kNode, Daemon::Schedd));
    EXPECT_GT(log.find("Pending(cur)->Starting(new)"), log.find("on server (node3)"));
    // The parallel step is ordered to execute on its first machine.
    EXPECT_TRUE(cluster->waitFor([&] { return orders(node2, 64) + orders(node3, 64) == 1; }, Ms(30000),
                                 "the execution order", schedd));

    // node3 rejects; node2 is vacated and says so.
    ASSERT_TRUE(report(kExec[1], status_lines(step, 12, 0, "no room")));
    EXPECT_TRUE(scheddSays("->Reject Pending(new)"));
    EXPECT_TRUE(scheddSays("REJECT_STEP: Step " + step + " queueing vacate order to node2."));
    ASSERT_TRUE(cluster->waitFor([&] { return orders(node2, 56) == 1; }, Ms(30000), "the vacate order", node2));
    EXPECT_EQ(orders(node3, 56), 0);
    ASSERT_TRUE(report(kExec[0], status_lines(step, 15)));
    if (k.held) {
        EXPECT_TRUE(scheddSays("REJECT_STEP: Step " + step + " put on hold because it has been rejected 1 times."));
        EXPECT_TRUE(cluster->waitFor(
            [&] {
                return allMail().find("has been put on user hold because it has been rejected 1 time(s)") !=
                       std::string::npos;
            },
            Ms(30000), "the reject-limit mail", schedd))
            << allMail();
        EXPECT_NE(allMail().find("no room"), std::string::npos) << allMail();
        EXPECT_TRUE(cmHas("Running transaction Hold (code 40) from " + std::string(kNodeAddress)));
    }
    EXPECT_TRUE(scheddSays("Reject Pending(cur)->Idle(new)"));
    EXPECT_TRUE(scheddSays("doTellCM: Step " + step));
    // (The central manager of this tree does not answer a hold yet, so its
    // queue waits there: the reject report reaches it only without a hold.)
    if (!k.held) {
        EXPECT_TRUE(cmHas("Running transaction JobRejected (code 11) from " + std::string(kNodeAddress)));
    }
    // Both machines are told to remove the step's files.
    EXPECT_TRUE(cluster->waitFor([&] { return orders(node2, 17) == 1 && orders(node3, 17) == 1; }, Ms(30000),
                                 "the remove-files orders", schedd));
    if (!k.held) {
        EXPECT_EQ(read_file(cluster->logPath(kNode, Daemon::Schedd)).find("put on hold"), std::string::npos);
        EXPECT_EQ(allMail().find("rejected"), std::string::npos) << allMail();
    }
    EXPECT_TRUE(stop_schedd(schedd));
    EXPECT_TRUE(cluster->stop(cm).ok());
}

INSTANTIATE_TEST_SUITE_P(Limits, LifeReject,
                         ::testing::Values(RejectCase{"2", false}, RejectCase{"1", true}, RejectCase{"-1", false}),
                         [](const ::testing::TestParamInfo<RejectCase>& p) {
                             return p.param.held ? std::string("HeldAtTheLimit")
                                                 : std::string("BackToIdleBelowTheLimit") +
                                                       (p.param.limit[0] == '-' ? "None" : p.param.limit);
                         });

}  // namespace
