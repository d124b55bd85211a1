// A step's own directory in the execute directory (where its starter
// stages the executable): removed on the schedule daemon's remove-files
// order once the step has ended here and its starter is gone, kept for a
// step that still runs, and never a way out of the execute directory.
// The real Waveq_startd with the test starter (StepFixture.h), and the
// removal itself against a starter that is still finishing.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "StepFixture.h"
#include "starters/ExecuteDir.h"

namespace {

using namespace startd_test;

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A step directory as a starter leaves it: the staged executable, a
// subdirectory, and links that lead out of it (to a file and to a
// directory), which must be removed as links only.
void make_step_dir(const std::string& dir, const std::string& outside) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
    std::ofstream(dir + "/a.out") << "#!/bin/sh\n";
    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir + "/sub/deeper").c_str(), 0700), 0);
    std::ofstream(dir + "/sub/deeper/out.txt") << "output\n";
    ASSERT_EQ(::symlink((outside + "/keep.txt").c_str(), (dir + "/filelink").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "/sub/dirlink").c_str()), 0);
}

void make_outside(const std::string& outside) {
    ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0) << outside;
    std::ofstream(outside + "/keep.txt") << "not the step's\n";
}

TEST_F(StepFixture, AnEndedStepsDirectoryGoesOnTheRemoveFilesOrderARunningStepKeepsItsOwn) {
    start("run");
    const std::string exec = c->dirs(kNode).execute;
    const std::string outside = c->dirs(kNode).comm + "/outside";
    make_outside(outside);
    make_step_dir(exec + "/node2.5.0", outside);
    make_step_dir(exec + "/node2.6.0", outside);
    order(5);
    order(6);
    EXPECT_TRUE(starterSays("got step node2.5.0"));
    EXPECT_TRUE(starterSays("got step node2.6.0"));
    // Step 5 is killed and ends here; step 6 runs on.
    RunResult r = stepOrder(53, "node2.5.0", "1");
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(starterSays("status 13 answered 1"));
    EXPECT_TRUE(log->waitFor("Step node2.5.0 leaves the starter table.", Ms(20000), d));
    EXPECT_TRUE(c->waitFor([&] { return exists(exec + "/terminated/job_status.node2.5.0"); }, Ms(20000),
                           "the status file in the terminated directory", d));
    // Its end alone leaves the directory to the schedule daemon's order.
    EXPECT_TRUE(exists(exec + "/node2.5.0/a.out"));

    EXPECT_TRUE(stepOrder(17, "node2.6.0", "").status.ok());
    EXPECT_TRUE(log->waitFor("REMOVE_FILES: Step node2.6.0 is active here; its directory stays.", Ms(20000), d));
    EXPECT_TRUE(stepOrder(17, "node2.5.0", "").status.ok());
    // The removal may wait for the starter's end on a thread of its own.
    EXPECT_TRUE(log->waitForAll(
        {"Cleanup_dir: Job node2.5.0 Removing directory.", "REMOVE_FILES: The files of step node2.5.0 are removed."},
        Ms(20000), d));
    EXPECT_TRUE(c->waitFor([&] { return !exists(exec + "/node2.5.0"); }, Ms(20000), "node2.5.0 removed", d));
    EXPECT_FALSE(exists(exec + "/terminated/job_status.node2.5.0"));
    // What the links led to is untouched; the running step keeps all.
    EXPECT_EQ(file_text(outside + "/keep.txt"), "not the step's\n");
    EXPECT_TRUE(exists(exec + "/node2.6.0/a.out"));
    EXPECT_TRUE(exists(exec + "/node2.6.0/sub/deeper/out.txt"));
    EXPECT_TRUE(exists(exec + "/node2.6.0/filelink"));
    EXPECT_TRUE(exists(exec + "/terminated"));
}

TEST_F(StepFixture, TheRemoveFilesOrderNeverLeavesTheExecuteDirectory) {
    start("run");
    const std::string exec = c->dirs(kNode).execute;
    const std::string outside = c->dirs(kNode).comm + "/outside";
    make_outside(outside);
    // A step's name in the execute directory that is a link elsewhere:
    // only the link goes.
    ASSERT_EQ(::symlink(outside.c_str(), (exec + "/node2.7.0").c_str()), 0);
    EXPECT_TRUE(stepOrder(17, "node2.7.0", "").status.ok());
    EXPECT_TRUE(log->waitFor("Cleanup_dir: Job node2.7.0 Removing directory.", Ms(20000), d));
    EXPECT_TRUE(c->waitFor([&] { return !exists(exec + "/node2.7.0"); }, Ms(20000), "the link removed", d));
    EXPECT_EQ(file_text(outside + "/keep.txt"), "not the step's\n");
    // An identifier that is not a step's is refused before any path is made.
    EXPECT_TRUE(stepOrder(17, "../comm", "").status.ok());
    EXPECT_TRUE(log->waitFor("The step identifier \"../comm\" of an order of code 17 is not valid", Ms(20000), d));
    EXPECT_TRUE(exists(outside + "/keep.txt"));
}

struct ExecuteDirRemoval : ::testing::Test {
    std::string exec;
    void SetUp() override {
        char tmpl[] = "/tmp/wq_exedir_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        exec = tmpl;
    }
    void TearDown() override {
        if (!exec.empty()) {
            startd::remove_step_directory(exec.c_str(), "node2.9.0");
            ::rmdir(exec.c_str());
        }
    }
};

TEST_F(ExecuteDirRemoval, AStarterStillFinishingKeepsItsDirectoryUntilItEnds) {
    const std::string dir = exec + "/node2.9.0";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    std::ofstream(dir + "/a.out") << "x\n";
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        // Plays a starter that has reported its end and still finishes.
        ::close(gate[1]);
        char b;
        ssize_t n = ::read(gate[0], &b, 1);
        ::_exit(n < 0 ? 1 : 0);
    }
    ::close(gate[0]);
    startd::remove_step_directory_after(exec.c_str(), "node2.9.0", starter);
    // A second order for the same step while it waits changes nothing.
    startd::remove_step_directory_after(exec.c_str(), "node2.9.0", 0);
    EXPECT_TRUE(exists(dir + "/a.out"));
    ::close(gate[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(starter, &status, 0), starter);
    // The waiting thread removes it as soon as it hears of the end.
    for (int i = 0; i < 2000 && exists(dir); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(exists(dir));
}

// More entries than one read of the directory returns, of every kind a
// starter or a task may leave: all go, links as links, and what they name
// outside stays.
TEST_F(ExecuteDirRemoval, EveryKindOfEntryGoesAndNothingALinkNames) {
    const std::string outside = exec + "-outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
    std::ofstream(outside + "/keep.txt") << "keep\n";
    const std::string dir = exec + "/node2.9.0";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    for (int i = 0; i < 400; ++i)
        std::ofstream(dir + "/output-file-with-a-long-name-" + std::to_string(i) + ".txt") << i << "\n";
    ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
    ASSERT_EQ(::symlink((outside + "/keep.txt").c_str(), (dir + "/filelink").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "/dirlink").c_str()), 0);
    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir + "/sub/deeper").c_str(), 0700), 0);
    for (int i = 0; i < 50; ++i) std::ofstream(dir + "/sub/deeper/f" + std::to_string(i)) << i;
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "/sub/deeper/escape").c_str()), 0);
    EXPECT_EQ(startd::remove_step_directory(exec.c_str(), "node2.9.0"), 1);
    EXPECT_FALSE(exists(dir));
    EXPECT_TRUE(exists(outside + "/keep.txt"));
    ::unlink((outside + "/keep.txt").c_str());
    ::rmdir(outside.c_str());
}

TEST_F(ExecuteDirRemoval, AnswersForWhatIsThere) {
    struct Case {
        const char* id;
        bool make;
        int rc;
    };
    for (const Case& k : {Case{"node2.9.0", true, 1}, Case{"node2.9.0", false, 0}, Case{"../etc", false, -1},
                          Case{"node2.9", false, -1}}) {
        if (k.make) {
            ASSERT_EQ(::mkdir((exec + "/" + k.id).c_str(), 0700), 0);
        }
        EXPECT_EQ(startd::remove_step_directory(exec.c_str(), k.id), k.rc) << k.id;
        EXPECT_FALSE(exists(exec + "/" + k.id)) << k.id;
    }
    EXPECT_TRUE(exists(exec));
}

}  // namespace
