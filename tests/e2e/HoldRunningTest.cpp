// What the owner's commands say about steps they cannot change at once: a
// hold of a running step is kept for when the step is next idle (the
// command says so), a hold that changes nothing is an error, and a job
// name with a $(...) that is not a macro of the job command file is
// refused at submission.
#include <gtest/gtest.h>

#include <string>

#include "E2eTools.h"
#include "Queried.h"
#include "ThreeMachines.h"
#include "records/Step.h"

namespace {

using namespace wqtest;
using wqe2e::ThreeMachines;

constexpr unsigned kUserHold = 0x10;

bool has(const RunResult& r, const std::string& text) {
    return (r.out + r.err).find(text) != std::string::npos;
}

TEST(HoldRunning, TheOwnersHoldOfARunningStepIsKeptForItsNextIdleAndAHoldThatChangesNothingFails) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "gate.sh", wqe2e::kGate, 0755));
    const std::string gate = t.userDirs[0] + "/go";
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "gated.cmd",
                                            "# @ job_name = gated\n# @ executable = gate.sh\n# @ arguments = " + gate +
                                                "\n# @ output = /dev/null\n# @ error = /dev/null\n"
                                                "# @ notification = never\n# @ queue\n"));
    RunResult r = t.submit(0, "gated.cmd");
    const std::string job = submitted_job(r.out + r.err);
    ASSERT_FALSE(job.empty()) << r.describe();
    const std::string step = job + ".0";
    ASSERT_TRUE(wait_for_step_state(*t.c, wqe2e::kFirst, QueryFrom::CentralManager, step, Step::RUNNING, Ms(60000),
                                    t.masters[wqe2e::kFirst]));

    // The hold is taken; the step runs on, and the command says so.
    RunResult hold = t.command(0, {"wqhold", step});
    EXPECT_TRUE(hold.status.exitedWith(0)) << hold.describe();
    EXPECT_TRUE(has(hold, "Hold command has been sent to the central manager.")) << hold.describe();
    EXPECT_TRUE(has(hold, "it goes on and is held when it is next idle.")) << hold.describe();
    EXPECT_TRUE(wait_for_step(
        *t.c, wqe2e::kFirst, QueryFrom::CentralManager, step,
        [](const QueriedStep& s) { return (s.flags & kUserHold) != 0 && s.state == Step::RUNNING; },
        "running with its user hold", Ms(30000), t.masters[wqe2e::kFirst]));

    // Held once already: a second hold changes nothing, and says so.
    RunResult again = t.command(0, {"wqhold", step});
    EXPECT_TRUE(again.status.exitedWith(1)) << again.describe();
    EXPECT_TRUE(has(again, "wqhold: No job step was changed")) << again.describe();
    EXPECT_FALSE(has(again, "has been sent")) << again.describe();

    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "go", ""));
    EXPECT_TRUE(t.waitForHistory({job}, Ms(60000)));
}

TEST(HoldRunning, AJobNameWithADollarParenthesisThatIsNoMacroIsRefused) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "named.cmd",
                                            "# @ job_name = $(nosuch)\n# @ executable = /bin/true\n"
                                            "# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n"));
    RunResult r = t.submit(0, "named.cmd");
    EXPECT_FALSE(r.status.ok()) << r.describe();
    EXPECT_TRUE(has(r, "$(nosuch) is not a macro of the job command file")) << r.describe();
    EXPECT_TRUE(submitted_job(r.out + r.err).empty()) << r.describe();
    // A macro of the file is replaced in the name.
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "mine.cmd",
                                            "# @ job_name = run_$(user)\n# @ executable = /bin/true\n"
                                            "# @ output = /dev/null\n# @ error = /dev/null\n"
                                            "# @ notification = never\n# @ queue\n"));
    r = t.submit(0, "mine.cmd");
    const std::string job = submitted_job(r.out + r.err);
    ASSERT_FALSE(job.empty()) << r.describe();
    ASSERT_TRUE(t.waitForHistory({job}, Ms(60000)));
    bool damaged = false;
    for (const HistoryJob& h : read_history(t.history(), &damaged))
        if (h.id == job) {
            EXPECT_EQ(h.name, "run_" + t.users[0]->name());
        }
}

}  // namespace
