// The purge program's model: a step completes once, when its last machine
// lets it go; a job leaves the indexes with its last step; duplicates are
// filed once; running-step lists give the target's steps; the summary's
// heading and node lines.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "PurgeModel.h"

namespace {

using namespace purge;

std::shared_ptr<PurgeStep> step(const std::string& id, std::vector<std::string> machines) {
    auto s = std::make_shared<PurgeStep>();
    s->id = id;
    s->jobId = id.substr(0, id.rfind('.'));
    for (const std::string& m : machines) {
        StepMachine sm;
        sm.name = m;
        s->machines.push_back(sm);
    }
    return s;
}

TEST(PurgeStep, CompletesOnceWhenItsLastMachineLetsGo) {
    auto s = step("node2.7.0", {"node1", "node3"});
    EXPECT_FALSE(s->letGo("node1"));
    EXPECT_FALSE(s->letGo("node1"));
    EXPECT_TRUE(s->letGo("node3"));
    // A report and a forcing thread that both let the last machine go.
    EXPECT_FALSE(s->letGo("node3"));
    EXPECT_FALSE(s->completeIfDone());
    // A step that never ran completes at once.
    auto idle = step("node2.8.0", {});
    EXPECT_TRUE(idle->completeIfDone());
    EXPECT_FALSE(idle->completeIfDone());
}

TEST(PurgeStep, ConcurrentLettersGoCompleteItOnce) {
    auto s = step("node2.9.0", {"a", "b", "c", "d"});
    std::atomic<int> completions{0};
    std::vector<std::thread> threads;
    for (const char* m : {"a", "b", "c", "d", "a", "d"})
        threads.emplace_back([&, m] {
            std::lock_guard<std::mutex> g(s->lock);
            if (s->letGo(m)) ++completions;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(completions.load(), 1);
}

TEST(PurgeIndex, DuplicatesAreFiledOnceAndAJobLeavesWithItsLastStep) {
    PurgeIndex index;
    auto a = step("node2.7.0", {"node1"});
    auto b = step("node2.7.1", {"node3"});
    EXPECT_TRUE(index.insertStep(a));
    EXPECT_TRUE(index.insertStep(b));
    EXPECT_FALSE(index.insertStep(step("node2.7.0", {"node3"})));
    EXPECT_TRUE(index.insertStep(step("node2.8.0", {})));
    EXPECT_EQ(index.jobCount(), 2u);
    EXPECT_EQ(index.findStep("node2.7.0"), a);
    index.stepRemoved(*a);
    EXPECT_NE(index.findStep("node2.7.1"), nullptr);
    EXPECT_EQ(index.jobCount(), 2u);
    index.stepRemoved(*b);
    EXPECT_EQ(index.findStep("node2.7.0"), nullptr);
    EXPECT_EQ(index.findStep("node2.7.1"), nullptr);
    EXPECT_EQ(index.jobCount(), 1u);
    EXPECT_EQ(index.steps().size(), 1u);
}

TEST(PurgeTargets, RunningStepListsGiveTheTargetsSteps) {
    struct Case {
        std::vector<std::string> running;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {{"node2.7.0", "node2.7.1", "node1.3.0"}, {"7.0", "7.1"}},
        {{"node20.1.0", "node2.x.0", "node2.7", "node2.", "node2.12.3"}, {"12.3"}},
        {{}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(target_step_ids("node2", c.running), c.ids);
    int j = 0, s = 0;
    EXPECT_TRUE(split_job_step("7.1", j, s));
    EXPECT_EQ(j, 7);
    EXPECT_EQ(s, 1);
    EXPECT_FALSE(split_job_step("7", j, s));
    EXPECT_FALSE(split_job_step("-7.1", j, s));
}

TEST(PurgeSummary, HeadingNodesAndUnconfirmedMachines) {
    auto one = step("node2.7.0", {"node1", "node3"});
    one->machines[1].unconfirmed = true;
    EXPECT_EQ(summary_text("node2", {one}),
              "\nThe following job step, which was scheduled from node2, was purged:\n"
              "\tnode2.7.0 was running on the following nodes:\n"
              "\t\tnode1\n"
              "\t\tnode3 - PURGE NOT CONFIRMED\n");
    EXPECT_EQ(summary_text("node2", {one, step("node2.8.0", {})}),
              "\nThe following 2 job steps, which were scheduled from node2, were purged:\n"
              "\tnode2.7.0 was running on the following nodes:\n"
              "\t\tnode1\n"
              "\t\tnode3 - PURGE NOT CONFIRMED\n"
              "\tnode2.8.0\n");
    EXPECT_EQ(format_duration("Real Time:", 90061), "               Real Time:   1 01:01:01\n");
    EXPECT_EQ(format_duration("Real Time:", -5), "               Real Time:   0 00:00:00\n");
}

TEST(PurgeGate, OpensAfterItsCountOfPosts) {
    Gate g(2);
    EXPECT_FALSE(g.wait(10));
    g.post();
    EXPECT_FALSE(g.wait(10));
    std::thread t([&] { g.post(); });
    EXPECT_TRUE(g.wait(5000));
    t.join();
    Gate none(0);
    EXPECT_TRUE(none.wait(0));
}

}  // namespace
