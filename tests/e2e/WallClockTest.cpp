// The wall-clock limit of a parallel step over three machines: only the
// start daemon of the step's primary node times it (and tells the central
// manager, which times it too); the central manager's order reaches the
// primary node alone, whose starter ends the step once, and the step
// leaves the system once.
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

int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST(WallClock, AThreeMachineParallelStepIsEndedOnceFromItsPrimaryNode) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(t.start({{"NEGOTIATOR_INTERVAL", "2"}, {"POLLING_FREQUENCY", "1"}}));
    if (::testing::Test::IsSkipped()) return;
    const std::string dir = t.userDirs[0];
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "long.sh", "#!/bin/sh\nsleep 300\n", 0755));
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(
        0, "wide.cmd",
        "# @ job_name = wide\n# @ job_type = parallel\n# @ node = 3\n# @ executable = " + dir +
            "/long.sh\n# @ wall_clock_limit = 8\n# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n"));
    RunResult r = t.submit(0, "wide.cmd");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    const std::string job = submitted_job(r.out + r.err);
    ASSERT_FALSE(job.empty()) << r.describe();
    const std::string step = job + ".0";
    ASSERT_TRUE(t.waitForHistory({job}, Ms(120000)));

    // The limit was carried out on one machine, the primary node: only its
    // starter ended the step; no other machine's start daemon timed it or
    // was ordered to end it.
    std::string primary;
    int starters = 0;
    for (const char* m : wqe2e::kMachines) {
        const std::string starter = read_file(t.c->logPath(m, Daemon::Starter));
        // The soft limit equals the hard one: whichever order comes first
        // ends the step, the other finds it ended.
        if (count(starter, step + " Waveq_starter: Hard wall_clock limit exceeded.") +
                count(starter, step + " Waveq_starter: Soft wall_clock limit exceeded.") >
            0) {
            primary = m;
            ++starters;
        }
        EXPECT_LE(count(starter, "Terminating step with active process count"), 1) << m;
    }
    EXPECT_EQ(starters, 1);
    ASSERT_FALSE(primary.empty());
    for (const char* m : wqe2e::kMachines) {
        if (primary == m) continue;
        const std::string log = read_file(t.log(m, Daemon::Startd));
        EXPECT_EQ(count(log, "WALL_CLOCK_LIMIT_HARD exceeded for step " + step), 0) << m;
        EXPECT_EQ(count(log, "received StepLimit transaction of type"), 0) << m;
    }
    const std::string mine = read_file(t.log(primary, Daemon::Startd));
    EXPECT_LE(count(mine, "WALL_CLOCK_LIMIT_HARD exceeded for step " + step), 1);
    // The step ended once.
    int records = 0;
    for (const HistoryJob& j : read_history(t.history()))
        for (const HistoryStep& s : j.steps)
            if (s.id == step) ++records;
    EXPECT_EQ(records, 1);
}

}  // namespace
