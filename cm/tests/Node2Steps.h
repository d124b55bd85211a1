// What the tests of steps counted in on node2 share: the test's queues as
// the model, three virtual spaces, node2, and steps of one node on node2
// filed in the step index and with their schedule daemon, all taken out
// again at the end of the test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "CmTestModel.h"
#include "queues/StepQueues.h"
#include "records/Node.h"
#include "records/Task.h"

template <class Queues>
class Node2Steps : public ::testing::Test {
protected:
    void SetUp() override {
        cmModel::install(&q_);
        ResourceAmountTime::reset(3);
        node2_ = dynamic_cast<cmMachine*>(Machine::find_machine("node2"));
        ASSERT_NE(node2_, nullptr);
    }
    void TearDown() override {
        unfile();
        restore();
    }
    // The test's steps out of every index and off node2, their jobs given
    // back.
    void unfile() {
        for (cmStep* s : filed_) {
            if (s->schedd_machine) s->schedd_machine->schedd_steppath.dequeue(s);
            node2_->resident_steps.remove(s);
        }
        for (Job*& j : jobs_) cm_test_release(j);
        node2_->forget_run_classes();  // their classes go with this model
    }
    void restore() {
        ResourceAmountTime::reset(0);
        cmModel::install(&cm_test_model());
    }
    // A step of `tasks` tasks on node2 reported in `state`, shaped by
    // `shape` (the step and its task) before it is initialised.
    cmStep* node2_step(int jobnum, int tasks, int state, const std::function<void(cmStep*, Task*)>& shape) {
        jobs_.push_back(nullptr);
        cmStep* s = cm_test_step(jobs_.back(), "node1", jobnum, 0, "carol", "crew", "small", state);
        auto* node = new Node;
        auto* t = new Task;
        t->setNumTasks(tasks);
        node->addTask(t);
        node->addMachine(node2_);
        s->addNode(node);
        s->addMachine(node2_);
        shape(s, t);
        EXPECT_TRUE(s->initialize());
        const String id = s->id();
        q_.global_steppath.do_enqueue(s, &id);
        s->schedd_machine->schedd_steppath.do_enqueue(s, nullptr);
        filed_.push_back(s);
        return s;
    }
    void file(cmStep* s) {
        q_.add_to_user(s);
        q_.enqueue_step(s);
    }
    void requeue(cmStep* s, int state) {
        q_.dequeue_step(s);
        s->change_state(state);
        q_.enqueue_step(s);
    }

    // The four ways a step gives its machine up, each for a table row.
    enum End { kEnded, kCancelled, kPreempted, kVacated };
    struct EndCase {
        End end;
        const char* name;
    };
    static constexpr EndCase kEnds[] = {
        {kEnded, "ended"}, {kCancelled, "cancelled"}, {kPreempted, "preempted"}, {kVacated, "vacated"}};
    // Ends `s` that way, filed as its reports file it; `at_preemption` runs
    // between a preemption and its filing.
    void end(cmStep* s, End how, const std::function<void()>& at_preemption = {}) {
        switch (how) {
            case kEnded:
                requeue(s, Step::COMPLETED);
                break;
            case kCancelled:
                requeue(s, Step::REMOVED);
                break;
            case kPreempted:
                s->preempt_used_resources();
                if (at_preemption) at_preemption();
                requeue(s, Step::PREEMPT_PENDING);
                break;
            case kVacated:  // back to Idle, to be placed again
                requeue(s, Step::IDLE);
                break;
        }
    }

    Queues q_;
    cmMachine* node2_ = nullptr;
    std::vector<Job*> jobs_;
    std::vector<cmStep*> filed_;
};
