// An administrator preempts a running step with wqpreempt, by each method
// and under each scheduler: suspended, the step's task stands still (state
// T in /proc) and the step shows as Preempted in wqq once its schedule
// daemon has reported it; wqpreempt -r lets the task run again, the step
// shows Running and ends normally. Vacated, it runs again and finishes;
// removed, it ends. Every job is once in the history. A plain user's
// wqpreempt is refused, with a status that says so, and changes nothing;
// a resume of a step that is not preempted says that nothing was resumed
// and exits non-zero. Under the default scheduler a suspended step keeps
// its machine: a step that arrives meanwhile starts only where another
// step has ended.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "E2eTools.h"
#include "ThreeMachines.h"

namespace {

using namespace wqtest;
using wqe2e::ThreeMachines;

using wqe2e::kPidGate;
using wqe2e::proc_state;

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
    if (::testing::Test::IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "gate.sh", kPidGate, 0755));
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
    ASSERT_TRUE(t.c->waitForLog(cm, "Step " + step + " preempted by method " + m.name + " by user root",
                                t.masters[wqe2e::kFirst], Ms(60000)));

    if (std::string(m.word) == "su") {
        // The schedule daemon's report is taken: the step is Preempted, not
        // left Preempt Pending, and its task is stopped.
        ASSERT_TRUE(wait_status(t, step, "Preempted (user-initiated)"));
        const std::string pid = read_file(t.userDirs[0] + "/pre.open.pid");
        ASSERT_FALSE(pid.empty());
        const std::string task = pid.substr(0, pid.find('\n'));
        char seen = 0;
        EXPECT_TRUE(t.c->waitFor(
            [&] {
                seen = proc_state(task);
                return seen == 'T';
            },
            Ms(60000), "the task stopped", t.masters[wqe2e::kFirst]))
            << "state " << seen;
        // A step that is not running is not resumed either.
        RunResult early = preempt_as_admin(t, {"-r", job + ".9"});
        EXPECT_TRUE(early.status.exited && early.status.code != 0) << early.describe();
        // The resume is carried out: the task runs again and the step shows
        // Running.
        RunResult resumed = preempt_as_admin(t, {"-r", step});
        ASSERT_TRUE(resumed.status.exitedWith(0)) << resumed.describe();
        ASSERT_TRUE(wait_status(t, step, "Running"));
        EXPECT_TRUE(t.c->waitFor(
            [&] {
                seen = proc_state(task);
                return seen != 'T' && seen != 0;
            },
            Ms(60000), "the task running again", t.masters[wqe2e::kFirst]))
            << "state " << seen;
        // Running, a step is not resumed: the command says so.
        RunResult again = preempt_as_admin(t, {"-r", step});
        EXPECT_TRUE(again.status.exited && again.status.code != 0) << again.describe();
        EXPECT_NE(again.out.find("could be resumed"), std::string::npos) << again.describe();
        std::ofstream open(t.userDirs[0] + "/pre.open");
    } else if (std::string(m.word) == "vc") {
        // Vacated, it goes back to the queue, runs again and finishes.
        ASSERT_TRUE(
            t.c->waitForLog(cm, "Sent JOB_VACATE (133) for " + step + " by root", t.masters[wqe2e::kFirst], Ms(60000)));
        ASSERT_TRUE(wait_status(t, step, "Running"));
        std::ofstream open(t.userDirs[0] + "/pre.open");
    }
    ASSERT_TRUE(t.waitForHistory({job}, Ms(120000)));
    bool damaged = false;
    const std::vector<HistoryJob> records = read_history(t.history(), &damaged);
    EXPECT_EQ(history_counts(records)[job], 1);
    EXPECT_FALSE(damaged);
    // Suspended and resumed, or vacated and run again, the step ends
    // normally.
    if (std::string(m.word) != "rm") {
        for (const HistoryJob& j : records) {
            if (j.id == job && !j.steps.empty()) {
                EXPECT_EQ(j.steps[0].stateName, "Completed");
            }
        }
    }
}

// The machine a step runs on (wqq -l), "" when none.
std::string host_of(ThreeMachines& t, const std::string& step) {
    RunResult q = t.command(0, {"wqq", "-l", step});
    for (const std::string& l : lines_with(q.out, "     Allocated Host: ")) return l.substr(l.find(':') + 2);
    return "";
}

