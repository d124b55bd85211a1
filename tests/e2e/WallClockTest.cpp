// The wall-clock limit of a parallel step over three machines: only the
// start daemon of the step's primary node times it (and tells the central
// manager, which times it too); the central manager's order reaches the
// primary node alone, whose starter ends the step once, and the step
// leaves the system once. A step that leaves execution inside its limit
// (completed, removed, vacated, rejected, ended while its schedule daemon
// restarted) is timed no more: its limit never acts on it afterwards. A
// limit extended with wqmodify -W while the step runs ends it at the new
// limit. Under the backfill scheduler a step without a limit is Not Run and
// says why.
#include <signal.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "E2eTools.h"
#include "JobRoad.h"
#include "Process.h"
#include "ThreeMachines.h"

namespace {

using namespace wqtest;
using wqe2e::ThreeMachines;

int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST(WallClock, AThreeMachineParallelStepIsEndedOnceFromItsPrimaryNode) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(t.start({{"NEGOTIATOR_INTERVAL", "2"}, {"POLLING_FREQUENCY", "1"}}));
    if (::testing::Test::IsSkipped()) return;
    const std::string dir = t.userDirs[0];
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "long.sh", "#!/bin/sh\nsleep 300\n", 0755));
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(
        0, "wide.cmd",
        "# @ job_name = wide\n# @ job_type = parallel\n# @ node = 3\n# @ executable = " + dir +
            "/long.sh\n# @ wall_clock_limit = 8\n# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n"));
    RunResult r = t.submit(0, "wide.cmd");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    const std::string job = submitted_job(r.out + r.err);
    ASSERT_FALSE(job.empty()) << r.describe();
    const std::string step = job + ".0";
    ASSERT_TRUE(t.waitForHistory({job}, Ms(120000)));

    // The limit was carried out on one machine, the primary node: only its
    // starter ended the step; no other machine's start daemon timed it or
    // was ordered to end it.
    std::string primary;
    int starters = 0;
    for (const char* m : wqe2e::kMachines) {
        const std::string starter = read_file(t.c->logPath(m, Daemon::Starter));
        // The soft limit equals the hard one: whichever order comes first
        // ends the step, the other finds it ended.
        if (count(starter, step + " Waveq_starter: Hard wall_clock limit exceeded.") +
                count(starter, step + " Waveq_starter: Soft wall_clock limit exceeded.") >
            0) {
            primary = m;
            ++starters;
        }
        EXPECT_LE(count(starter, "Terminating step with active process count"), 1) << m;
    }
    EXPECT_EQ(starters, 1);
    ASSERT_FALSE(primary.empty());
    for (const char* m : wqe2e::kMachines) {
        if (primary == m) continue;
        const std::string log = read_file(t.log(m, Daemon::Startd));
        EXPECT_EQ(count(log, "WALL_CLOCK_LIMIT_HARD exceeded for step " + step), 0) << m;
        EXPECT_EQ(count(log, "received StepLimit transaction of type"), 0) << m;
    }
    const std::string mine = read_file(t.log(primary, Daemon::Startd));
    EXPECT_LE(count(mine, "WALL_CLOCK_LIMIT_HARD exceeded for step " + step), 1);
    // The step ended once.
    int records = 0;
    for (const HistoryJob& j : read_history(t.history()))
        for (const HistoryStep& s : j.steps)
            if (s.id == step) ++records;
    EXPECT_EQ(records, 1);
}

std::string limited_job(const std::string& dir, const std::string& name, const std::string& gate, int limit,
                        const std::string& extra = "") {
    return "# @ job_name = " + name + "\n# @ executable = " + dir + "/gate.sh\n# @ arguments = " + dir + "/" + gate +
           "\n# @ wall_clock_limit = " + std::to_string(limit) + "\n" + extra +
           "# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n";
}

// The central manager's own limit actions on a step (its timer queues), and
// the start daemon's report of a limit it reached.
std::vector<std::string> limit_lines(const std::string& step) {
    return {"Step " + step + " exceeded the hard wallclock limit", "Step " + step + " has reached soft wallclock limit",
            "Step " + step + " exceeded the Hard Wall Clock limit",
            "Step " + step + " exceeded the Soft Wall Clock limit"};
}

