// Messages that point the right way, through a real cluster: a step that a
// start daemon keeps rejecting, and one a reservation holds back, are told
// by wqq -s what was said of them where the analysis finds no reason;
// wqsummary says why a user cannot read the history file and who can, and
// refuses a -j that names no job.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>

#include "E2eTools.h"
#include "ThreeMachines.h"

namespace {

using namespace wqtest;
using wqe2e::ThreeMachines;

bool has(const RunResult& r, const std::string& text) {
    return (r.out + r.err).find(text) != std::string::npos;
}

TEST(Messages, RejectedStepsAndUnreadableHistoryAreExplained) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;

    // A job that ends, so that the history file exists.
    ASSERT_NO_FATAL_FAILURE(
        t.writeUserFile(0, "done.cmd", "# @ job_name = done\n# @ executable = /bin/true\n# @ queue\n"));
    RunResult r = t.submit(0, "done.cmd");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    const std::string done = submitted_job(r.out + r.err);
    ASSERT_FALSE(done.empty()) << r.describe();

    // An output file in a directory that does not exist, an input file
    // that does not exist: the start daemon cannot run the step, which
    // waits; wqq -s shows what was said.
    for (const char* file : {"output = /nonexistent-wq-dir/out", "input = /nonexistent-wq-dir/in"}) {
        SCOPED_TRACE(file);
        ASSERT_NO_FATAL_FAILURE(t.writeUserFile(
            0, "lost.cmd",
            std::string("# @ job_name = lost\n# @ executable = /bin/true\n# @ ") + file + "\n# @ queue\n"));
        r = t.submit(0, "lost.cmd");
        ASSERT_TRUE(r.status.ok()) << r.describe();
        const std::string lost = submitted_job(r.out + r.err) + ".0";
        RunResult longForm;
        ASSERT_TRUE(t.c->waitFor(
            [&] {
                longForm = t.command(0, {"wqq", "-l", lost});
                return has(longForm, "Step Messages:");
            },
            Ms(120000), "a message for the rejected step", t.masters[wqe2e::kFirst]))
            << longForm.describe();
        RunResult why;
        ASSERT_TRUE(t.c->waitFor(
            [&] {
                why = t.command(0, {"wqq", "-s", lost});
                return has(why, "EVALUATIONS FOR JOB STEP") && !has(why, "Since job step status is not Idle");
            },
            Ms(120000), "the step analysed while it waits", t.masters[wqe2e::kFirst]))
            << why.describe();
        EXPECT_TRUE(has(why, "The latest message of this job step: ")) << why.describe();
        EXPECT_TRUE(has(why, "nonexistent-wq-dir")) << why.describe();
        EXPECT_TRUE(t.command(0, {"wqcancel", lost}).status.ok());
    }

    // The history file, readable by root alone: the user is told why and
    // by whom it can be read.
    ASSERT_TRUE(t.waitForHistory({done}, Ms(120000)));
    RunResult summary = t.command(0, {"wqsummary", t.history()});
    EXPECT_TRUE(summary.status.exitedWith(1)) << summary.describe();
    EXPECT_TRUE(has(summary, "Unable to read the history file " + t.history())) << summary.describe();
    EXPECT_TRUE(has(summary, t.history() + ": Permission denied. It is owned by user root")) << summary.describe();
    EXPECT_TRUE(has(summary, "it can be read by")) << summary.describe();

    // -j takes host.jobid: a name of another form is refused, not taken
    // for a selection that can match nothing.
    RunResult byName = t.c->run(wqe2e::kFirst, {command_program("wqsummary"), "-j", "demo", t.history()});
    EXPECT_TRUE(byName.status.exitedWith(1)) << byName.describe();
    EXPECT_TRUE(has(byName, "wqsummary: \"demo\" is not a job identifier: -j takes host.jobid")) << byName.describe();
    RunResult byJob = t.c->run(wqe2e::kFirst, {command_program("wqsummary"), "-j", done, t.history()});
    EXPECT_TRUE(byJob.status.ok()) << byJob.describe();
    EXPECT_FALSE(byJob.out.empty()) << byJob.describe();
}

}  // namespace

namespace {

using wqe2e::in_seconds;

// Under the backfill scheduler, a reservation of every machine that starts
// before a step's wall-clock limit would end holds the step back: wqq -l
// shows what the central manager said of the step, and wqq -s finds the
// waiting reservation on every machine (the machine query carries each
// machine's reservations).
TEST(Messages, AStepHeldBackByAReservationIsShownItsLatestMessage) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(t.start({{"SCHEDULER_TYPE", "BACKFILL"}, {"RESERVATION_MIN_ADVANCE_TIME", "0"}}, {},
                                    {{"default", "user", {{"max_reservations", "4"}}}}));
    if (::testing::Test::IsSkipped()) return;
    RunResult mk = t.command(1, {"wqmkres", "-t", in_seconds(600), "-d", "10", "-n", "3"});
    ASSERT_TRUE(mk.status.ok()) << mk.describe();
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "long.cmd",
                                            "# @ job_name = long\n# @ executable = /bin/sleep\n# @ arguments = 600\n"
                                            "# @ wall_clock_limit = 00:30:00\n# @ queue\n"));
    RunResult r = t.submit(0, "long.cmd");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    const std::string step = submitted_job(r.out + r.err) + ".0";
    RunResult l;
    ASSERT_TRUE(t.c->waitFor(
        [&] {
            l = t.command(0, {"wqq", "-l", step});
            return has(l, "Status: Idle") && has(l, "Step Messages:");
        },
        Ms(60000), "the step idle with a message", t.masters[wqe2e::kFirst]))
        << l.describe();
    RunResult s = t.command(0, {"wqq", "-s", step});
    EXPECT_TRUE(s.status.ok()) << s.describe();
    EXPECT_TRUE(has(s, "EVALUATIONS FOR JOB STEP " + step)) << s.describe();
    EXPECT_TRUE(has(l, "Step Messages:") && has(l, "Backfill: ")) << l.describe();
    EXPECT_TRUE(has(s,
                    "All machines in the Waveqor cluster have one or more job reservations that are incompatible with "
                    "this job step."))
        << s.describe();
    for (const char* m : {"node1", "node2", "node3"})
        EXPECT_TRUE(std::regex_search(
            s.out, std::regex(std::string(m) + " : Machine has a waiting reservation \\(\\S+\\) that is incompatible "
                                               "with this job step\\.")))
            << s.describe();
}

}  // namespace
