// A step that asks for a consumable resource holds its amount while it
// runs, and the central manager places no second step that would overdraw
// it. When the step ends or is cancelled the amount comes back, and the
// waiting step starts. Two kinds of resource: a machine's (only node2 has
// the memory, so every such step goes there, and wqstatus -l shows it
// used) and the cluster's floating one (a licence that no machine has: a
// step on any machine holds it, so one runs at a time in the whole
// cluster). A step an administrator suspends gives its amount back too
// (both resources are preemptable by default); one he vacates gives it back
// and, run again, takes it once more. The machine's resource also under
// the backfill scheduler, whose steps give a wall-clock limit; it suspends
// only on machines that can, so there the administrator removes instead.
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ThreeMachines.h"

namespace {

using namespace wqtest;
using wqe2e::ThreeMachines;

constexpr long long kMb = 1LL << 20;
constexpr long long kTotal = 300 * kMb;
constexpr long long kAsked = 200 * kMb;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A step that runs until the file $1 appears (about a minute at most).
constexpr const char* kGate =
    "#!/bin/sh\nn=0\nwhile [ ! -e \"$1\" ] && [ $n -lt 900 ]; do sleep 0.1; n=$((n + 1)); done\n";

std::string job_file(const std::string& dir, const std::string& gate, const std::string& resources,
                     const std::string& extra) {
    return "# @ job_name = mem\n" + extra + "# @ executable = " + dir + "/gate.sh\n" + "# @ arguments = " + dir + "/" +
           gate +
           "\n"
           "# @ output = mem.$(jobid).out\n"
           "# @ error = mem.$(jobid).err\n"
           "# @ resources = " +
           resources +
           "\n"
           "# @ queue\n";
}

// The available amount of ConsumableMemory that wqstatus -l gives for
// node2; -1 when it shows none.
long long available_on_node2(const std::string& out) {
    size_t at = out.find("Name                = node2");
    if (at == std::string::npos) return -1;
    const size_t end = out.find("\nName                = ", at + 1);
    const std::string block = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::smatch m;
    static const std::regex re("ConsumableMemory\\((-?[0-9]+),([0-9]+)\\)");
    if (!std::regex_search(block, m, re)) return -1;
    if (std::stoll(m[2].str()) != kTotal) return -2;
    return std::stoll(m[1].str());
}

// How often the step was reported running (a vacated step runs again).
int times_run(ThreeMachines& t, const std::string& step) {
    int n = 0;
    for (const std::string& l : lines_with(read_file(t.log(wqe2e::kFirst, Daemon::Schedd)), step + " state change"))
        if (l.find("->Running") != std::string::npos) ++n;
    return n;
}

bool step_runs(ThreeMachines& t, const std::string& step) {
    return times_run(t, step) > 0;
}

struct Kind {
    const char* name;
    wqtest::Keywords config;
    std::map<std::string, wqtest::Keywords> machines;
    const char* resources;  // what each step asks for
    bool on_node2;          // a resource of node2, shown by wqstatus -l
    const char* extra;      // more job command file lines (the backfill scheduler needs a wall-clock limit)
    // How the administrator preempts: suspends ("su"), or, where the
    // scheduler suspends only on machines that can (the backfill one),
    // removes ("rm").
    const char* preempt;
};

class Resources : public ::testing::TestWithParam<Kind> {};

TEST_P(Resources, AStepHoldsItsResourceWhileItRunsAndGivesItBackWhenItEndsOrIsCancelled) {
    const Kind& kind = GetParam();
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(t.start(kind.config, kind.machines));
    if (::testing::Test::IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "gate.sh", kGate, 0755));
    for (const char* g : {"a.open", "b.open", "c.open", "d.open"})
        ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, std::string("mem-") + g + ".cmd",
                                                job_file(t.userDirs[0], g, kind.resources, kind.extra)));

    auto available = [&] {
        RunResult st = t.command(0, {"wqstatus", "-l", "node2"});
        return st.status.ok() ? available_on_node2(st.out) : -3;
    };
    // The floating licence shows in no query: only the placements tell.
    auto wait_available = [&](long long want, const char* what) {
        if (!kind.on_node2) return ::testing::AssertionSuccess();
        long long seen = 0;
        ::testing::AssertionResult r = t.c->waitFor(
            [&] {
                seen = available();
                return seen == want;
            },
            Ms(60000), what, t.masters[wqe2e::kFirst]);
        return r ? r : r << "; wqstatus shows " << seen << " available";
    };
    ASSERT_TRUE(wait_available(kTotal, "node2 shows its ConsumableMemory free"));

    std::vector<std::string> steps;
    for (const char* g : {"a.open", "b.open", "c.open", "d.open"}) {
        RunResult r = t.submit(0, std::string("mem-") + g + ".cmd");
        ASSERT_TRUE(r.status.ok()) << r.describe();
        const std::string job = submitted_job(r.out + r.err);
        ASSERT_FALSE(job.empty()) << r.describe();
        steps.push_back(job + ".0");
    }
    // One runs and holds 200 of 300 MB; each other would overdraw.
    ASSERT_TRUE(t.c->waitFor([&] { return step_runs(t, steps[0]); }, Ms(60000), "the first step runs",
                             t.masters[wqe2e::kFirst]));
    ASSERT_TRUE(wait_available(kTotal - kAsked, "node2 shows the first step's memory used"));
    // The central manager weighed the second step and left it.
    const std::string cm = t.log(wqe2e::kFirst, Daemon::Negotiator);
    const std::string weighed = kind.on_node2 ? "called undoResolveResources on machine node2 for step " + steps[1]
                                              : "called undoResolveResources for step " + steps[1];
    ASSERT_TRUE(t.c->waitForLog(cm, weighed, t.masters[wqe2e::kFirst], Ms(60000)));
    EXPECT_FALSE(step_runs(t, steps[1]));
    EXPECT_FALSE(step_runs(t, steps[2]));
    EXPECT_FALSE(step_runs(t, steps[3]));

    struct End {
        const char* how;
        int running;  // the step that ends
        int next;     // the step that runs after it
        int runs;     // how often the next step has run then
    };
    // A vacated step goes back to the queue and, the only one waiting,
    // takes the amount again: charged once more, not twice.
    const End ends[] = {{"ended", 0, 1, 1}, {"preempted", 1, 2, 1}, {"cancelled", 2, 3, 1}, {"vacated", 3, 3, 2}};
    for (const End& e : ends) {
        SCOPED_TRACE(e.how);
        const std::string& ending = steps[static_cast<size_t>(e.running)];
        if (std::string(e.how) == "ended") {
            std::ofstream open(t.userDirs[0] + "/a.open");
        } else if (std::string(e.how) == "preempted" || std::string(e.how) == "vacated") {
            // Suspended or vacated by an administrator (root is one in the test cluster).
            const char* method = std::string(e.how) == "preempted" ? kind.preempt : "vc";
            RunResult r = t.c->run(wqe2e::kFirst, {command_program("wqpreempt"), "-m", method, ending}, Ms(60000));
            ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
        } else {
            RunResult r = t.command(0, {"wqcancel", ending});
            ASSERT_TRUE(r.status.ok()) << r.describe();
        }
        // The amount comes back and the next step takes it.
        const std::string& next = steps[static_cast<size_t>(e.next)];
        ASSERT_TRUE(t.c->waitFor([&] { return times_run(t, next) >= e.runs; }, Ms(60000), "the next step runs",
                                 t.masters[wqe2e::kFirst]));
        ASSERT_TRUE(wait_available(kTotal - kAsked, "node2 shows the next step's memory used"));
        if (std::string(e.how) == "preempted" && std::string(kind.preempt) == "su") {
            // Its amount is the next step's now: the suspended step is not
            // resumed, and the command says so.
            RunResult r = t.c->run(wqe2e::kFirst, {command_program("wqpreempt"), "-r", ending}, Ms(60000));
            EXPECT_TRUE(r.status.exited && r.status.code != 0) << r.describe();
            EXPECT_NE(r.out.find("could be resumed"), std::string::npos) << r.describe();
        }
    }
    { std::ofstream open(t.userDirs[0] + "/d.open"); }
    // The suspended step is not resumed here: cancelled, it ends.
    if (std::string(kind.preempt) == "su") {
        RunResult cancel = t.command(0, {"wqcancel", steps[1]});
        ASSERT_TRUE(cancel.status.ok()) << cancel.describe();
    }
    ASSERT_TRUE(wait_available(kTotal, "node2 shows its ConsumableMemory free again"));
    std::vector<std::string> jobs;
    for (const std::string& s : steps) jobs.push_back(s.substr(0, s.rfind('.')));
    ASSERT_TRUE(t.waitForHistory(jobs, Ms(120000)));
}

