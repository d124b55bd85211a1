// wqq -s on a cluster whose central manager schedules only when asked or
// when a start daemon reports (NEGOTIATOR_INTERVAL 0): a step that could
// start now is told so (it is submitted held and released just before it is
// asked about), a step of a class no machine runs is told how many
// initiators it needs and how many there are, a step whose requirements no
// machine meets is told so, one that asks for more floating licences than
// the cluster has is shown the pool, a step of a class whose maxjobs is 0
// is shown the limit, a step of five nodes on three machines is shown the
// placement that fails, and a held step is told that no analysis is made
// while it is held; under the HOLD_AND_DEFER and the BACKFILL scheduler. Each answer is compared line by line
// with what the command prints after its long listing.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ThreeMachines.h"

namespace {

using namespace wqtest;
using wqe2e::ThreeMachines;

bool has(const RunResult& r, const std::string& text) {
    return (r.out + r.err).find(text) != std::string::npos;
}

// The lines of the answer from the evaluation banner on.
std::vector<std::string> analysis(const std::string& out) {
    std::vector<std::string> lines;
    std::stringstream in(out);
    std::string l;
    bool on = false;
    while (std::getline(in, l)) {
        if (l.find("EVALUATIONS FOR JOB STEP") != std::string::npos) on = true;
        if (on) lines.push_back(l);
    }
    return lines;
}

// Under each scheduler the answers are the same.
class WhyNotStarted : public ::testing::TestWithParam<const char*> {};

TEST_P(WhyNotStarted, EachWaitingStepIsToldWhyItWaits) {
    ThreeMachines t;
    const Keywords classes = {{"CLASS", "No_Class(2) short(2) closed(1)"}};
    ASSERT_NO_FATAL_FAILURE(
        t.start({{"NEGOTIATOR_INTERVAL", "0"},
                 {"SCHEDULER_TYPE", GetParam()},
                 {"SCHEDULE_BY_RESOURCES", "Licenses"},
                 {"FLOATING_RESOURCES", "Licenses(3)"}},
                {{"node1", classes}, {"node2", classes}, {"node3", classes}},
                {{"short", "class", {}}, {"orphan", "class", {}}, {"closed", "class", {{"maxjobs", "0"}}}}));
    if (::testing::Test::IsSkipped()) return;
    const std::string common = "# @ executable = /bin/true\n# @ wall_clock_limit = 00:10:00\n";
    // Submitted held, so that no cycle starts it before it is asked about.
    ASSERT_NO_FATAL_FAILURE(
        t.writeUserFile(0, "now.cmd", "# @ job_name = now\n# @ hold = user\n" + common + "# @ queue\n"));
    ASSERT_NO_FATAL_FAILURE(
        t.writeUserFile(0, "orphan.cmd", "# @ job_name = orphan\n# @ class = orphan\n" + common + "# @ queue\n"));
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(
        0, "huge.cmd", "# @ job_name = huge\n# @ requirements = (Memory > 999999999)\n" + common + "# @ queue\n"));
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(
        0, "licences.cmd", "# @ job_name = licences\n# @ resources = Licenses(5)\n" + common + "# @ queue\n"));
    ASSERT_NO_FATAL_FAILURE(
        t.writeUserFile(0, "closed.cmd", "# @ job_name = closed\n# @ class = closed\n" + common + "# @ queue\n"));
    ASSERT_NO_FATAL_FAILURE(
        t.writeUserFile(0, "wide.cmd",
                        "# @ job_name = wide\n# @ job_type = parallel\n# @ node = 5\n# @ tasks_per_node = 1\n" +
                            common + "# @ queue\n"));
    ASSERT_NO_FATAL_FAILURE(
        t.writeUserFile(0, "held.cmd", "# @ job_name = held\n# @ hold = user\n" + common + "# @ queue\n"));

    auto submit = [&](const char* file) {
        RunResult r = t.submit(0, file);
        EXPECT_TRUE(r.status.ok()) << r.describe();
        std::string job = submitted_job(r.out + r.err);
        EXPECT_FALSE(job.empty()) << r.describe();
        return job + ".0";
    };
    std::string now = submit("now.cmd");
    const std::string orphan = submit("orphan.cmd");
    const std::string huge = submit("huge.cmd");
    const std::string licences = submit("licences.cmd");
    const std::string closed = submit("closed.cmd");
    const std::string wide = submit("wide.cmd");
    const std::string held = submit("held.cmd");
    ASSERT_FALSE(now.empty() || orphan.empty() || huge.empty() || licences.empty() || held.empty());
    for (const std::string& s : {orphan, huge, licences, closed, wide})
        ASSERT_TRUE(t.c->waitFor(
            [&] {
                return has(t.command(0, {"wqq", "-l", s}), "Status: Idle");
            },
            Ms(60000), "the step idle in the queue", t.masters[wqe2e::kFirst]));
    for (const std::string& s : {held, now})
        ASSERT_TRUE(t.c->waitFor(
            [&] {
                return has(t.command(0, {"wqq", "-l", s}), "Status: User Hold");
            },
            Ms(60000), "the step held", t.masters[wqe2e::kFirst]));

    auto banner = [](const std::string& step) {
        return "==================== EVALUATIONS FOR JOB STEP " + step + " ====================";
    };
    struct Case {
        const char* what;
        std::string step;
        std::vector<std::string> expected;
    };
    // The step that could start now is released just before it is asked
    // about. A cycle the start daemons' reports set off may start it first;
    // then a new one is tried.
    {
        SCOPED_TRACE("a step that could start now");
        std::vector<std::string> got;
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (attempt > 0) {
                now = submit("now.cmd");
                ASSERT_TRUE(t.c->waitFor(
                    [&] {
                        return has(t.command(0, {"wqq", "-l", now}), "Status: User Hold");
                    },
                    Ms(60000), "the step held", t.masters[wqe2e::kFirst]));
            }
            RunResult release = t.command(0, {"wqhold", "-r", now});
            ASSERT_TRUE(release.status.ok()) << release.describe();
            RunResult r = t.command(0, {"wqq", "-s", now});
            EXPECT_TRUE(r.status.ok()) << r.describe();
            EXPECT_FALSE(has(r, "7831-301")) << r.describe();
            got = analysis(r.out);
            if (!has(r, "Since job step status is not Idle")) break;
        }
        EXPECT_EQ(got, (std::vector<std::string>{
                           banner(now), "", "SUMMARY", "",
                           "This Waveqor cluster has sufficient resources to run this job step.",
                           "Dynamic constraints and other scheduling requirements may prevent the job step from "
                           "running at the present time."}));
    }
    {
        SCOPED_TRACE("node = 5 on three machines");
        RunResult r = t.command(0, {"wqq", "-s", wide});
        EXPECT_TRUE(r.status.ok()) << r.describe();
        std::vector<std::string> got = analysis(r.out);
        const std::vector<std::string> tail = {
            "Requirements of Node Type 0 :",
            "",
            "   Minimum Instance(s) : 5",
            "   Number of Initiator(s)/Task(s) : 1",
            "",
            "Status of machines in the Waveqor cluster:",
            "",
            "The machine(s) available for assignment can not meet the requirements of Node Type 0.",
            "Minimum machine instance(s) required: 5; Number of machine(s) meeting requirements: 3."};
        ASSERT_GE(got.size(), tail.size() + 4) << r.describe();
        EXPECT_EQ(got[4],
                  "This Waveqor cluster does not have sufficient resources at the present time to run this job "
                  "step.")
            << r.describe();
        EXPECT_EQ(std::vector<std::string>(got.end() - tail.size(), got.end()), tail) << r.describe();
    }
    const std::vector<Case> cases = {
        {"a class no machine runs",
         orphan,
         {banner(orphan), "", "The class of this job step is \"orphan\".",
          "Total number of configured initiators of this class on all machines in the cluster: 0",
          "Minimum number of initiators of this class required by job step: 1",
          "The number of configured initiators of this class is not sufficient for this job step."}},
        {"a requirement no machine meets",
         huge,
         {banner(huge), "",
          "The requirements specified in the job command file can not be met by any host in the specified (or "
          "defaulted to) list of Waveqor hosts."}},
        {"more floating licences than the cluster has",
         licences,
         {banner(licences), "", "This job step has the following floating consumable resource requirement:",
          "Resource name = Licenses; Resource requirement per task = 5; Minimum number of tasks = 1",
          "Current status of floating consumable resource \"Licenses\": Total = 3; Available = 3",
          "The amount of available resource is not adequate to satisfy the requirement of this job step."}},
        {"a class whose maxjobs is 0",
         closed,
         {banner(closed), "", "This job step is associated with the Waveqor class \"closed\".",
          "The \"maxjobs\" limit of this class: 0",
          "The number of \"running\" job steps of this class is at the \"maxjobs\" limit."}},
        {"a held step",
         held,
         {banner(held), "", "The status of job step is : User Hold",
          "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been made to determine why "
          "this job step has not been started."}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        RunResult r = t.command(0, {"wqq", "-s", k.step});
        EXPECT_TRUE(r.status.ok()) << r.describe();
        EXPECT_TRUE(has(r, "Job Step Id: " + k.step)) << r.describe();
        // Every query of the analysis was answered.
        EXPECT_FALSE(has(r, "7831-301")) << r.describe();
        EXPECT_EQ(analysis(r.out), k.expected) << r.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Schedulers, WhyNotStarted, ::testing::Values("HOLD_AND_DEFER", "BACKFILL"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace
