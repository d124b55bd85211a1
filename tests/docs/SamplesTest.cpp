// The sample job command files of samples/ run as the README says, on a
// cluster of three machines on loopback with every daemon real: the demo's
// three steps under the default scheduler, the parallel job under the
// backfill scheduler with WQTASKSTART naming the launcher, and what the
// default scheduler makes of parallel steps (one task per node runs over
// several machines; two tasks per node end Not Run). The history file the
// demo's job leaves has the documented mode.
#include <sys/stat.h>

#include <cstdlib>
#include <set>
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

std::string sample(const std::string& name) {
    const char* src = std::getenv("WQ_TEST_SRCDIR");
    return read_file(std::string(src ? src : ".") + "/samples/" + name);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

std::string job_number(const std::string& job) {
    return job.substr(job.rfind('.') + 1);
}

// The job's record in the history file.
HistoryJob record_of(ThreeMachines& t, const std::string& job) {
    for (const HistoryJob& j : read_history(t.history()))
        if (j.id == job) return j;
    return {};
}

// Submits `file` from the first user's directory, `env` (NAME=value words)
// added to wqsubmit's environment, and waits until the job has its history
// record; the job's identifier, empty on failure.
std::string run_job(ThreeMachines& t, const std::string& file, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv;
    if (!env.empty()) {
        argv.push_back("/usr/bin/env");
        argv.insert(argv.end(), env.begin(), env.end());
    }
    argv.push_back(command_program("wqsubmit"));
    argv.push_back(file);
    RunResult r = run_as(*t.c, *t.users[0], wqe2e::kFirst, argv, t.userDirs[0]);
    EXPECT_TRUE(r.status.ok()) << r.describe();
    const std::string job = submitted_job(r.out + r.err);
    EXPECT_FALSE(job.empty()) << r.describe();
    if (job.empty()) return job;
    EXPECT_TRUE(t.waitForHistory({job}, Ms(180000)));
    return job;
}

// The machines named by the task lines of the parallel sample's output.
std::set<std::string> task_machines(const std::string& out, const std::string& user) {
    std::set<std::string> machines;
    for (const std::string& line : lines_with(out, " runs as " + user + " on ")) {
        const size_t at = line.rfind(" on ");
        machines.insert(line.substr(at + 4));
    }
    return machines;
}

TEST(Samples, TheDemoJobRunsItsThreeStepsAndLeavesAHistoryFileOfTheDocumentedMode) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(t.start({{"NEGOTIATOR_INTERVAL", "2"}}));
    if (::testing::Test::IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "demo.cmd", sample("demo.cmd")));
    const std::string job = run_job(t, "demo.cmd");
    ASSERT_FALSE(job.empty());
    const HistoryJob rec = record_of(t, job);
    ASSERT_EQ(rec.steps.size(), 3u);
    for (const HistoryStep& s : rec.steps) {
        EXPECT_EQ(s.stateName, "Completed") << s.id;
        EXPECT_EQ(s.exitStatus(), 0) << s.id;
    }
    const std::string n = job_number(job);
    const std::string dir = t.userDirs[0] + "/demo." + n;
    EXPECT_EQ(read_file(dir + ".0.out"), "hello from step 0 of job " + job + "\n");
    EXPECT_EQ(read_file(dir + ".2.out"), "goodbye from step 2 of job " + job + "\n");
    // HISTORY_PERMISSION is unset: the file is rw-rw----, whatever the
    // daemons' umask.
    struct stat st {};
    ASSERT_EQ(::stat(t.history().c_str(), &st), 0) << t.history();
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST(Samples, TheParallelJobRunsOnThreeMachinesUnderTheBackfillScheduler) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(t.start({{"NEGOTIATOR_INTERVAL", "2"}, {"SCHEDULER_TYPE", "BACKFILL"}}));
    if (::testing::Test::IsSkipped()) return;
    ASSERT_TRUE(t.c->linkProgram("wqtaskstart", command_program("wqtaskstart")));
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "parallel.cmd", sample("parallel.cmd")));
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "parallel-master.sh", sample("parallel-master.sh"), 0755));
    const std::string job = run_job(t, "parallel.cmd", {"WQTASKSTART=" + t.c->releaseDir() + "/bin/wqtaskstart"});
    ASSERT_FALSE(job.empty());
    const HistoryJob rec = record_of(t, job);
    ASSERT_EQ(rec.steps.size(), 1u);
    EXPECT_EQ(rec.steps[0].stateName, "Completed");
    const std::string out = read_file(t.userDirs[0] + "/parallel." + job_number(job) + ".out");
    EXPECT_EQ(lines_with(out, " runs as " + t.users[0]->name() + " on ").size(), 6u) << out;
    EXPECT_EQ(task_machines(out, t.users[0]->name()).size(), 3u) << out;
    EXPECT_EQ(lines_with(out, "master of step " + job + ".0: 6 tasks ended").size(), 1u) << out;
}

// The default scheduler places a step of several nodes with one task on
// each over as many machines, and refuses one of two tasks per node when
// it arrives: the parallel sample as it is ends Not Run with the reason.
TEST(Samples, TheDefaultSchedulerRunsOneTaskPerNodeOverSeveralMachinesAndRefusesTwo) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(t.start({{"NEGOTIATOR_INTERVAL", "2"}}));
    if (::testing::Test::IsSkipped()) return;
    ASSERT_TRUE(t.c->linkProgram("wqtaskstart", command_program("wqtaskstart")));
    const std::string text = sample("parallel.cmd");
    const std::string twoNodes = replaced(replaced(text, "node           = 3", "node           = 2"),
                                          "tasks_per_node = 2", "tasks_per_node = 1");
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "two.cmd", twoNodes));
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "parallel.cmd", text));
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "parallel-master.sh", sample("parallel-master.sh"), 0755));
    const std::vector<std::string> env = {"WQTASKSTART=" + t.c->releaseDir() + "/bin/wqtaskstart"};

    const std::string runs = run_job(t, "two.cmd", env);
    ASSERT_FALSE(runs.empty());
    HistoryJob rec = record_of(t, runs);
    ASSERT_EQ(rec.steps.size(), 1u);
    EXPECT_EQ(rec.steps[0].stateName, "Completed");
    const std::string out = read_file(t.userDirs[0] + "/parallel." + job_number(runs) + ".out");
    EXPECT_EQ(task_machines(out, t.users[0]->name()).size(), 2u) << out;
    EXPECT_EQ(lines_with(out, "master of step " + runs + ".0: 2 tasks ended").size(), 1u) << out;

    const std::string refused = run_job(t, "parallel.cmd", env);
    ASSERT_FALSE(refused.empty());
    rec = record_of(t, refused);
    ASSERT_EQ(rec.steps.size(), 1u);
    EXPECT_EQ(rec.steps[0].stateName, "Not Run");
    EXPECT_FALSE(lines_with(read_file(t.log(wqe2e::kFirst, Daemon::Negotiator)),
                            "Step " + refused +
                                ".0 cannot be scheduled because of the following reasons: The default scheduler "
                                "does not support multiple tasks per node.")
                     .empty());
}

}  // namespace
