// The central manager holds every step of the cluster (10,000 and more):
// what cmStep adds to the data model's Step stays small, and the rare
// containers cost nothing until used. Prints the figures it measures.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>

#include "CmTestModel.h"

namespace {

TEST(StepSize, WhatTheCentralManagerAddsStaysSmall) {
    const size_t added = sizeof(cmStep) - sizeof(Step);
    std::printf("sizeof(Step) = %zu, sizeof(cmStep) = %zu (+%zu), sizeof(cmStep::Extra) = %zu\n", sizeof(Step),
                sizeof(cmStep), added, sizeof(cmStep::Extra));
    EXPECT_LE(added, 400u);
    cmStep s;
    EXPECT_EQ(s.extra_if_any(), nullptr);
}

// Heap of initialised idle one-node steps, each in its own job (the shape
// of a JobNew of one-step jobs). Figures only under a plain allocator.
TEST(StepSize, HeapPerIdleStep) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator makes the figure meaningless";
#else
    constexpr int kSteps = 2000;
    // One step first, so the records every step shares exist already.
    Job* warm = nullptr;
    ASSERT_TRUE(cm_test_step(warm, "node1", 1, 0, "sizer", "sizers", "small")->initialize());
    // The same jobs made twice: as decoded (the data model's part) and
    // initialised (what the central manager adds).
    double figures[2] = {0, 0};
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<Job*> jobs(kSteps, nullptr);
        const size_t before = mallinfo2().uordblks;
        for (int i = 0; i < kSteps; ++i) {
            cmStep* s = cm_test_step(jobs[static_cast<size_t>(i)], "node1", 10000 + i, 0, "sizer", "sizers", "small");
            auto* node = new Node;
            auto* task = new Task;
            task->setNumTasks(1);
            node->addTask(task);
            s->addNode(node);
            (void)s->id();
            (void)jobs[static_cast<size_t>(i)]->id();
            if (pass == 1) {
                ASSERT_TRUE(s->initialize());
            }
        }
        figures[pass] = static_cast<double>(mallinfo2().uordblks - before) / kSteps;
        for (Job*& j : jobs) cm_test_release(j);
    }
    std::printf("heap per idle one-step job: %.0f bytes as decoded, %.0f initialised (the central manager adds %.0f)\n",
                figures[0], figures[1], figures[1] - figures[0]);
    EXPECT_LT(figures[1] - figures[0], 512.0);
    cm_test_release(warm);
#endif
}

}  // namespace
