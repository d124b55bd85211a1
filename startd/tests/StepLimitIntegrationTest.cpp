// Job steps in the real Waveq_startd, through the harness (StepFixture.h):
// the machine's KILL, VACATE, SUSPEND and CONTINUE expressions on the
// poll; the usage and CPU limits; the wall-clock limits, their extension
// and the central manager's step limit; the end of a rebuilt step's
// starter after a restart.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "StepFixture.h"

namespace {

using namespace startd_test;

// The machine's expressions on every poll: SUSPEND suspends a running
// step and CONTINUE lets it run again; VACATE vacates a suspended step.
TEST_F(StepFixture, TheMachinesSuspendAndContinueExpressionsActOnThePoll) {
    start("run", "0", {{"POLLING_FREQUENCY", "1"}, {"SUSPEND", "T"}, {"CONTINUE", "T"}});
    order(15);
    EXPECT_TRUE(starterSays("status 4 answered 1"));
    EXPECT_TRUE(
        log->waitFor("Step node2.15.0: the machine's SUSPEND expression is true; it is suspended.", Ms(20000), d));
    EXPECT_TRUE(starterSays("signal 10"));
    EXPECT_TRUE(
        log->waitFor("Step node2.15.0: the machine's CONTINUE expression is true; it continues.", Ms(20000), d));
    EXPECT_TRUE(starterSays("signal 18"));
}

TEST_F(StepFixture, TheMachinesVacateExpressionVacatesASuspendedStep) {
    start("run", "0", {{"POLLING_FREQUENCY", "1"}, {"SUSPEND", "T"}, {"CONTINUE", "F"}, {"VACATE", "T"}});
    order(16);
    EXPECT_TRUE(starterSays("signal 10"));
    EXPECT_TRUE(log->waitFor("Step node2.16.0: the machine's VACATE expression is true; it is vacated.", Ms(20000), d));
    EXPECT_TRUE(starterSays("signal 12"));
    EXPECT_TRUE(starterSays("status 15 answered 1"));
    EXPECT_TRUE(log->waitFor("Step node2.16.0 leaves the starter table.", Ms(20000), d));
    EXPECT_EQ(starterLog().find("signal 18"), std::string::npos);
}

// The usage the test starter's child measured of itself, against what the
// start daemon reads from the process table for the step.
TEST_F(StepFixture, TheUsageOfABusyStepIsMeasuredAndItsCpuLimitToldToTheStarter) {
    start("burn");
    order(7, 1, 1);
    ASSERT_TRUE(starterSays(" burned "));
    const std::string text = starterLog();
    const size_t at = text.find(" burned ");
    const double burned = std::stod(text.substr(at + 8));
    // The child has stopped burning: the samples come to what it used
    // (the latest usage line once it is near; then it must stay within 10%).
    double used = 0;
    std::string line;
    const bool near = bool(c->waitFor(
        [&] {
            const std::string startd = file_text(c->logPath(kNode, Daemon::Startd));
            const size_t last = startd.rfind("Step node2.7.0 has used ");
            if (last == std::string::npos) return false;
            line = startd.substr(last, startd.find('\n', last) - last);
            double user = 0;
            double sys = 0;
            if (std::sscanf(line.c_str(), "Step node2.7.0 has used %lf seconds of user time and %lf", &user, &sys) != 2)
                return false;
            used = user + sys;
            return used >= burned * 0.9;
        },
        Ms(20000), "a usage sample near what the child burned", d));
    EXPECT_TRUE(near) << line;
    EXPECT_NEAR(used, burned, burned * 0.1) << line;
    // Over its soft CPU limit of one second: told once.
    EXPECT_TRUE(log->waitFor("Step node2.7.0 used ", Ms(20000), d));
    EXPECT_TRUE(starterSays("order 78 limit 1"));
    EXPECT_TRUE(log->waitFor("JobLimit: limit 1 of step node2.7.0 sent to its starter.", Ms(20000), d));
}

TEST_F(StepFixture, AHardWallClockLimitEndsTheStep) {
    start("run");
    order(8, 1, -1, 2);
    EXPECT_TRUE(starterSays("got step node2.8.0"));
    EXPECT_TRUE(log->waitFor("Step node2.8.0 reached its hard wall-clock limit of 2 seconds.", Ms(20000), d));
    // The starter, told of the hard limit, ends the step itself.
    EXPECT_TRUE(starterSays("order 78 limit 2"));
    EXPECT_TRUE(starterSays("hard limit ends the step"));
    EXPECT_TRUE(log->waitFor("Step node2.8.0 ends on this machine with status REMOVED", Ms(20000), d));
}

// A starter that takes its step only after the hard limit has passed is
// told of it once it has the step, and ends the step itself; the order is
// never tried on a starter that cannot take it yet.
TEST_F(StepFixture, AHardWallClockLimitPassedBeforeTheStarterHasItsStepIsToldOnceItHasIt) {
    start("slowfetch");
    order(19, 1, -1, 1);
    // The step's usage is sampled every second: a few samples later its
    // limit of one second has passed.
    EXPECT_TRUE(c->waitFor(
        [&] { return count_of(file_text(c->logPath(kNode, Daemon::Startd)), "Step node2.19.0 has used ") >= 4; },
        Ms(20000), "samples past the limit", d));
    std::ofstream(comm() + "/teststarter.fetch") << "\n";
    EXPECT_TRUE(starterSays("got step node2.19.0"));
    EXPECT_TRUE(log->waitFor("Step node2.19.0 reached its hard wall-clock limit of 1 seconds.", Ms(20000), d));
    EXPECT_TRUE(starterSays("order 78 limit 2"));
    EXPECT_TRUE(starterSays("hard limit ends the step"));
    EXPECT_TRUE(log->waitFor("Step node2.19.0 ends on this machine with status REMOVED", Ms(20000), d));
    EXPECT_EQ(file_text(c->logPath(kNode, Daemon::Startd)).find("JobLimit outbound transaction failed"),
              std::string::npos);
}

// The schedule daemon extends a running step's hard wall-clock limit and
// has its tasks started; a step this daemon does not run is answered -1.
TEST_F(StepFixture, TheScheddExtendsTheWallClockLimitAndInitiatesTheTasks) {
    start("run");
    order(18, 1, -1, 300);
    EXPECT_TRUE(starterSays("got step node2.18.0"));
    RunResult r = c->runPeer(kSchedd, "connect " + std::string(kNodeAddress) + " " +
                                          std::to_string(c->port(Port::StartdStream)) + " from=" + kScheddAddr +
                                          "\nsend ExtendWallClock step=node2.18.0 increment=600 hard=1 soft=1\neot\n");
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor("EXTEND_WALLCLOCK_LIMIT: received modify order for node2.18.0", Ms(20000), d));
    EXPECT_TRUE(log->waitFor("Current Hard Wall Clock Limit: old:  300 sec. new: 900 sec.", Ms(20000), d));
    EXPECT_TRUE(log->waitFor("_hard_wall_clock_timer prolonged by 600 sec.", Ms(20000), d));
    // No soft limit to extend.
    EXPECT_EQ(file_text(c->logPath(kNode, Daemon::Startd)).find("Current Soft Wall Clock Limit"), std::string::npos);
    r = stepOrder(64, "node2.18.0", "1");
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(starterSays("order 64"));
    r = stepOrder(64, "node2.98.0", "-1");
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor("EXEC_START: Unable to locate job data for step node2.98.0. Can't contact starter.",
                             Ms(20000), d));
}