TEST(PreemptDefault, NoStepStartsBesideASuspendedStepUntilItsOwnMachineIsFree) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(t.start({{"NEGOTIATOR_INTERVAL", "2"}, {"MAX_STARTERS", "1"}}));
    if (::testing::Test::IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "gate.sh", kPidGate, 0755));
    // Three steps fill the three machines, one initiator each.
    std::vector<std::string> steps;
    for (const char* g : {"a", "b", "c", "d"}) {
        const std::string name = std::string("pre-") + g + ".cmd";
        ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, name, job_file(t.userDirs[0], std::string("gate.") + g)));
        if (steps.size() == 3) break;
        RunResult r = t.submit(0, name);
        ASSERT_TRUE(r.status.ok()) << r.describe();
        steps.push_back(submitted_job(r.out + r.err) + ".0");
        ASSERT_TRUE(wait_status(t, steps.back(), "Running"));
    }
    const std::string held = host_of(t, steps[0]);
    ASSERT_FALSE(held.empty());
    RunResult done = preempt_as_admin(t, {steps[0]});
    ASSERT_TRUE(done.status.exitedWith(0)) << done.describe();
    ASSERT_TRUE(wait_status(t, steps[0], "Preempted"));
    // A fourth step arrives: the suspended step's machine is not free.
    RunResult r = t.submit(0, "pre-d.cmd");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    const std::string fourth = submitted_job(r.out + r.err) + ".0";
    ASSERT_TRUE(wait_status(t, fourth, "Idle"));
    // Two negotiation cycles that knew of it pass, and it stays Idle.
    const std::string cm = t.log(wqe2e::kFirst, Daemon::Negotiator);
    auto cycles = [&] {
        const std::string text = read_file(cm);
        int n = 0;
        for (size_t at = text.find("Do_negotiations time"); at != std::string::npos;
             at = text.find("Do_negotiations time", at + 1))
            ++n;
        return n;
    };
    const int before = cycles();
    ASSERT_TRUE(t.c->waitFor([&] { return cycles() >= before + 2; }, Ms(60000), "two negotiation cycles",
                             t.masters[wqe2e::kFirst]));
    EXPECT_EQ(status_of(t, fourth), "Idle");
    // The second step ends: its machine takes the fourth.
    const std::string freed = host_of(t, steps[1]);
    { std::ofstream open(t.userDirs[0] + "/gate.b"); }
    ASSERT_TRUE(wait_status(t, fourth, "Running"));
    EXPECT_EQ(host_of(t, fourth), freed);
    EXPECT_NE(host_of(t, fourth), held);
    EXPECT_EQ(status_of(t, steps[0]).rfind("Preempted", 0), 0u) << status_of(t, steps[0]);
    // Resumed, the first ends normally; so does every other.
    RunResult resumed = preempt_as_admin(t, {"-r", steps[0]});
    ASSERT_TRUE(resumed.status.exitedWith(0)) << resumed.describe();
    ASSERT_TRUE(wait_status(t, steps[0], "Running"));
    for (const char* g : {"a", "c", "d"}) std::ofstream(t.userDirs[0] + "/gate." + g);
    std::vector<std::string> jobs;
    for (const std::string& st : steps) jobs.push_back(st.substr(0, st.rfind('.')));
    jobs.push_back(fourth.substr(0, fourth.rfind('.')));
    ASSERT_TRUE(t.waitForHistory(jobs, Ms(120000)));
    for (const HistoryJob& j : read_history(t.history())) {
        if (!j.steps.empty()) {
            EXPECT_EQ(j.steps[0].stateName, "Completed") << j.id;
        }
    }
    // Never was the fourth placed on the suspended step's machine (to be
    // refused there by its start daemon).
    EXPECT_EQ(read_file(cm).find("EVENT step " + fourth + " placed machine=" + held + "\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, Preempt,
    ::testing::Values(Method{"su", "SUSPEND", "HOLD_AND_DEFER"}, Method{"vc", "VACATE", "HOLD_AND_DEFER"},
                      Method{"rm", "REMOVE", "HOLD_AND_DEFER"}, Method{"su", "SUSPEND", "BACKFILL"},
                      Method{"vc", "VACATE", "BACKFILL"}, Method{"rm", "REMOVE", "BACKFILL"}),
    [](const ::testing::TestParamInfo<Method>& i) { return std::string(i.param.name) + "_" + i.param.scheduler; });

}  // namespace
