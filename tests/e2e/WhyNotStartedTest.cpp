// wqq -s on a cluster whose central manager schedules only when asked or
// when a start daemon reports (NEGOTIATOR_INTERVAL 0): a step that could
// start now is told so (it is submitted held and released just before it is
// asked about), a step of a class no machine runs is told how many
// initiators it needs and how many there are, a step whose requirements no
// machine meets (Memory, Arch) is told so, one that asks more CPUs a task
// than any machine has is shown the largest amount, one that asks for more
// floating licences than the cluster has is shown the pool, a step of a class whose maxjobs is 0
// is shown the limit, a step of five nodes on three machines is shown the
// placement that fails, and a held step is told that no analysis is made
// while it is held; once a machine is down, a host list of that machine
// alone is told that its initiators are not available, and one that adds
// a machine that is up reaches the requirements; under the HOLD_AND_DEFER
// and the BACKFILL scheduler. Under the backfill scheduler alone, a step
// bound to a reservation not yet started and a step behind the top dog.
// Each answer is compared line by line with what the command prints after
// its long listing.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "E2eTools.h"
#include "ThreeMachines.h"

namespace {

using namespace wqtest;
using wqe2e::ThreeMachines;

bool has(const RunResult& r, const std::string& text) {
    return (r.out + r.err).find(text) != std::string::npos;
}
bool has(const std::string& in, const std::string& text) {
    return in.find(text) != std::string::npos;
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
    const Keywords classes = {{"CLASS", "No_Class(2) short(2) closed(1)"}, {"resources", "ConsumableCpus(2)"}};
    ASSERT_NO_FATAL_FAILURE(
        t.start({{"NEGOTIATOR_INTERVAL", "0"},
                 {"SCHEDULER_TYPE", GetParam()},
                 {"SCHEDULE_BY_RESOURCES", "Licenses ConsumableCpus"},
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
        0, "sparc.cmd", "# @ job_name = sparc\n# @ requirements = (Arch == \"sparc\")\n" + common + "# @ queue\n"));
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(
        0, "cpus.cmd", "# @ job_name = cpus\n# @ resources = ConsumableCpus(4)\n" + common + "# @ queue\n"));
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
    const std::string sparc = submit("sparc.cmd");
    const std::string cpus = submit("cpus.cmd");
    const std::string licences = submit("licences.cmd");
    const std::string closed = submit("closed.cmd");
    const std::string wide = submit("wide.cmd");
    const std::string held = submit("held.cmd");
    ASSERT_FALSE(now.empty() || orphan.empty() || huge.empty() || licences.empty() || held.empty());
    for (const std::string& s : {orphan, huge, sparc, cpus, licences, closed, wide})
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
        {"an architecture no machine has",
         sparc,
         {banner(sparc), "",
          "The requirements specified in the job command file can not be met by any host in the specified (or "
          "defaulted to) list of Waveqor hosts."}},
        {"more CPUs a task than any machine has",
         cpus,
         {banner(cpus), "", "This job step has the following machine consumable resource requirement:",
          "Resource name = ConsumableCpus; Resource requirement per task = 4; Minimum number of tasks = 1",
          "The maximum values of consumable resource \"ConsumableCpus\" on all machines: Total = 2; Available = 2",
          "The amount of available resource is not adequate to satisfy the requirement of this job step."}},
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

    // node3 goes down: its start daemon tells the central manager as it
    // stops with its master.
    ExitStatus stopped = t.c->stop(t.masters["node3"]);
    EXPECT_TRUE(stopped.ok()) << stopped.text();
    ASSERT_TRUE(t.c->waitFor(
        [&] {
            RunResult st = t.command(0, {"wqstatus", "-l", "node3"});
            return has(st, "\nState               = Down\n");
        },
        Ms(60000), "node3 down", t.masters[wqe2e::kFirst]));
    {
        SCOPED_TRACE("a host list of a down machine only");
        RunResult r = t.command(0, {"wqq", "-s", huge, "-h", "node3"});
        EXPECT_TRUE(r.status.ok()) << r.describe();
        EXPECT_EQ(analysis(r.out),
                  (std::vector<std::string>{
                      banner(huge), "", "The class of this job step is \"No_Class\".",
                      "Total number of available initiators of this class on machines in specified host list: 0",
                      "Minimum number of initiators of this class required by job step: 1",
                      "The number of available initiators of this class is not sufficient for this job step."}))
            << r.describe();
    }
    {
        // The machine that is up offers its initiators; the step's
        // requirements are tried on every machine that is not down.
        SCOPED_TRACE("a host list naming a down machine and one that is up");
        RunResult r = t.command(0, {"wqq", "-s", huge, "-h", "node3", "node2"});
        EXPECT_TRUE(r.status.ok()) << r.describe();
        EXPECT_EQ(analysis(r.out), (std::vector<std::string>{banner(huge), "",
                                                             "The requirements specified in the job command file can "
                                                             "not be met by any host in the specified (or defaulted "
                                                             "to) list of Waveqor hosts."}))
            << r.describe();
    }
}

using wqe2e::in_seconds;

// Under the backfill scheduler, on machines of one initiator each: a step
// bound to a reservation that has not started is told the reservation's
// state; a step that would delay the top dog is told that the cluster has
// what it needs and that other scheduling requirements may keep it waiting.
TEST(WhyNotStartedUnderBackfill, AStepBoundToAWaitingReservationAndOneBehindTheTopDog) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(t.start({{"SCHEDULER_TYPE", "BACKFILL"},
                                     {"MAX_STARTERS", "1"},
                                     {"NEGOTIATOR_INTERVAL", "60"},
                                     {"RESERVATION_MIN_ADVANCE_TIME", "0"}},
                                    {}, {{"default", "user", {{"max_reservations", "4"}}}}));
    if (::testing::Test::IsSkipped()) return;
    auto banner = [](const std::string& step) {
        return "==================== EVALUATIONS FOR JOB STEP " + step + " ====================";
    };
    auto listing = [&](const std::string& step) { return t.command(0, {"wqq", "-l", step}).out; };
    auto submit = [&](const std::string& name, const std::string& text) {
        t.writeUserFile(0, name + ".cmd", "# @ job_name = " + name + "\n" + text + "# @ queue\n");
        RunResult r = t.submit(0, name + ".cmd");
        std::string job = submitted_job(r.out + r.err);
        EXPECT_TRUE(r.status.ok() && !job.empty()) << r.describe();
        return job.empty() ? std::string() : job + ".0";
    };

