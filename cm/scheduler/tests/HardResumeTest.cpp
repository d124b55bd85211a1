// The backfill scheduler's resume of a suspended (Preempted) step, in one
// process on the settable clock: the step keeps its machines and what its
// suspension did not give back, so only what it gave back is tested again.
#include <gtest/gtest.h>

#include "HardFixture.h"
#include "LogCapture.h"

namespace {

class HardResume : public HardFixture {
protected:
    HardResume() : HardFixture("hr") {}

    // Every machine with 1,000 of ConsumableMemory that a suspension keeps.
    void SetUp() override {
        HardFixture::SetUp();
        for (cmMachine* m : machines_) {
            auto* r = new WqResource("ConsumableMemory", 1000);
            r->setPreemptable(false);
            m->resources().insert(r);
        }
    }
    static WqResource* memory(cmMachine* m) {
        for (int i = 0; i < m->resources().size(); ++i)
            if (m->resources()[i] && m->resources()[i]->name() == String("ConsumableMemory")) return m->resources()[i];
        return nullptr;
    }
    // The step's report that it was suspended, as the central manager
    // takes it: what a suspension gives back is given back, and the step
    // waits Preempted in the system-preempted queue.
    void suspended(cmStep* s) {
        d_.update_queues.p();
        d_.dequeue_step(s);
        s->preempt_used_resources();
        s->change_state(Step::PREEMPTED);
        d_.enqueue_step_system_preempted(s);
        d_.update_queues.v();
    }
};

TEST_F(HardResume, ASuspendedStepHoldingMostOfTheMemoryResumesOnItsOwnMachine) {
    cmStep* s = step(1, 600, 100);
    s->nodes()[0]->tasks()[0]->addResourceReq("ConsumableMemory", 600);
    cycle();
    ASSERT_TRUE(started(s));
    ASSERT_GT(s->run_mach_count, 0);
    cmMachine* on = s->run_mach()[0];
    ASSERT_NE(on, nullptr);
    WqResource* r = memory(on);
    ASSERT_NE(r, nullptr);
    // Its 600 stay held through the suspension: 400 are free.
    if (r->used() < 600) {
        ASSERT_EQ(r->consume(600 - r->used(), s->id()), 1);
    }
    suspended(s);
    ASSERT_EQ(r->available(), 400);
    clock_.advance_ms(1000);
    {
        LogCapture log(D_NEGOTIATE);
        cycle();
        EXPECT_EQ(log.count("BF PR: test_schedule_with_requirements(" + std::string(s->id().c_str()) +
                            ") - There is solution."),
                  1);
    }
    EXPECT_EQ(s->state(), Step::RESUME_PENDING) << s->stateName();
    EXPECT_EQ(s->run_mach()[0], on);
}

// What the suspension gave back is tested again: a preemptable resource
// that another step took in the meantime keeps the step suspended.
TEST_F(HardResume, ASuspendedStepWaitsWhileWhatItGaveBackIsInUse) {
    cmStep* s = step(1, 600, 100);
    s->nodes()[0]->tasks()[0]->addResourceReq("ConsumableMemory", 600);
    cycle();
    ASSERT_TRUE(started(s));
    cmMachine* on = s->run_mach()[0];
    WqResource* r = memory(on);
    ASSERT_NE(r, nullptr);
    r->setPreemptable(true);
    if (r->used() < 600) {
        ASSERT_EQ(r->consume(600 - r->used(), s->id()), 1);
    }
    // Given back by the suspension, then taken by another step.
    suspended(s);
    ASSERT_EQ(r->used(), 0);
    ASSERT_EQ(r->consume(500, "other.1.0"), 1);
    clock_.advance_ms(1000);
    {
        LogCapture log(D_NEGOTIATE);
        cycle();
        EXPECT_GE(log.count("BF PR: test_schedule_with_requirements() - mach->wqres overbooked"), 1);
    }
    EXPECT_EQ(s->state(), Step::PREEMPTED) << s->stateName();
    r->releaseStep("other.1.0");
}

}  // namespace
