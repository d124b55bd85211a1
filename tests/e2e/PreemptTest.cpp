// An administrator preempts a running step with wqpreempt, by each method
// and under each scheduler: suspended, the step shows as Preempted in wqq
// once its schedule daemon has reported it (and is resumed by -r); vacated,
// it runs again and finishes; removed, it ends. Every job is once in the
// history. A plain user's wqpreempt is refused, with a status that says
// so, and changes nothing. Under the backfill scheduler a step on machines
// that cannot suspend it (every machine here) is not suspended by hand.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ThreeMachines.h"

namespace {

using namespace wqtest;
using wqe2e::ThreeMachines;

// A step that runs until the file $1 appears (about a minute and a half at most).
constexpr const char* kGate =
    "#!/bin/sh\nn=0\nwhile [ ! -e \"$1\" ] && [ $n -lt 900 ]; do sleep 0.1; n=$((n + 1)); done\n";

std::string job_file(const std::string& dir, const std::string& gate) {
    return "# @ job_name = pre\n"
           "# @ executable = " +
           dir + "/gate.sh\n" + "# @ arguments = " + dir + "/" + gate +
           "\n"
           "# @ output = pre.$(jobid).out\n"
           "# @ error = pre.$(jobid).err\n"
           "# @ wall_clock_limit = 600\n"
           "# @ queue\n";
}

// wqpreempt as root (an administrator of the test cluster).
RunResult preempt_as_admin(ThreeMachines& t, const std::vector<std::string>& words) {
    std::vector<std::string> argv = {command_program("wqpreempt")};
    argv.insert(argv.end(), words.begin(), words.end());
    return t.c->run(wqe2e::kFirst, argv, Ms(60000));
}

struct Method {
    const char* word;
    const char* name;
    const char* scheduler;  // SCHEDULER_TYPE
};

class Preempt : public ::testing::TestWithParam<Method> {};

TEST_P(Preempt, AnAdministratorsPreemptionCompletesAndTheJobEndsOnceInTheHistory) {
    const Method& m = GetParam();
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(t.start({{"NEGOTIATOR_INTERVAL", "2"}, {"SCHEDULER_TYPE", m.scheduler}}));
    const bool backfill = std::string(m.scheduler) == "BACKFILL";
    if (::testing::Test::IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "gate.sh", kGate, 0755));
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "pre.cmd", job_file(t.userDirs[0], "pre.open")));
    RunResult r = t.submit(0, "pre.cmd");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    const std::string job = submitted_job(r.out + r.err);
    ASSERT_FALSE(job.empty()) << r.describe();
    const std::string step = job + ".0";
    ASSERT_TRUE(wait_status(t, step, "Running"));

    // Another user, and the owner too, may not preempt: only an administrator.
    for (int user : {1, 0}) {
        SCOPED_TRACE(user);
        RunResult refused = t.command(user, {"wqpreempt", "-m", m.word, step});
        EXPECT_TRUE(refused.status.exited && refused.status.code != 0) << refused.describe();
        EXPECT_NE((refused.out + refused.err).find("Waveqor administrator must issue PREEMPT command"),
                  std::string::npos)
            << refused.describe();
    }
    EXPECT_EQ(status_of(t, step), "Running");

    RunResult done = preempt_as_admin(t, {"-m", m.word, step});
    ASSERT_TRUE(done.status.exitedWith(0)) << done.describe();
    EXPECT_NE(done.out.find("wqpreempt: request has been sent to Waveqor."), std::string::npos) << done.describe();
    const std::string cm = t.log(wqe2e::kFirst, Daemon::Negotiator);
    if (backfill && std::string(m.word) == "su") {
        ASSERT_TRUE(t.c->waitForLog(cm, "Step " + step + " is not suspendable", t.masters[wqe2e::kFirst], Ms(60000)));
        EXPECT_EQ(status_of(t, step), "Running");
        std::ofstream open(t.userDirs[0] + "/pre.open");
        ASSERT_TRUE(t.waitForHistory({job}, Ms(120000)));
        return;
    }
    ASSERT_TRUE(t.c->waitForLog(cm, "Step " + step + " preempted by method " + m.name + " by user root",
                                t.masters[wqe2e::kFirst], Ms(60000)));

    if (std::string(m.word) == "su") {
        // The schedule daemon's report is taken: the step is Preempted, not
        // left Preempt Pending.
        ASSERT_TRUE(wait_status(t, step, "Preempted (user-initiated)"));
        ASSERT_TRUE(
            t.c->waitForLog(cm, "Step " + step + " state changed to preempted", t.masters[wqe2e::kFirst], Ms(60000)));
        // The resume is taken: the step is the system's to start again.
        RunResult resumed = preempt_as_admin(t, {"-r", step});
        ASSERT_TRUE(resumed.status.exitedWith(0)) << resumed.describe();
        ASSERT_TRUE(t.c->waitForLog(cm, "Step " + step + " resumed by user root", t.masters[wqe2e::kFirst], Ms(60000)));
        RunResult cancel = t.command(0, {"wqcancel", step});
        ASSERT_TRUE(cancel.status.ok()) << cancel.describe();
    } else if (std::string(m.word) == "vc") {
        // Vacated, it goes back to the queue, runs again and finishes.
        ASSERT_TRUE(
            t.c->waitForLog(cm, "Sent JOB_VACATE (133) for " + step + " by root", t.masters[wqe2e::kFirst], Ms(60000)));
        ASSERT_TRUE(wait_status(t, step, "Running"));
        std::ofstream open(t.userDirs[0] + "/pre.open");
    }
    ASSERT_TRUE(t.waitForHistory({job}, Ms(120000)));
    bool damaged = false;
    EXPECT_EQ(history_counts(read_history(t.history(), &damaged))[job], 1);
    EXPECT_FALSE(damaged);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, Preempt,
    ::testing::Values(Method{"su", "SUSPEND", "HOLD_AND_DEFER"}, Method{"vc", "VACATE", "HOLD_AND_DEFER"},
                      Method{"rm", "REMOVE", "HOLD_AND_DEFER"}, Method{"su", "SUSPEND", "BACKFILL"},
                      Method{"vc", "VACATE", "BACKFILL"}, Method{"rm", "REMOVE", "BACKFILL"}),
    [](const ::testing::TestParamInfo<Method>& i) { return std::string(i.param.name) + "_" + i.param.scheduler; });

}  // namespace