    // The reservation starts long after every step here would have ended.
    RunResult mk = t.command(0, {"wqmkres", "-t", in_seconds(1800), "-d", "10", "-n", "1"});
    std::smatch m;
    std::string id;
    if (std::regex_search(mk.out, m, std::regex("The reservation (\\S+) has been successfully made"))) id = m[1];
    ASSERT_TRUE(mk.status.ok() && !id.empty()) << mk.describe();
    {
        SCOPED_TRACE("a step bound to a reservation not yet started");
        // Its requirements keep it idle whatever the reservation does; the
        // reservation is the first reason the analysis finds.
        const std::string bound = submit("bound",
                                         "# @ requirements = (Memory > 999999999)\n# @ executable = /bin/true\n# @ "
                                         "wall_clock_limit = 00:10:00\n");
        ASSERT_FALSE(bound.empty());
        ASSERT_TRUE(t.c->waitFor(
            [&] {
                return has(t.command(0, {"wqq", "-l", bound}), "Status: Idle");
            },
            Ms(30000), "the step idle", t.masters[wqe2e::kFirst]))
            << listing(bound);
        RunResult b = t.command(0, {"wqbind", "-R", id, bound});
        ASSERT_TRUE(b.status.ok()) << b.describe();
        ASSERT_TRUE(t.c->waitFor(
            [&] {
                return has(t.command(0, {"wqq", "-l", bound}), "Reservation ID: " + id);
            },
            Ms(30000), "the step bound", t.masters[wqe2e::kFirst]))
            << listing(bound);
        RunResult r = t.command(0, {"wqq", "-s", bound});
        EXPECT_TRUE(r.status.ok()) << r.describe();
        EXPECT_EQ(analysis(r.out), (std::vector<std::string>{banner(bound), "",
                                                             "The reservation ID of this job step is " + id +
                                                                 ". The job step can not start since the state of "
                                                                 "this reservation is: WAITING."}))
            << r.describe();
        // Out of the way of the steps below.
        RunResult cancel = t.command(0, {"wqcancel", bound});
        EXPECT_TRUE(cancel.status.ok()) << cancel.describe();
    }

    const std::string gate = t.userDirs[0] + "/gate";
    t.writeUserFile(0, "first.sh", "#!/bin/sh\nwhile [ ! -f " + gate + " ]; do sleep 0.1; done\n", 0755);
    const std::string first = submit("first", "# @ executable = " + t.userDirs[0] +
                                                  "/first.sh\n# @ wall_clock_limit = 00:10:00\n# @ output = "
                                                  "/dev/null\n# @ error = /dev/null\n");
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(t.c->waitFor(
        [&] {
            return has(t.command(0, {"wqq", "-l", first}), "Status: Running");
        },
        Ms(60000), "the first step running", t.masters[wqe2e::kFirst]))
        << listing(first);
    const std::string top = submit("top",
                                   "# @ job_type = parallel\n# @ node = 3\n# @ executable = /bin/true\n# @ "
                                   "wall_clock_limit = 00:10:00\n");
    const std::string behind = submit("behind", "# @ executable = /bin/true\n# @ wall_clock_limit = 00:20:00\n");
    ASSERT_FALSE(top.empty() || behind.empty());
    std::string text;
    ASSERT_TRUE(t.c->waitFor(
        [&] {
            text = listing(behind);
            return has(text, "would delay the top dog " + top);
        },
        Ms(90000), "the step behind the top dog", t.masters[wqe2e::kFirst]))
        << text;
    {
        SCOPED_TRACE("a step behind the top dog");
        RunResult r = t.command(0, {"wqq", "-s", behind});
        EXPECT_TRUE(r.status.ok()) << r.describe();
        // The checks find no reason; the step's latest message, the central
        // manager's, says what keeps it (its time of day varies).
        std::vector<std::string> said = analysis(r.out);
        const std::string latest =
            "The latest message of this job step: Backfill: not enough free resources now, and it would delay the "
            "top dog " +
            top + " (expected to start at ";
        ASSERT_EQ(said.size(), 8u) << r.describe();
        EXPECT_EQ(said[7].rfind(latest, 0), 0u) << r.describe();
        said.resize(7);
        EXPECT_EQ(said, (std::vector<std::string>{banner(behind), "", "SUMMARY", "",
                                                  "This Waveqor cluster has sufficient resources to run this job step.",
                                                  "Dynamic constraints and other scheduling requirements may prevent "
                                                  "the job step from running at the present time.",
                                                  ""}))
            << r.describe();
    }
    // The first step ends; the others follow it.
    t.writeUserFile(0, "gate", "");
    EXPECT_TRUE(t.waitForHistory(
        {first.substr(0, first.rfind('.')), top.substr(0, top.rfind('.')), behind.substr(0, behind.rfind('.'))},
        Ms(120000)));
}

INSTANTIATE_TEST_SUITE_P(Schedulers, WhyNotStarted, ::testing::Values("HOLD_AND_DEFER", "BACKFILL"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace
