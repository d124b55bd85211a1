// Job steps in the real Waveq_startd, through the harness (StepFixture.h),
// under the master's orders with control parameters: the accounting event
// (61) recorded in each running step's usage file, the class drain (85)
// and resume (86) of its start orders; the schedule daemon's preemption
// and its end (95, 96) recorded in the preempted step's usage file; and
// the terminated directory's clean-up at start-up.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StepFixture.h"
#include "proc/StatusFile.h"

namespace {

using namespace startd_test;

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The master's accounting event: each running step records it with the
// usage it has then; the usage file goes to the terminated directory with
// the step's status file. An empty list and another machine's order are
// refused.
TEST_F(StepFixture, TheMastersAccountingEventIsRecordedInEachRunningStepsUsageFile) {
    start("run");
    order(21);
    order(22);
    ASSERT_TRUE(c->waitFor([&] { return count_of(starterLog(), "status 4 answered 1") == 2; }, Ms(20000),
                           "two steps running", d));
    RunResult r = masterOrder(61, {});
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(c->waitForLog(kNode, Daemon::Startd, "Startd: No event specified, command not executed.", d));
    r = masterOrder(61, {"nightly"}, "cm1", "127.0.0.2");
    EXPECT_TRUE(c->waitFor(
        [&] {
            const std::string t = file_text(c->logPath(kNode, Daemon::Startd));
            const size_t at = t.find("(code 61) from ");
            return at != std::string::npos && t.find("refused", at) < t.find('\n', at);
        },
        Ms(20000), "the accounting event of another machine refused", d));
    r = masterOrder(61, {"nightly"});
    EXPECT_TRUE(r.status.ok()) << r.describe();
    for (const char* step : {"node2.21.0", "node2.22.0"}) {
        EXPECT_TRUE(c->waitForLog(kNode, Daemon::Startd,
                                  std::string("Startd: The accounting event nightly of step ") + step + " is recorded.",
                                  d));
        std::vector<UsageEvent> events;
        ASSERT_EQ(UsageFile(c->dirs(kNode).execute.c_str(), step).fileRead(events), kSfOk) << step;
        ASSERT_EQ(events.size(), 1u) << step;
        EXPECT_EQ(std::string(events[0].name.c_str()), "nightly");
        EXPECT_GT(events[0].time, 1700000000);
    }
    // The other machine's order recorded nothing.
    EXPECT_EQ(count_of(file_text(c->logPath(kNode, Daemon::Startd)), "Startd: The accounting event nightly of step "),
              2u);
    RunResult k = stepOrder(53, "node2.21.0", "1");
    EXPECT_TRUE(k.status.ok()) << k.describe();
    EXPECT_TRUE(log->waitFor("Step node2.21.0 leaves the starter table.", Ms(20000), d));
    const std::string terminated = c->dirs(kNode).execute + "/terminated";
    EXPECT_TRUE(exists(terminated + "/job_usage.node2.21.0"));
    EXPECT_FALSE(exists(c->dirs(kNode).execute + "/job_usage.node2.21.0"));
    std::vector<UsageEvent> kept;
    ASSERT_EQ(UsageFile(terminated.c_str(), "node2.21.0").fileRead(kept), kSfOk);
    EXPECT_EQ(kept.size(), 1u);
}

// The schedule daemon's preemption and its end are accounting events of
// the step: with job accounting on each is recorded with the step's usage
// then, in order; an order for a step that has ended records nothing.
TEST_F(StepFixture, APreemptionsStartAndEndAreRecordedInTheStepsUsageFile) {
    start("run");
    order(23);
    ASSERT_TRUE(starterSays("status 4 answered 1"));
    EXPECT_TRUE(stepOrder(95, "node2.23.0", "").status.ok());
    EXPECT_TRUE(c->waitForLog(kNode, Daemon::Startd,
                              "Startd: The accounting event preempt_start of step node2.23.0 is recorded.", d));
    EXPECT_TRUE(stepOrder(96, "node2.23.0", "").status.ok());
    EXPECT_TRUE(c->waitForLog(kNode, Daemon::Startd,
                              "Startd: The accounting event preempt_end of step node2.23.0 is recorded.", d));
    std::vector<UsageEvent> events;
    ASSERT_EQ(UsageFile(c->dirs(kNode).execute.c_str(), "node2.23.0").fileRead(events), kSfOk);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::string(events[0].name.c_str()), "preempt_start");
    EXPECT_EQ(std::string(events[1].name.c_str()), "preempt_end");
    EXPECT_LE(events[0].time, events[1].time);
    EXPECT_GT(events[0].time, 1700000000);

    EXPECT_TRUE(stepOrder(53, "node2.23.0", "1").status.ok());
    EXPECT_TRUE(log->waitFor("Step node2.23.0 leaves the starter table.", Ms(20000), d));
    EXPECT_TRUE(stepOrder(95, "node2.23.0", "").status.ok());
    EXPECT_TRUE(log->waitFor("JOB_PREEMPT: Unable to locate job data for step node2.23.0.", Ms(20000), d));
    std::vector<UsageEvent> kept;
    ASSERT_EQ(UsageFile((c->dirs(kNode).execute + "/terminated").c_str(), "node2.23.0").fileRead(kept), kSfOk);
    EXPECT_EQ(kept.size(), 2u);
}

// The usage the test starter's child measured of itself against what the
// schedule daemon is sent in the accounting updates (the status record's
// usage: user seconds and microseconds, then system ones). The starter
// reports no status, so the schedule daemon's side hears only those.
TEST_F(StepFixture, TheUsageOfABusyStepReachesItsScheddInTheAccountingUpdates) {
    start("burnquiet");
    std::string script =
        "listen " + std::string(kScheddAddr) + " " + std::to_string(c->port(Port::ScheddStream)) + "\n";
    for (int i = 0; i < 40; ++i)
        script += "expect-header 60\nexpect string \"node2.27.0\"\nread-record\nreply int 1\nreply end\n";
    Process* schedd = start_listening_peer(*c, script, "schedd");
    ASSERT_NE(schedd, nullptr);
    order(27);
    ASSERT_TRUE(starterSays(" burned "));
    const std::string text = starterLog();
    const double burned = std::stod(text.substr(text.find(" burned ") + 8));
    // The latest update's usage, once one comes near what was burned.
    double used = 0;
    std::string line;
    const bool near = bool(c->waitFor(
        [&] {
            const std::string out = schedd->output();
            const size_t at = out.rfind("41009 = [");
            if (at == std::string::npos) return false;
            line = out.substr(at, out.find('\n', at) - at);
            long long us = 0, uus = 0, ss = 0, sus = 0;
            if (std::sscanf(line.c_str(), "41009 = [%lld, %lld, %lld, %lld", &us, &uus, &ss, &sus) != 4) return false;
            used = static_cast<double>(us + ss) + static_cast<double>(uus + sus) / 1e6;
            return used >= burned * 0.9;
        },
        Ms(30000), "an accounting update near what the child burned", d));
    EXPECT_TRUE(near) << line << "\n" << schedd->output();
    EXPECT_NEAR(used, burned, burned * 0.1) << line;
}

// Without job accounting the event is not recorded.
TEST_F(StepFixture, WithoutJobAccountingTheAccountingEventIsNotRecorded) {
    start("run", "0", {{"ACCT", "A_OFF"}});
    order(26);
    EXPECT_TRUE(starterSays("status 4 answered 1"));
    RunResult r = masterOrder(61, {"nightly"});
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(
        log->waitFor("Startd: Job accounting is off; the accounting event nightly is not recorded.", Ms(20000), d));
    EXPECT_FALSE(exists(c->dirs(kNode).execute + "/job_usage.node2.26.0"));
}

// The master's class drain and resume: a step of a drained class is
// rejected with the class's reason while other classes start; once the
// class is resumed its steps start again. Empty lists change nothing.
TEST_F(StepFixture, ADrainedClassRejectsItsStepsUntilItIsResumed) {
    start("complete");
    RunResult r = masterOrder(85, {});
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor("Startd: No drain class list specified, command not executed.", Ms(20000), d));
    r = masterOrder(85, {"small"});
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor("Startd: Class small is drained.", Ms(20000), d));
    order(23, 1, -1, -1, "small");
    EXPECT_TRUE(log->waitFor("Job step node2.23.0 is being rejected for the following reason:", Ms(20000), d));
    EXPECT_TRUE(log->waitFor("Startd Class specified is not available.", Ms(20000), d));
    order(24, 1, -1, -1, "big");
    EXPECT_TRUE(starterSays("got step node2.24.0"));
    r = masterOrder(86, {});
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor("Startd: No resume class list specified, command not executed.", Ms(20000), d));
    r = masterOrder(86, {"small"});
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor("Startd: Class small takes job steps again.", Ms(20000), d));
    order(25, 1, -1, -1, "small");
    EXPECT_TRUE(starterSays("got step node2.25.0"));
    EXPECT_EQ(starterLog().find("node2.23.0"), std::string::npos);
}

// At start-up no step is rebuilt from a status file that is torn or names
// no step; the terminated directory is cleaned: a step's final status is
// sent to its schedule daemon again, a torn status file goes with its usage
// file, a usage file without its status file and stray files go, "core"
// stays.
TEST_F(StepFixture, AtStartUpTheTerminatedDirectoryIsCleanedAndItsFinalStatusesSentAgain) {
    start("complete", "0", kExactReports);
    Process* schedd = scheddPeer({63, 63, 60, 63});
    ASSERT_NE(schedd, nullptr);
    order(30);
    EXPECT_TRUE(log->waitFor("Step node2.30.0 leaves the starter table.", Ms(20000), d));
    ASSERT_TRUE(ends_ok(schedd, Ms(60000)));
    ASSERT_TRUE(c->stop(d, Ms(30000)).ok());
    d = nullptr;
    const std::string terminated = c->dirs(kNode).execute + "/terminated";
    for (const char* name : {"leftover.tmp", "job_usage.node2.31.0", "core", "job_usage.node2.32.0"})
        std::ofstream(terminated + "/" + name) << "x\n";
    std::ofstream(terminated + "/job_status.node2.32.0") << "not a status file\n";
    // In the execute directory: a torn status file and one whose name is
    // no step's; neither rebuilds a step, both go to the terminated
    // directory, whose clean-up then removes them.
    const std::string execute = c->dirs(kNode).execute;
    for (const char* name : {"job_status.node2.33.0", "job_status.-node2.34.0"})
        std::ofstream(execute + "/" + name) << "torn\n";
    schedd = scheddPeer({63});
    ASSERT_NE(schedd, nullptr);
    d = c->startAndWait(kNode, Daemon::Startd, nullptr, nullptr, STARTD_PATH);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(
        log->waitFor("VERIFY_JOB: Step node2.30.0 ended here with status COMPLETED; it is sent to its schedd "
                     "again.",
                     Ms(20000), d));
    ASSERT_TRUE(ends_ok(schedd, Ms(60000)));
    EXPECT_NE(schedd->output().find("string \"node2.30.0\""), std::string::npos) << schedd->output();
    for (const char* name : {"leftover.tmp", "job_usage.node2.31.0"})
        EXPECT_TRUE(c->waitForLog(kNode, Daemon::Startd, "Cleanup: erasing " + terminated + "/" + name, d)) << name;
    EXPECT_TRUE(c->waitForLog(
        kNode, Daemon::Startd,
        "The terminated status file " + terminated + "/job_status.node2.32.0 does not decode whole; it is removed.",
        d));
    for (const char* id : {"node2.33.0", "-node2.34.0"}) {
        const std::string name = std::string("job_status.") + id;
        EXPECT_TRUE(c->waitForLog(kNode, Daemon::Startd,
                                  std::string("Step ") + id + ": the status file " + execute + "/" + name +
                                      " does not decode whole; it is moved to " + terminated + ".",
                                  d))
            << id;
        EXPECT_TRUE(c->waitForLog(
            kNode, Daemon::Startd,
            "The terminated status file " + terminated + "/" + name + " does not decode whole; it is removed.", d))
            << id;
        EXPECT_FALSE(exists(execute + "/" + name));
        EXPECT_FALSE(exists(terminated + "/" + name));
    }
    EXPECT_EQ(starterLog().find("node2.33.0"), std::string::npos);
    EXPECT_FALSE(exists(terminated + "/leftover.tmp"));
    EXPECT_FALSE(exists(terminated + "/job_usage.node2.31.0"));
    EXPECT_FALSE(exists(terminated + "/job_status.node2.32.0"));
    EXPECT_FALSE(exists(terminated + "/job_usage.node2.32.0"));
    EXPECT_TRUE(exists(terminated + "/core"));
    // The final status stays until its schedule daemon has the files removed.
    EXPECT_TRUE(exists(terminated + "/job_status.node2.30.0"));
}

