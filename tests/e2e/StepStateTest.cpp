// What the listings show of a step whose machine an administrator acts on,
// against real daemons on three machines: a step on a suspended machine
// (wqctl suspend) has its task stopped and shows Suspended in wqq, wqq -l
// and the schedule daemon's own answer; resumed, its task runs again, it
// shows Running and it ends Completed. A running step carries the time its
// start began to run in the central manager's answer. A step ended by its
// hard wall-clock limit ends Removed, and its mail says which limit. A
// step vacated by a flush runs again as soon as its machine is resumed.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "E2eTools.h"
#include "Queried.h"
#include "ThreeMachines.h"

namespace {

using namespace wqtest;
using wqe2e::ThreeMachines;

using wqe2e::kPidGate;
using wqe2e::proc_state;

// wqq -r's state of a step ("" when it lists none).
std::string short_state(ThreeMachines& t, const std::string& step) {
    RunResult r = t.command(0, {"wqq", "-r", "%id", "%st", step});
    const std::string head = step + "!";
    return r.out.rfind(head, 0) == 0 ? r.out.substr(head.size(), r.out.find('\n') - head.size()) : "";
}

// The status wqq -x -l shows (the schedule daemon's answer); "" when none.
std::string schedd_status(ThreeMachines& t, const std::string& step) {
    RunResult q = t.command(0, {"wqq", "-x", "-l", step});
    for (const std::string& l : lines_with(q.out, "             Status: ")) return l.substr(l.find(':') + 2);
    return "";
}

class StepState : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(t.start({{"NEGOTIATOR_INTERVAL", "2"}, {"POLLING_FREQUENCY", "1"}}));
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "gate.sh", kPidGate, 0755));
    }

    // Submits a step bound to node2 that runs until `gate` is opened; its
    // step identifier.
    std::string submitOnNode2(const std::string& gate, const std::string& extra = "") {
        const std::string dir = t.userDirs[0];
        t.writeUserFile(0, gate + ".cmd",
                        "# @ job_name = " + gate + "\n# @ executable = " + dir + "/gate.sh\n# @ arguments = " + dir +
                            "/" + gate + "\n# @ requirements = (Machine == \"node2\")\n" + extra +
                            "# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n");
        RunResult r = t.submit(0, gate + ".cmd");
        EXPECT_TRUE(r.status.ok()) << r.describe();
        const std::string job = submitted_job(r.out + r.err);
        EXPECT_FALSE(job.empty()) << r.describe();
        return job.empty() ? "" : job + ".0";
    }
    void open(const std::string& gate) { t.writeUserFile(0, gate, ""); }
    RunResult wqctl(const std::vector<std::string>& words) {
        std::vector<std::string> argv = {command_program("wqctl"), "-h", "node2"};
        argv.insert(argv.end(), words.begin(), words.end());
        return t.c->run(wqe2e::kFirst, argv, Ms(60000));
    }
    // The process id the step's task wrote.
    std::string taskOf(const std::string& gate) {
        std::string pid;
        t.c->waitFor(
            [&] {
                pid = wqe2e::read_file(t.userDirs[0] + "/" + gate + ".pid");
                return pid.find('\n') != std::string::npos;
            },
            Ms(60000), "the task's process id", t.masters[wqe2e::kFirst]);
        return pid.substr(0, pid.find('\n'));
    }
    ::testing::AssertionResult taskIs(const std::string& pid, bool stopped, const std::string& what) {
        char seen = 0;
        auto r = t.c->waitFor(
            [&] {
                seen = proc_state(pid);
                return stopped ? seen == 'T' : seen != 'T' && seen != 0;
            },
            Ms(60000), what, t.masters[wqe2e::kFirst]);
        return r ? r : r << "; state " << seen;
    }
    // Until `state` gives `want` for the step.
    ::testing::AssertionResult becomes(const std::string& step, const std::string& want,
                                       std::string (*state)(ThreeMachines&, const std::string&)) {
        std::string seen;
        auto r = t.c->waitFor(
            [&] {
                seen = state(t, step);
                return seen == want;
            },
            Ms(60000), step + " shows " + want, t.masters[wqe2e::kFirst]);
        return r ? r : r << "; wqq shows \"" << seen << "\"";
    }
    ::testing::AssertionResult stateBecomes(const std::string& step, const std::string& want) {
        return becomes(step, want, short_state);
    }
    std::string endState(const std::string& step) {
        for (const HistoryJob& j : read_history(t.history()))
            for (const HistoryStep& s : j.steps)
                if (s.id == step) return s.stateName;
        return "";
    }

    ThreeMachines t;
};

