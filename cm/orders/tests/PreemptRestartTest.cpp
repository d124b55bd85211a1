// The external scheduler's restart of a preempted step where it was: the
// step takes back the initiators its preemption set aside and is charged
// on its machine again, once, so that its end leaves the machine as before
// it ran; a step that is not the system's to restart is left as it is;
// a restart an adapter can no longer serve is undone.
#include <gtest/gtest.h>

#include <vector>

#include "CmTestModel.h"
#include "Node2Steps.h"
#include "orders/ExternalStart.h"
#include "queues/StepQueues.h"
#include "records/Adapter.h"
#include "records/Node.h"
#include "records/Task.h"

namespace {

class QueueModel : public cmQueues {
public:
    void send_not_run(cmStep*, const String&) override {}
    void manage_wallclockqueue(cmStep*) override {}
};

class Restart : public Node2Steps<QueueModel> {
protected:
    void SetUp() override {
        Node2Steps::SetUp();
        VirtualWindow::last_interfering = -1;
    }
    // What a restart and an end move on node2.
    struct Counts {
        int tasks, steps, exclusive, run, preempted;
        bool operator==(const Counts&) const = default;
    };
    Counts counts(cmStep* s) {
        RunClassRec* r = node2_->get_runclass(s->class_rec);
        return {node2_->tasks_running.getReal(), node2_->steps_running.getReal(), node2_->exclusive_use.getReal(),
                r ? r->count.getReal() : -1, node2_->preempted_initiators};
    }
    // A step of three tasks running on node2, then preempted by `by` (the
    // system's when not empty, else the user's) and reported so.
    cmStep* preempted(int jobnum, const char* by) {
        cmStep* s = node2_step(jobnum, 3, Step::RUNNING, [](cmStep* st, Task*) { st->sharing = Step::NOT_SHARED; });
        file(s);
        s->preemptingStepId = by;
        end(s, kPreempted);
        requeue(s, Step::PREEMPTED);
        return s;
    }
    static bool on(StepQueue& q, cmStep* s) { return q.contains(s); }
};

TEST_F(Restart, APreemptedStepIsChargedAgainWhereItWasAndItsEndLeavesTheMachineAsBefore) {
    const Counts before{node2_->tasks_running.getReal(), node2_->steps_running.getReal(),
                        node2_->exclusive_use.getReal(), 0, node2_->preempted_initiators};
    cmStep* s = preempted(900, "node1.77.0");
    Counts now = counts(s);
    EXPECT_EQ(now.tasks, before.tasks);
    EXPECT_EQ(now.preempted, before.preempted + 3);
    ASSERT_TRUE(on(q_.systempreemptedpath, s));

    ASSERT_EQ(StartCommand::reassign_step(s), ext_start::OK);
    EXPECT_EQ(s->state(), Step::RESUME_PENDING);
    EXPECT_TRUE(s->preemptingStepId.empty());
    EXPECT_FALSE(on(q_.systempreemptedpath, s));
    now = counts(s);
    EXPECT_EQ(now.tasks, before.tasks + 3);
    EXPECT_EQ(now.steps, before.steps + 1);
    EXPECT_EQ(now.exclusive, 1);
    EXPECT_EQ(now.run, 3);
    EXPECT_EQ(now.preempted, before.preempted);
    EXPECT_TRUE(node2_->resident_steps.contains(s));

    // Reported resumed, then ended: charged once, given back once.
    requeue(s, Step::RUNNING);
    EXPECT_EQ(counts(s).tasks, before.tasks + 3);
    requeue(s, Step::COMPLETED);
    now = counts(s);
    EXPECT_EQ(now.tasks, before.tasks);
    EXPECT_EQ(now.steps, before.steps);
    EXPECT_EQ(now.exclusive, 0);
    EXPECT_EQ(now.run, 0);
    EXPECT_EQ(now.preempted, before.preempted);
}

TEST_F(Restart, AStepTheUserPreemptedIsNotRestartedAndKeepsItsInitiatorsSetAside) {
    cmStep* s = preempted(901, "");
    ASSERT_TRUE(on(q_.userpreemptedpath, s));
    const Counts was = counts(s);
    EXPECT_EQ(StartCommand::reassign_step(s), ext_start::NO_STEP);
    EXPECT_EQ(s->state(), Step::PREEMPTED);
    EXPECT_TRUE(on(q_.userpreemptedpath, s));
    EXPECT_EQ(counts(s), was);
    requeue(s, Step::REMOVED);
}

TEST_F(Restart, ARestartAnAdapterCanNoLongerServeIsUndone) {
    cmStep* s = preempted(902, "node1.78.0");
    // The step held a window of an adapter the machine no longer has.
    NodeMachineUsage* usage = s->nodes()[0]->usageOf(node2_);
    ASSERT_NE(usage, nullptr);
    auto* held = new WqAdapterUsage;
    held->adapter_name = "gone0";
    usage->adapters().insert(held);
    const Counts was = counts(s);
    EXPECT_EQ(StartCommand::reassign_step(s), ext_start::NOT_MET);
    EXPECT_EQ(s->state(), Step::PREEMPTED);
    EXPECT_EQ(s->preemptingStepId, "node1.78.0");
    EXPECT_TRUE(on(q_.systempreemptedpath, s));
    EXPECT_EQ(counts(s), was);
    requeue(s, Step::REMOVED);
}

}  // namespace