INSTANTIATE_TEST_SUITE_P(Kinds, Resources,
                         ::testing::Values(Kind{"MachineMemory",
                                                {{"NEGOTIATOR_INTERVAL", "2"},
                                                 {"SCHEDULE_BY_RESOURCES", "ConsumableMemory"}},
                                                {{"node2", {{"resources", "ConsumableMemory(300 mb)"}}}},
                                                "ConsumableMemory(200 mb)",
                                                true,
                                                "",
                                                "su"},
                                           Kind{"FloatingLicence",
                                                {{"NEGOTIATOR_INTERVAL", "2"},
                                                 {"SCHEDULE_BY_RESOURCES", "Licenses"},
                                                 {"FLOATING_RESOURCES", "Licenses(3)"}},
                                                {},
                                                "Licenses(2)",
                                                false,
                                                "",
                                                "su"},
                                           Kind{"MachineMemoryUnderBackfill",
                                                {{"NEGOTIATOR_INTERVAL", "2"},
                                                 {"SCHEDULER_TYPE", "BACKFILL"},
                                                 {"SCHEDULE_BY_RESOURCES", "ConsumableMemory"}},
                                                {{"node2", {{"resources", "ConsumableMemory(300 mb)"}}}},
                                                "ConsumableMemory(200 mb)",
                                                true,
                                                "# @ wall_clock_limit = 00:10:00\n",
                                                "rm"}),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(i.param.name); });

}  // namespace
