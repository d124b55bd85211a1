// The backfill scheduler on four machines of one initiator each, every
// daemon real (a master on each machine): a running step of two machines
// with a wall-clock limit of 60 s; a step of all four machines that cannot
// start now becomes the top dog; a step of 20 s starts at once beside it
// (it ends before the top dog can start), a step of 600 s waits (it would
// delay the top dog). wqq -l says why each waits. The first step ends when
// the test lets it: the top dog starts in the cycle that its end asks
// for, and the 600 s step only once the top dog has run.
//
// The steps that are not made to wait run /bin/true: the limits give the
// plan its shape, the steps need not use them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "E2eTools.h"
#include "JobRoad.h"

namespace {

using namespace wqtest;

constexpr const char* kMachines[] = {"node1", "node2", "node3", "node4"};
constexpr const char* kFirst = "node1";

class Backfill : public ::testing::Test {
protected:
    void SetUp() override {
        if (!running_as_root()) GTEST_SKIP() << "the jobs' owner is a plain user: root is needed to make it";
        user_ = std::make_unique<TestUser>("wqbf");
        ASSERT_TRUE(user_->ok()) << user_->error();
        ClusterSpec spec;
        const Keywords debug = {{"SCHEDD_DEBUG", "D_SCHEDD D_FULLDEBUG"},
                                {"NEGOTIATOR_DEBUG", "D_NEGOTIATE D_FULLDEBUG"},
                                {"STARTD_DEBUG", "D_STARTD"}};
        const char* addresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
        for (int i = 0; i < 4; ++i) spec.machine(kMachines[i], addresses[i], i == 0 ? "true" : "", debug);
        for (MachineSpec& m : spec.machines) m.schedd = m.name == kFirst;
        spec.set("ACCT", "A_ON");
        spec.set("SCHEDULER_TYPE", "BACKFILL");
        spec.set("MAX_STARTERS", "1");
        // Only the cycles that arrivals and ends ask for run in the test's
        // time: the periodic one is a minute away.
        spec.set("NEGOTIATOR_INTERVAL", "60");
        c_ = std::make_unique<Cluster>(spec);
        ASSERT_TRUE(c_->ok()) << c_->error();
        know_machines(*c_);
        dir_ = c_->dir() + "/home/" + user_->name();
        std::string why;
        ASSERT_TRUE(make_user_dir(*user_, dir_, &why)) << why;
        WQ_START_MUNGE(*c_);
        ASSERT_TRUE(
            start_masters(*c_, std::vector<std::string>(std::begin(kMachines), std::end(kMachines)), &masters_, &why))
            << why;
        const std::string cm = c_->logPath(kFirst, Daemon::Negotiator);
        for (const char* m : kMachines)
            ASSERT_TRUE(
                c_->waitForLog(cm, std::string("Startd on machine ") + m + " is up", masters_[kFirst], Ms(60000)));
        ASSERT_TRUE(c_->waitForLog(cm, "Schedd on machine node1 is up", masters_[kFirst], Ms(60000)));
    }

    void writeFile(const std::string& name, const std::string& text, int mode = 0644) {
        ASSERT_EQ(wqe2e::write_owned(dir_ + "/" + name, text, mode, user_->uid(), user_->gid()), "");
    }

    // A step of `nodes` machines with a wall-clock limit of `limit`
    // seconds running `program`; its step identifier.
    std::string submit(const std::string& name, int nodes, int limit, const std::string& program) {
        std::string jcf = "# @ job_name = " + name + "\n";
        if (nodes > 1) jcf += "# @ job_type = parallel\n# @ node = " + std::to_string(nodes) + "\n";
        jcf += "# @ wall_clock_limit = " + std::to_string(limit) + "\n# @ executable = " + program +
               "\n# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n";
        writeFile(name + ".cmd", jcf);
        RunResult r = run_as(*c_, *user_, kFirst, {command_program("wqsubmit"), name + ".cmd"}, dir_);
        const std::string job = submitted_job(r.out + r.err);
        EXPECT_TRUE(r.status.ok() && !job.empty()) << r.describe();
        return job.empty() ? "" : job + ".0";
    }

    std::string listing(const std::string& step) {
        RunResult r = run_as(*c_, *user_, kFirst, {command_program("wqq"), "-l", step}, dir_);
        return r.out;
    }
    static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

    // The steps of the history file, in the order they were written.
    std::vector<std::string> historySteps() {
        std::vector<std::string> out;
        for (const HistoryJob& j : read_history(c_->dirs(kFirst).spool + "/history"))
            for (const HistoryStep& s : j.steps) out.push_back(s.id);
        return out;
    }
    ::testing::AssertionResult inHistory(const std::string& step, Ms timeout) {
        return c_->waitFor(
            [&] {
                const std::vector<std::string> h = historySteps();
                return std::find(h.begin(), h.end(), step) != h.end();
            },
            timeout, (step + "'s history record").c_str(), masters_[kFirst]);
    }

    std::unique_ptr<TestUser> user_;
    std::string dir_;
    std::unique_ptr<Cluster> c_;
    std::map<std::string, Process*> masters_;
};

TEST_F(Backfill, AShortStepBackfillsBesideTheTopDogALongOneWaitsAndTheTopDogStartsWhenTheFirstEnds) {
    const std::string gate = dir_ + "/gate";
    writeFile("first.sh", "#!/bin/sh\nwhile [ ! -f " + gate + " ]; do sleep 0.1; done\n", 0755);
    const std::string first = submit("first", 2, 60, dir_ + "/first.sh");
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(c_->waitFor([&] { return has(listing(first), "Status: Running"); }, Ms(60000), "the first step running",
                            masters_[kFirst]))
        << listing(first);

    const std::string top = submit("top", 4, 60, "/bin/true");
    const std::string shortStep = submit("short", 1, 20, "/bin/true");
    const std::string longStep = submit("long", 1, 600, "/bin/true");
    ASSERT_FALSE(top.empty() || shortStep.empty() || longStep.empty());

    // The short step runs and ends while the first still runs.
    ASSERT_TRUE(inHistory(shortStep, Ms(60000)));
    // The other two wait, each saying why.
    std::string topText, longText;
    ASSERT_TRUE(c_->waitFor(
        [&] {
            topText = listing(top);
            longText = listing(longStep);
            return has(topText, "Backfill: top dog") && has(longText, "would delay the top dog " + top);
        },
        Ms(30000), "the reasons to wait", masters_[kFirst]))
        << topText << "\n----\n"
        << longText;
    EXPECT_TRUE(has(topText, "Status: Idle")) << topText;
    EXPECT_TRUE(has(longText, "Status: Idle")) << longText;
    EXPECT_TRUE(has(listing(first), "Status: Running"));

    // The first step ends: the top dog starts in the cycle its end asks
    // for (the periodic cycle is a minute away), then the long step.
    std::ofstream(gate) << "x";
    ASSERT_TRUE(inHistory(top, Ms(40000))) << listing(top);
    ASSERT_TRUE(inHistory(longStep, Ms(60000))) << listing(longStep);
    const std::vector<std::string> h = historySteps();
    auto at = [&h](const std::string& s) { return std::find(h.begin(), h.end(), s) - h.begin(); };
    EXPECT_LT(at(shortStep), at(first));
    EXPECT_LT(at(first), at(top));
    EXPECT_LT(at(top), at(longStep)) << "the long step ran before the top dog";
}

}  // namespace
