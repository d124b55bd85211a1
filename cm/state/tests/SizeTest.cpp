// The central manager holds every step of the cluster (10,000 and more):
// what cmStep adds to the data model's Step stays small, and the rare
// containers cost nothing until used. Prints the figures it measures.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>

#include "CmTestModel.h"
#include "state/OnDemandVector.h"

namespace {

TEST(StepSize, WhatTheCentralManagerAddsStaysSmall) {
    const size_t added = sizeof(cmStep) - sizeof(Step);
    std::printf("sizeof(Step) = %zu, sizeof(cmStep) = %zu (+%zu), sizeof(cmStep::Extra) = %zu\n", sizeof(Step),
                sizeof(cmStep), added, sizeof(cmStep::Extra));
    EXPECT_LE(added, 400u);
    // What every queued step holds: the step adds 184 bytes to its record
    // and the job 16 to its own (each a malloc size class above its
    // record's today); a field more belongs in the Extra or is derived.
    EXPECT_LE(added, 184u);
    EXPECT_LE(sizeof(cmJob) - sizeof(Job), 16u);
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

// A step's machine slots: none without nodes, the one slot inside the
// record for one node, a block of their own for more; all empty at first
// and each one writable.
TEST(StepSize, MachineSlotsByNodeCount) {
    const struct {
        int nodes;
        int capacity;
    } cases[] = {{0, 0}, {1, 1}, {3, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nodes);
        Job* j = nullptr;
        cmStep* s = cm_test_step(j, "node1", 700 + c.nodes, 0, "sizer", "sizers", "small");
        for (int n = 0; n < c.nodes; ++n) {
            auto* node = new Node;
            auto* task = new Task;
            task->setNumTasks(1);
            node->addTask(task);
            s->addNode(node);
        }
        ASSERT_TRUE(s->initialize());
        EXPECT_EQ(s->run_mach_capacity(), c.capacity);
        ASSERT_EQ(s->run_mach() != nullptr, c.capacity > 0);
        auto* m = dynamic_cast<cmMachine*>(Machine::get_machine("node1"));
        ASSERT_NE(m, nullptr);
        for (int i = 0; i < c.capacity; ++i) EXPECT_EQ(s->run_mach()[i], nullptr);
        for (int i = 0; i < c.capacity; ++i) s->run_mach()[i] = m;
        for (int i = 0; i < c.capacity; ++i) EXPECT_EQ(s->run_mach()[i], m);
        if (c.capacity == 1) {
            // The one slot is inside the record.
            const char* slot = reinterpret_cast<const char*>(s->run_mach());
            EXPECT_GE(slot, reinterpret_cast<const char*>(s));
            EXPECT_LT(slot, reinterpret_cast<const char*>(s) + sizeof(cmStep));
        }
        for (int i = 0; i < c.capacity; ++i) s->run_mach()[i] = nullptr;
        cm_test_release(j);
    }
}

// The vector kept for the few steps that fill it: empty, it is one null
// pointer; it grows, shrinks, copies and empties as a std::vector does.
TEST(StepSize, OnDemandVectorBehavesAsAVector) {
    static_assert(sizeof(OnDemandVector<int>) == sizeof(void*));
    OnDemandVector<int> v;
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(v.size(), 0u);
    EXPECT_TRUE(v.begin() == v.end());
    int seen = 0;
    for (int x : v) seen += x;
    EXPECT_EQ(seen, 0);
    v.push_back(1);
    v.push_back(2);
    v.push_back(3);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v.back(), 3);
    v[1] = 20;
    OnDemandVector<int> copy = v;
    v.erase(v.begin());
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], 20);
    EXPECT_EQ(copy.size(), 3u);
    EXPECT_EQ(copy[1], 20);
    v.pop_back();
    v.pop_back();
    EXPECT_TRUE(v.empty());
    EXPECT_TRUE(v.begin() == v.end());
    copy.clear();
    EXPECT_TRUE(copy.empty());
    OnDemandVector<int> moved = std::move(copy);
    EXPECT_TRUE(moved.empty());
}

}  // namespace
