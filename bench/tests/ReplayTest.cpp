// The trace replay on a tiny trace: the format read as written, and every
// job started once under each scheduler, with figures that add up. A
// smoke run, not a timing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Replay.h"
#include "scheduler/Scheduler.h"

namespace {

TEST(Replay, TheFormatGivesEachJobItsProcessorsAndTimes) {
    std::istringstream in(
        "; MaxProcs: 16\n"
        "; a comment\n"
        "\n"
        "1 10 -1 300 4 -1 -1 8 600 -1 1 3 1 -1 1 -1 -1 -1\n"
        "2 5 -1 50 2 -1 -1 -1 -1 -1 1 4 1 -1 1 -1 -1 -1\n"
        "3 20 -1 -1 2 -1 -1 2 60 -1 0 4 1 -1 1 -1 -1 -1\n");
    replay::Trace t;
    std::string error;
    ASSERT_TRUE(replay::parse_swf(in, &t, &error)) << error;
    EXPECT_EQ(t.max_procs, 16);
    EXPECT_EQ(t.skipped, 1);  // no run time: it never ran
    ASSERT_EQ(t.jobs.size(), 2u);
    // By submit time; requested processors first, then the allocated ones;
    // the requested time, else the run time.
    EXPECT_EQ(t.jobs[0].number, 2);
    EXPECT_EQ(t.jobs[0].procs, 2);
    EXPECT_EQ(t.jobs[0].limit, 50);
    EXPECT_EQ(t.jobs[1].procs, 8);
    EXPECT_EQ(t.jobs[1].limit, 600);
    EXPECT_EQ(t.jobs[1].user, 3);

    std::istringstream bad("1 2 3\n");
    replay::Trace u;
    EXPECT_FALSE(replay::parse_swf(bad, &u, &error));
    EXPECT_NE(error.find("line 1"), std::string::npos);
}

// One replay per process (the daemon and its model are the process's):
// each scheduler in a death-test child of its own.
void replay_tiny(int kind) {
    std::ifstream in(std::string(REPLAY_TESTS_DIR) + "/replay_tiny.swf");
    replay::Trace t;
    std::string error;
    ASSERT_TRUE(replay::parse_swf(in, &t, &error)) << error;
    ASSERT_EQ(t.jobs.size(), 12u);
    replay::Figures f;
    ASSERT_TRUE(replay::run(t, kind, t.max_procs, &f, &error)) << error;
    EXPECT_EQ(f.jobs, 12);
    EXPECT_EQ(f.started, 12);
    EXPECT_GE(f.mean_wait_s, 0.0);
    EXPECT_GE(f.mean_bounded_slowdown, 1.0);
    EXPECT_GT(f.utilisation, 0.0);
    EXPECT_LE(f.utilisation, 1.0);
    EXPECT_GT(f.cycles, 0);
    EXPECT_GE(f.longest_cycle_s, 0.0);
}

// Ends as the daemons do, at once: the daemon's timer threads still run,
// and the exit handlers would free what they use.
void replay_in_child(int kind) {
    replay_tiny(kind);
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(Replay, EveryJobOfATinyTraceStartsOnceUnderEachScheduler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(replay_in_child(Scheduler::HOLD_AND_DEFER), ::testing::ExitedWithCode(0), "") << "HOLD_AND_DEFER";
    EXPECT_EXIT(replay_in_child(Scheduler::BACKFILL), ::testing::ExitedWithCode(0), "") << "BACKFILL";
}

}  // namespace