// Each way out of execution, driven on a real step whose limit has not
// passed; afterwards a sentinel step that starts later with a longer limit
// runs into its limit, and by then every earlier limit would have acted.
TEST(WallClock, NoLimitActsOnAStepThatLeftExecution) {
    // Long enough for a restart of the schedule daemon under load.
    constexpr int kLimit = 30;
    ThreeMachines t;
    // Ended steps stay in the central manager for the rest of the test.
    ASSERT_NO_FATAL_FAILURE(t.start({{"NEGOTIATOR_INTERVAL", "2"},
                                     {"POLLING_FREQUENCY", "1"},
                                     {"MAX_JOB_REJECT", "1"},
                                     {"NEGOTIATOR_REMOVE_COMPLETED", "600"}}));
    if (::testing::Test::IsSkipped()) return;
    const std::string dir = t.userDirs[0];
    const std::string cm = t.log(wqe2e::kFirst, Daemon::Negotiator);
    const std::string schedd = t.log(wqe2e::kFirst, Daemon::Schedd);
    Process* master = t.masters[wqe2e::kFirst];
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "gate.sh", wqe2e::kGate, 0755));
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "open", ""));
    auto open_gate = [&](const std::string& name) { std::ofstream(dir + "/" + name).put('\n'); };
    auto submit = [&](const std::string& name, const std::string& text) { return t.submitText(0, name, text); };
    auto admin = [&](const std::vector<std::string>& argv) {
        std::vector<std::string> full = argv;
        full[0] = command_program(argv[0]);
        return t.c->run(wqe2e::kFirst, full, Ms(60000));
    };

    struct Way {
        const char* name;
        const char* gate;   // the file that ends its task
        const char* extra;  // further job command file lines
        std::function<void(const std::string& job, const std::string& step)> drive;
    };
    const std::vector<Way> ways = {
        {"completed", "open", "",
         [&](const std::string& job, const std::string&) { ASSERT_TRUE(t.waitForHistory({job}, Ms(90000))); }},
        {"removed", "never", "",
         [&](const std::string& job, const std::string& step) {
             ASSERT_TRUE(wait_status(t, step, "Running"));
             RunResult r = t.command(0, {"wqcancel", step});
             ASSERT_TRUE(r.status.ok()) << r.describe();
             ASSERT_TRUE(t.waitForHistory({job}, Ms(90000)));
         }},
        {"vacated", "vacated.open", "",
         [&](const std::string& job, const std::string& step) {
             ASSERT_TRUE(wait_status(t, step, "Running"));
             RunResult r = admin({"wqpreempt", "-m", "vc", step});
             ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
             ASSERT_TRUE(t.c->waitForLog(cm, "Got JobVacated command for " + step, master, Ms(90000)));
             // Placed again, it runs to its end within its new limit.
             ASSERT_TRUE(wait_status(t, step, "Running"));
             open_gate("vacated.open");
             ASSERT_TRUE(t.waitForHistory({job}, Ms(90000)));
         }},
        {"rejected", "never", "# @ checkpoint = yes\n",
         [&](const std::string&, const std::string& step) {
             ASSERT_TRUE(t.c->waitForLog(
                 schedd, "REJECT_STEP: Step " + step + " put on hold because it has been rejected", master, Ms(90000)));
         }},
        {"resent", "resent.open", "",
         [&](const std::string& job, const std::string& step) {
             ASSERT_TRUE(wait_status(t, step, "Running"));
             // The schedule daemon dies; its master starts it again, and it
             // sends its jobs anew while the step ends.
             const std::vector<pid_t> before = daemon_pids(*t.c, wqe2e::kFirst, "Schedd");
             ASSERT_FALSE(before.empty());
             ASSERT_EQ(::kill(before.back(), SIGKILL), 0);
             open_gate("resent.open");
             ASSERT_TRUE(t.c->waitFor([&] { return daemon_pids(*t.c, wqe2e::kFirst, "Schedd").size() > before.size(); },
                                      Ms(90000), "the schedule daemon started again", master));
             ASSERT_TRUE(t.waitForHistory({job}, Ms(120000)));
         }},
    };
    std::vector<std::string> steps;
    for (const Way& w : ways) {
        SCOPED_TRACE(w.name);
        const std::string job = submit(w.name, limited_job(dir, w.name, w.gate, kLimit, w.extra));
        ASSERT_FALSE(job.empty());
        steps.push_back(job + ".0");
        ASSERT_NO_FATAL_FAILURE(w.drive(job, job + ".0"));
    }

    // The sentinel starts after every step above has left execution, with a
    // longer limit: its limit comes due after every one of theirs.
    const std::string sentinel = submit("sentinel", limited_job(dir, "sentinel", "never", kLimit + 5)) + ".0";
    ASSERT_TRUE(t.c->waitFor(
        [&] {
            const std::string text = wqe2e::read_file(cm);
            for (const std::string& l : limit_lines(sentinel))
                if (text.find(l) != std::string::npos) return true;
            return false;
        },
        Ms(120000), "the limit of " + sentinel + " acted", master));
    const std::string text = wqe2e::read_file(cm);
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(ways[i].name);
        for (const std::string& l : limit_lines(steps[i])) EXPECT_EQ(count(text, l), 0) << l;
    }
}