// No central manager runs here: the reports for it fail and wait out a
// growing back-off. The end drops them and tries its notice once, so it
// does not wait out its bound.
TEST_F(StepFixture, WithItsCentralManagerGoneTheEndTriesItsNoticeOnceAndGoesOn) {
    start("run");
    EXPECT_TRUE(log->waitFor("Machine context of node1 queued for the central manager", Ms(20000), d));
    Process* ended = d;
    d = nullptr;
    ASSERT_TRUE(c->stop(ended, Ms(30000)).ok());
    const std::string text = file_text(c->logPath(kNode, Daemon::Startd));
    EXPECT_NE(text.find("StartdShutdown: The shutdown notice did not reach the central manager; not retried."),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("The shutdown notice was not sent within"), std::string::npos) << text;
    EXPECT_NE(text.find("Shutdown completed. Exiting now."), std::string::npos) << text;
}

// A checkpointable step is refused with its reason, before any starter
// runs for it; the daemon goes on and starts the next step.
TEST_F(StepFixture, ACheckpointableStepIsRefusedWithItsReason) {
    start("complete");
    StartOrder o;
    o.number = 40;
    o.checkpoint = StepVars::CHECKPOINT_YES;
    orderOf(o);
    EXPECT_TRUE(log->waitForAll(
        {"The job step node2.40.0 is a checkpointing job.",
         "Job step node2.40.0 is being rejected for the following reason:", "does not support checkpointing."},
        Ms(20000), d));
    order(41);
    EXPECT_TRUE(starterSays("got step node2.41.0"));
    EXPECT_EQ(starterLog().find("node2.40.0"), std::string::npos);
}

// A machine whose START expression is false for a step refuses it with the
// START reason and launches no starter.
TEST_F(StepFixture, AStepForWhichStartIsFalseIsRefused) {
    start("complete", "0", {{"START", "(LoadAvg < 0.0)"}});
    order(42);
    EXPECT_TRUE(log->waitForAll({"Job step node2.42.0 is being rejected for the following reason:",
                                 "Startd can't eval START expression or is false."},
                                Ms(20000), d));
    EXPECT_EQ(starterLog().find("node2.42.0"), std::string::npos);
}

// A parallel step is admitted like any other: its starter has a manager
// for it now.
TEST_F(StepFixture, AParallelStepIsAdmittedAndGetsItsStarter) {
    start("complete");
    StartOrder o;
    o.number = 43;
    o.mode = Step::PARALLEL;
    orderOf(o);
    EXPECT_TRUE(starterSays("got step node2.43.0"));
    EXPECT_EQ(file_text(c->logPath(kNode, Daemon::Startd)).find("is a parallel job"), std::string::npos);
}

}  // namespace
