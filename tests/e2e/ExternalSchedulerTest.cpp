// A central manager that runs the external scheduler (SCHEDULER_TYPE API)
// starts nothing by itself: the sample external scheduler lists the idle
// steps and the machines and starts a step on the machine it is told to
// use, and the step runs to its history record. A plain user's start order
// is refused, and so is an order the step's shape or the machines do not
// allow.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "ThreeMachines.h"

namespace {

using namespace wqtest;
using wqe2e::ThreeMachines;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ExternalScheduler, TheSampleStartsAnIdleStepWhereItIsToldAndAPlainUserIsRefused) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(t.start({{"SCHEDULER_TYPE", "API"}, {"NEGOTIATOR_INTERVAL", "2"}}));
    if (::testing::Test::IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(
        t.writeUserFile(0, "one.cmd", "# @ job_name = one\n# @ executable = /bin/true\n# @ queue\n"));
    RunResult r = t.submit(0, "one.cmd");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    const std::string job = submitted_job(r.out + r.err);
    ASSERT_FALSE(job.empty()) << r.describe();
    const std::string step = job + ".0";
    const std::string cmLog = t.log(wqe2e::kFirst, Daemon::Negotiator);

    // The central manager holds the step, and its cycles leave it Idle.
    ASSERT_TRUE(t.c->waitFor(
        [&] {
            RunResult q = t.command(0, {"wqq"});
            return q.out.find(step) != std::string::npos;
        },
        Ms(60000), "the step in the queue", t.masters[wqe2e::kFirst]));
    ASSERT_TRUE(t.c->waitForLog(cmLog, "Dispatching.", t.masters[wqe2e::kFirst], Ms(30000)));
    RunResult q = t.command(0, {"wqq", "-l", step});
    EXPECT_NE(q.out.find("Status: Idle"), std::string::npos) << q.describe();

    const std::string sample = command_program("wqsample_scheduler");
    // A plain user's order is refused whatever it names.
    RunResult plain = t.command(0, {"wqsample_scheduler", "-m", "node3"});
    EXPECT_FALSE(plain.status.ok()) << plain.describe();
    EXPECT_NE(plain.out.find(step + ": not started: only an administrator may start a step (-7)"), std::string::npos)
        << plain.describe();
    EXPECT_TRUE(t.c->waitForLog(cmLog, "not an adminstrator, job start command rejected.", t.masters[wqe2e::kFirst],
                                Ms(10000)));
    // A machine the cluster does not have.
    RunResult unknown = t.c->run(wqe2e::kFirst, {sample, "-m", "nosuch"});
    EXPECT_NE(unknown.out.find(step + ": not started: no such machine"), std::string::npos) << unknown.describe();

    // The administrator's order: the step goes to node3 and runs to its end.
    RunResult admin = t.c->run(wqe2e::kFirst, {sample, "-m", "node3"});
    EXPECT_TRUE(admin.status.ok()) << admin.describe();
    EXPECT_NE(admin.out.find(step + ": started on node3"), std::string::npos) << admin.describe();
    ASSERT_TRUE(t.waitForHistory({job}, Ms(120000)));
    const std::vector<HistoryJob> done = read_history(t.history());
    ASSERT_FALSE(done.empty());
    ASSERT_FALSE(done.back().steps.empty());
    EXPECT_EQ(done.back().steps[0].stateName, "Completed");
    EXPECT_NE(read_file(t.log("node3", Daemon::Startd)).find(step), std::string::npos);
    EXPECT_EQ(read_file(t.log("node2", Daemon::Startd)).find(step), std::string::npos);
    // Nothing is left to start.
    RunResult again = t.c->run(wqe2e::kFirst, {sample, "-m", "node3"});
    EXPECT_TRUE(again.status.ok()) << again.describe();
    EXPECT_EQ(again.out.find(step), std::string::npos) << again.describe();
}

}  // namespace