// Under the backfill scheduler a step without a wall-clock limit can never
// run: it ends Not Run, and the reason goes with it to its owner's mail and
// to its history record.
TEST(WallClock, UnderBackfillAStepWithoutALimitIsNotRunAndSaysWhy) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(t.start({{"NEGOTIATOR_INTERVAL", "2"}, {"SCHEDULER_TYPE", "BACKFILL"}}));
    if (::testing::Test::IsSkipped()) return;
    const std::string dir = t.userDirs[0];
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "gate.sh", wqe2e::kGate, 0755));
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "open", ""));
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "nolimit.cmd",
                                            "# @ job_name = nolimit\n# @ executable = " + dir +
                                                "/gate.sh\n# @ arguments = " + dir +
                                                "/open\n# @ notification = always\n# @ output = /dev/null\n"
                                                "# @ error = /dev/null\n# @ queue\n"));
    RunResult r = t.submit(0, "nolimit.cmd");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    const std::string job = submitted_job(r.out + r.err);
    ASSERT_FALSE(job.empty()) << r.describe();
    const std::string step = job + ".0";
    ASSERT_TRUE(t.waitForHistory({job}, Ms(90000)));
    const std::string reason = "7858-851 Wall_clock_limit not specified, but is required when using this scheduler.";

    // The history record: Not Run, with the reason.
    RunResult sum = t.c->run(wqe2e::kFirst, {command_program("wqsummary"), "-l", t.history()}, Ms(60000));
    ASSERT_TRUE(sum.status.exitedWith(0)) << sum.describe();
    EXPECT_NE(sum.out.find("Status: Not Run"), std::string::npos) << sum.out;
    EXPECT_NE(sum.out.find(reason), std::string::npos) << sum.out;

    // The owner's mail says why.
    std::string mail;
    ASSERT_TRUE(t.c->waitFor(
        [&] {
            for (const std::string& m : t.c->mails())
                if (m.find(step) != std::string::npos) mail = m;
            return mail.find(reason) != std::string::npos;
        },
        Ms(60000), "a mail of " + step + " with the reason", t.masters[wqe2e::kFirst]))
        << mail;
}

// wqmodify -W on a running step: its start daemon is told, and the step
// runs past its old limit and is ended by the new one (a limit of 15
// seconds extended by one minute; a sentinel step with the old limit,
// started later, ends first).
TEST(WallClock, AnExtendedLimitOfARunningStepEndsItAtTheNewLimit) {
    constexpr int kLimit = 15;
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(t.start({{"NEGOTIATOR_INTERVAL", "2"}, {"POLLING_FREQUENCY", "1"}}));
    if (::testing::Test::IsSkipped()) return;
    const std::string dir = t.userDirs[0];
    Process* master = t.masters[wqe2e::kFirst];
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "long.sh", "#!/bin/sh\nsleep 300\n", 0755));
    auto submit = [&](const std::string& name) {
        t.writeUserFile(0, name + ".cmd",
                        "# @ job_name = " + name + "\n# @ executable = " + dir + "/long.sh\n# @ wall_clock_limit = " +
                            std::to_string(kLimit) + "\n# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n");
        RunResult r = t.submit(0, name + ".cmd");
        EXPECT_TRUE(r.status.ok()) << r.describe();
        return submitted_job(r.out + r.err);
    };
    const std::string job = submit("extended");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(wait_status(t, step, "Running"));
    RunResult m = t.c->run(wqe2e::kFirst, {command_program("wqmodify"), "-W", "1", step}, Ms(60000));
    ASSERT_TRUE(m.status.exitedWith(0)) << m.describe();
    // The order reaches the start daemon that times the step.
    ASSERT_TRUE(t.c->waitFor(
        [&] {
            for (const char* machine : wqe2e::kMachines)
                if (wqe2e::read_file(t.log(machine, Daemon::Startd))
                        .find("EXTEND_WALLCLOCK_LIMIT: received modify order for " + step) != std::string::npos)
                    return true;
            return false;
        },
        Ms(60000), "a start daemon got the extension of " + step, master));

    // The sentinel starts later with the old limit: once its limit has
    // ended it, the old limit of the extended step has passed too.
    const std::string sentinel = submit("sentinel");
    ASSERT_FALSE(sentinel.empty());
    ASSERT_TRUE(t.waitForHistory({sentinel}, Ms(120000)));
    EXPECT_EQ(status_of(t, step), "Running");
    for (const HistoryJob& j : read_history(t.history())) EXPECT_NE(j.id, job) << "ended at its old limit";

    // The new limit ends it.
    ASSERT_TRUE(t.waitForHistory({job}, Ms(180000)));
    bool limited = false;
    for (const char* machine : wqe2e::kMachines) {
        const std::string starter = wqe2e::read_file(t.c->logPath(machine, Daemon::Starter));
        limited = limited || count(starter, step + " Waveq_starter: Hard wall_clock limit exceeded.") +
                                     count(starter, step + " Waveq_starter: Soft wall_clock limit exceeded.") >
                                 0;
    }
    EXPECT_TRUE(limited);
}

}  // namespace