TEST_F(StepState, AStepOnASuspendedMachineShowsSuspendedAndRunsAgainOnResume) {
    const std::string step = submitOnNode2("s.open", "# @ wall_clock_limit = 600\n");
    ASSERT_FALSE(step.empty());
    ASSERT_TRUE(wqe2e::wait_status(t, step, "Running"));
    const std::string task = taskOf("s.open");
    ASSERT_FALSE(task.empty());

    RunResult s = wqctl({"suspend"});
    ASSERT_TRUE(s.status.exitedWith(0)) << s.describe();
    EXPECT_TRUE(taskIs(task, true, "the task stopped"));
    // The central manager's answer, the long listing and the schedule
    // daemon's own answer all show it.
    EXPECT_TRUE(stateBecomes(step, "SU"));
    EXPECT_TRUE(wqe2e::wait_status(t, step, "Suspended"));
    EXPECT_TRUE(becomes(step, "Suspended", schedd_status));
    RunResult q = t.command(0, {"wqq"});
    EXPECT_TRUE(wqe2e::has(q, "1 running")) << q.describe();
    // wqstatus shows the machine suspended with its step.
    std::string row;
    EXPECT_TRUE(t.c->waitFor(
        [&] {
            RunResult w = t.command(0, {"wqstatus", "-r", "%n", "%sts", "node2"});
            row = w.out.substr(0, w.out.find('\n'));
            return row == "node2!Suspend";
        },
        Ms(60000), "wqstatus shows node2 suspended", t.masters[wqe2e::kFirst]))
        << row;

    RunResult r = wqctl({"resume"});
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_TRUE(taskIs(task, false, "the task running again"));
    EXPECT_TRUE(stateBecomes(step, "R"));
    EXPECT_TRUE(becomes(step, "Running", schedd_status));
    open("s.open");
    const std::string job = step.substr(0, step.rfind('.'));
    ASSERT_TRUE(t.waitForHistory({job}, Ms(120000)));
    EXPECT_EQ(endState(step), "Completed");
}

TEST_F(StepState, ARunningStepCarriesWhenItStarted) {
    const long long before = static_cast<long long>(std::time(nullptr));
    const std::string step = submitOnNode2("t.open");
    ASSERT_FALSE(step.empty());
    ASSERT_TRUE(wqe2e::wait_status(t, step, "Running"));
    std::map<std::string, QueriedStep> steps;
    std::string why;
    ASSERT_TRUE(query_steps(*t.c, wqe2e::kFirst, QueryFrom::CentralManager, &steps, &why)) << why;
    ASSERT_TRUE(steps.count(step));
    EXPECT_GE(steps[step].start, before);
    EXPECT_LE(steps[step].start, static_cast<long long>(std::time(nullptr)));
    open("t.open");
}

TEST_F(StepState, AStepEndedByItsHardWallClockLimitEndsRemovedAndItsMailSaysWhy) {
    const std::string dir = t.userDirs[0];
    // The soft limit comes first and is signalled (SIGXCPU), which the
    // task ignores; the hard limit ends it.
    t.writeUserFile(0, "w.sh", "#!/bin/sh\ntrap '' XCPU\nexec sleep 300\n", 0755);
    t.writeUserFile(0, "w.cmd",
                    "# @ job_name = w\n# @ executable = " + dir +
                        "/w.sh\n"
                        "# @ wall_clock_limit = 8,4\n# @ notification = complete\n"
                        "# @ output = w.out\n# @ error = w.err\n# @ queue\n");
    RunResult r = t.submit(0, "w.cmd");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    const std::string job = submitted_job(r.out + r.err);
    ASSERT_FALSE(job.empty()) << r.describe();
    ASSERT_TRUE(t.waitForHistory({job}, Ms(120000)));
    EXPECT_EQ(endState(job + ".0"), "Removed");
    // Its owner's mail says which limit ended it.
    EXPECT_TRUE(t.c->waitFor(
        [&] {
            for (const std::string& m : t.c->mails())
                if (m.find("Waveq_starter: Hard wall_clock limit exceeded. Soft limit 4, Hard limit 8") !=
                    std::string::npos)
                    return true;
            return false;
        },
        Ms(60000), "a mail that names the limit", t.masters[wqe2e::kFirst]));
}

TEST_F(StepState, AStepVacatedByAFlushRunsAgainOnceItsMachineIsResumed) {
    const std::string step = submitOnNode2("f.open");
    ASSERT_FALSE(step.empty());
    ASSERT_TRUE(stateBecomes(step, "R"));
    RunResult f = wqctl({"flush"});
    ASSERT_TRUE(f.status.exitedWith(0)) << f.describe();
    // Vacated back to the queue; node2, the only machine it may run on,
    // was known to be flushed before the step came back, so it waits there
    // unrefused.
    ASSERT_TRUE(stateBecomes(step, "I"));
    RunResult r = wqctl({"resume", "startd"});
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_TRUE(stateBecomes(step, "R"));
    open("f.open");
}

}  // namespace