// The central manager's step limit does the same for a step it knows; a
// step it does not know is answered 0.
TEST_F(StepFixture, TheCentralManagersStepLimitEndsTheStep) {
    start("run");
    order(9);
    EXPECT_TRUE(starterSays("got step node2.9.0"));
    // Its starter takes orders once it has reported itself ready.
    EXPECT_TRUE(c->waitFor([&] { return count_of(starterLog(), "status 2 answered") == 1; }, Ms(20000),
                           "the starter ready", d));
    auto limit = [&](const std::string& step, int answer) {
        return c->runPeer("cm1", "connect " + std::string(kNodeAddress) + " " +
                                     std::to_string(c->port(Port::StartdStream)) +
                                     " from=127.0.0.2\nsend StepLimitCmd step=" + step +
                                     " limit_type=2\nexpect-body Ack value=" + std::to_string(answer) + "\neot\n");
    };
    RunResult r = limit("node2.99.0", 0);
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(log->waitFor("StepLimit: Unable to locate job data for step node2.99.0.", Ms(20000), d));
    r = limit("node2.9.0", 1);
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(
        c->waitFor([&] { return count_of(starterLog(), "order 78 limit 2") == 1; }, Ms(20000), "the hard limit", d));
    EXPECT_TRUE(log->waitFor("Step node2.9.0 ends on this machine with status REMOVED", Ms(20000), d));
}

// A rebuilt step's starter is not the new daemon's child: its end is
// noticed all the same, and it gets its one recovery start.
TEST_F(StepFixture, TheEndOfARebuiltStepsStarterIsNoticed) {
    start("run");
    order(17);
    EXPECT_TRUE(starterSays("status 4 answered 1"));
    const std::string started = "JOB_START: Step node2.17.0: Starting. Starter process id = ";
    ASSERT_TRUE(log->waitFor(started, Ms(20000), d));
    const std::string text = file_text(c->logPath(kNode, Daemon::Startd));
    const pid_t starter = static_cast<pid_t>(std::stol(text.substr(text.find(started) + started.size())));
    // The status sent again, then the usage and the end.
    Process* schedd = restartAfterSigkill(3);
    ASSERT_TRUE(schedd && d);
    ASSERT_TRUE(log->waitFor(
        "Step node2.17.0 is rebuilt from its status file; its starter " + std::to_string(starter) + " runs on.",
        Ms(30000), d));
    // The status goes again once the starter answers the ping: it must
    // have answered before it is killed.
    ASSERT_TRUE(
        log->waitFor("PING: The starter " + std::to_string(starter) + " of step node2.17.0 answers.", Ms(30000), d));
    ASSERT_EQ(::kill(starter, SIGKILL), 0);
    EXPECT_TRUE(log->waitFor("The rebuilt step's starter " + std::to_string(starter) + " has ended.", Ms(20000), d));
    EXPECT_TRUE(log->waitFor("Step node2.17.0: its starter ended without a final status; starting a recovery starter.",
                             Ms(20000), d));
    EXPECT_TRUE(starterSays("recovery ends"));
    EXPECT_TRUE(log->waitFor("Step node2.17.0 ends on this machine with status VACATED", Ms(20000), d));
    // The schedule daemon heard of it (usage updates may come in between,
    // so only the status sent again is sure to come first).
    ASSERT_TRUE(ends_ok(schedd, Ms(60000)));
    const std::string out = schedd->output();
    EXPECT_LT(out.find("header code=63"), out.find("header code=60")) << out;
}

}  // namespace
