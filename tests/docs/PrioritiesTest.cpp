// How a user's priority acts, as the user guide says: the central manager
// starts waiting steps by their system priority, then in the order they
// were queued. Without SYSPRIO every step's system priority is 0, so wqprio
// changes no start order; with SYSPRIO = UserPrio a raised step goes first
// once the system priorities were recalculated. A priority above 100 is
// stored as 100. One slot (a class with maxjobs = 1) makes the order seen.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "JobRoad.h"
#include "Process.h"
#include "ThreeMachines.h"

namespace {

using namespace wqtest;
using wqe2e::ThreeMachines;

// The value of `label` ("Status", "User Priority") in wqq -l of one step.
std::string listed(ThreeMachines& t, const std::string& step, const std::string& label) {
    RunResult r = t.command(0, {"wqq", "-l", step});
    const std::string key = label + ": ";
    const size_t at = r.out.find(key);
    if (!r.status.ok() || at == std::string::npos) return {};
    const size_t from = at + key.size();
    return r.out.substr(from, r.out.find('\n', from) - from);
}

struct Case {
    const char* name;
    const char* sysprio;  // empty: not set
    bool raisedGoesFirst;
};

class Priorities : public ::testing::TestWithParam<Case> {};

TEST_P(Priorities, TheRaisedStepGoesFirstOnlyWhereSysprioUsesTheUserPriority) {
    const Case& k = GetParam();
    ThreeMachines t;
    Keywords config = {{"NEGOTIATOR_INTERVAL", "2"}, {"NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL", "2"}};
    if (*k.sysprio) config.push_back({"SYSPRIO", k.sysprio});
    ASSERT_NO_FATAL_FAILURE(t.start(config, {}, {{"one", "class", {{"maxjobs", "1"}}}}));
    if (::testing::Test::IsSkipped()) return;
    const std::string dir = t.userDirs[0];
    ASSERT_NO_FATAL_FAILURE(
        t.writeUserFile(0, "wait.sh", "#!/bin/sh\nwhile [ ! -f \"$1\" ]; do sleep 0.1; done\n", 0755));
    auto job = [&](const std::string& gate) {
        return "# @ class = one\n# @ executable = " + dir + "/wait.sh\n# @ arguments = " + dir + "/" + gate +
               "\n# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n";
    };
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "blocker.cmd", job("gate0")));
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "waiter.cmd", job("gate1")));
    std::vector<std::string> jobs;
    auto submit = [&](const char* file) {
        RunResult r = t.submit(0, file);
        EXPECT_TRUE(r.status.ok()) << r.describe();
        jobs.push_back(submitted_job(r.out + r.err));
        return jobs.back() + ".0";
    };
    const std::string blocker = submit("blocker.cmd");
    ASSERT_TRUE(t.c->waitFor([&] { return listed(t, blocker, "Status") == "Running"; }, Ms(60000),
                             "the blocker running", t.masters[wqe2e::kFirst]));
    const std::string first = submit("waiter.cmd");
    const std::string raised = submit("waiter.cmd");

    LogWatch cm(t.log(wqe2e::kFirst, Daemon::Negotiator), true);
    RunResult p = t.command(0, {"wqprio", "-p", "90", raised});
    ASSERT_TRUE(p.status.ok()) << p.describe();
    EXPECT_EQ(listed(t, raised, "User Priority"), "90");
    // A recalculation after the change.
    ASSERT_TRUE(cm.waitFor("Entering Rebalancing waiting jobs interval", Ms(30000), t.masters[wqe2e::kFirst]));
    if (k.raisedGoesFirst) {
        ASSERT_TRUE(cm.waitFor("Changed sysprio of step " + raised + " to 90", Ms(30000), t.masters[wqe2e::kFirst]));
    }

    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "gate0", ""));
    const std::string expected = k.raisedGoesFirst ? raised : first;
    const std::string other = k.raisedGoesFirst ? first : raised;
    ASSERT_TRUE(t.c->waitFor(
        [&] { return listed(t, first, "Status") == "Running" || listed(t, raised, "Status") == "Running"; }, Ms(60000),
        "a waiting step running", t.masters[wqe2e::kFirst]));
    EXPECT_EQ(listed(t, expected, "Status"), "Running");
    EXPECT_EQ(listed(t, other, "Status"), "Idle");

    // Above 100 is taken and stored as 100.
    p = t.command(0, {"wqprio", "-p", "150", other});
    EXPECT_TRUE(p.status.ok()) << p.describe();
    EXPECT_TRUE(t.c->waitFor([&] { return listed(t, other, "User Priority") == "100"; }, Ms(30000),
                             "the priority stored as 100", t.masters[wqe2e::kFirst]));

    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "gate1", ""));
    EXPECT_TRUE(t.waitForHistory(jobs, Ms(120000)));
}

INSTANTIATE_TEST_SUITE_P(Sysprio, Priorities,
                         ::testing::Values(Case{"Unset", "", false}, Case{"UserPrio", "UserPrio", true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
