// Machine monitoring in process: a machine whose start daemon went silent
// is taken down and put on the down list; at the next pass the schedule
// daemon of each of its steps is told (one order per step, with every
// machine of the step that went down); a start daemon that reports again
// in between takes its machine off the list unreported; a machine whose
// last contact is exactly the interval old is not stale; VerifyJobs waits
// for the second pass after the initiators were found unaccounted.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "CmTestModel.h"
#include "LogCapture.h"
#include "core/cm.h"
#include "thread/Clock.h"

namespace {

constexpr uint64_t kLog = D_ALWAYS | D_FULLDEBUG;

class Monitor : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::install(&clock_);
        node1_ = machine("node1");
        node2_ = machine("node2");
        node3_ = machine("node3");
        ASSERT_TRUE(node1_ && node2_ && node3_);
        for (cmMachine* m : {node1_, node2_, node3_}) {
            m->state_flags = 0;
            m->last_contact = 0;
            m->down_count = 0;
        }
        node1_->set(MACH_SCHEDD_UP);
    }
    void TearDown() override {
        for (cmMachine* m : {node1_, node2_, node3_}) {
            for (cmStep* s : steps_) m->resident_steps.remove(s);
            m->state_flags = 0;
        }
        for (Job*& j : jobs_) cm_test_release(j);
        Clock::install(nullptr);
    }
    static cmMachine* machine(const char* n) { return dynamic_cast<cmMachine*>(Machine::find_machine(n)); }
    // A step of node1's schedule daemon resident on `on`.
    cmStep* step_on(std::initializer_list<cmMachine*> on) {
        jobs_.push_back(nullptr);
        cmStep* s = cm_test_step(jobs_.back(), "node1", 700 + static_cast<int>(jobs_.size()), 0, "carol", "crew",
                                 "small", Step::RUNNING);
        EXPECT_TRUE(s->initialize());
        for (cmMachine* m : on) m->resident_steps.insert(s);
        steps_.push_back(s);
        return s;
    }
    void startd_heard(cmMachine* m, int seconds_ago) {
        m->set(MACH_STARTD_UP);
        m->set(MACH_CONNECTED);
        m->last_contact = Clock::now() - seconds_ago;
    }
    bool on_down_list(cmMachine* m) {
        auto& l = daemon_.machine_down_list;
        return std::find(l.begin(), l.end(), m) != l.end();
    }

    // One for the program, never destroyed: the machine queues' sender
    // threads that the orders start read the clock until the process ends.
    static ManualClock& test_clock() {
        static ManualClock* c = new ManualClock(1'000'000'000, static_cast<int64_t>(time(nullptr)) * 1'000'000);
        return *c;
    }
    ManualClock& clock_ = test_clock();
    cm daemon_;
    cmMachine* node1_ = nullptr;
    cmMachine* node2_ = nullptr;
    cmMachine* node3_ = nullptr;
    std::vector<Job*> jobs_;
    std::vector<cmStep*> steps_;
};

TEST_F(Monitor, AStaleMachineGoesDownAndItsStepsAreReportedAtTheNextPass) {
    cmStep* both = step_on({node2_, node3_});
    cmStep* one = step_on({node2_});
    startd_heard(node2_, 11);
    startd_heard(node3_, 11);
    LogCapture log(kLog);
    daemon_.monitor_machines(10);
    EXPECT_EQ(log.count("cm_machine node2 added to machine-down-candidate list"), 1);
    EXPECT_EQ(log.count("cm_machine node2 down"), 1);
    EXPECT_EQ(log.count("cm_machine node3 down"), 1);
    EXPECT_FALSE(node2_->has(MACH_STARTD_UP));
    EXPECT_TRUE(on_down_list(node2_) && on_down_list(node3_));
    EXPECT_EQ(log.count("added to to_be_added_steps"), 0);  // not in the pass that takes them down

    log.clear();
    daemon_.monitor_machines(10);
    EXPECT_EQ(log.count("cm_machine node2 down count is now 1"), 1);
    EXPECT_EQ(log.count("cm_step " + std::string(both->id().c_str()) + " added to to_be_added_steps"), 2);
    EXPECT_EQ(log.count("cm_step " + std::string(one->id().c_str()) + " added to to_be_added_steps"), 1);
    // One order per step (queued, or dropped when the test's configuration
    // gives node1 no schedule daemon port), the step of two machines once.
    EXPECT_EQ(log.count("Queued command MachineMayBeDown for step ") +
                  log.count("No Schedd port on node1 for MachineDownCommand"),
              2);
    EXPECT_TRUE(both->extra().down_machines.empty());
    EXPECT_TRUE(node2_->has(MACH_VERIFY_REQUESTED));
    EXPECT_TRUE(daemon_.machine_down_list.empty());
}

TEST_F(Monitor, AMachineExactlyTheIntervalOldIsNotStaleAndOneThatReportsAgainLeavesTheList) {
    step_on({node2_});
    startd_heard(node2_, 10);
    LogCapture log(kLog);
    daemon_.monitor_machines(10);
    EXPECT_EQ(log.count("cm_machine node2 down"), 0);
    clock_.advance_ms(1000);
    daemon_.monitor_machines(10);
    EXPECT_EQ(log.count("cm_machine node2 down"), 1);
    ASSERT_TRUE(on_down_list(node2_));

    startd_heard(node2_, 0);  // its start daemon reports again
    log.clear();
    daemon_.monitor_machines(10);
    EXPECT_FALSE(on_down_list(node2_));
    EXPECT_EQ(log.count("added to to_be_added_steps"), 0);
}

TEST_F(Monitor, AMachineNeverHeardFromWithStepsIsReportedAtTheFollowingPass) {
    cmStep* s = step_on({node3_});
    LogCapture log(kLog);
    daemon_.monitor_machines(10);
    EXPECT_EQ(log.count("cm_machine node3 is never up, but jobs are running in that machine"), 1);
    EXPECT_EQ(log.count("cm_machine node3 added tomachine-down-candidate list because there is nostartd update"), 1);
    EXPECT_EQ(log.count("cm_machine node3 is to be added to machine_down_list, found 0"), 1);
    log.clear();
    daemon_.monitor_machines(10);
    EXPECT_EQ(log.count("cm_step " + std::string(s->id().c_str()) + " added to to_be_added_steps"), 1);
}

TEST_F(Monitor, VerifyJobsGoesOutAtTheSecondPassAfterTheInitiatorsWereUnaccounted) {
    node2_->set(MACH_INITIATORS_UNACCOUNTED);
    LogCapture log(kLog);
    daemon_.monitor_machines(10);
    EXPECT_EQ(log.count("Queueing VerifyJobsOutboundTransaction to Startd node2"), 0);
    EXPECT_TRUE(node2_->has(MACH_VERIFY_NEXT_PASS));
    daemon_.monitor_machines(10);
    EXPECT_EQ(log.count("Queueing VerifyJobsOutboundTransaction to Startd node2"), 1);
    EXPECT_FALSE(node2_->has(MACH_VERIFY_NEXT_PASS));
}

// The SYSPRIO pass requeues a waiting step whose value changed and leaves
// running steps and unchanged ones alone.
TEST_F(Monitor, RebalanceRequeuesAWaitingStepWhoseSysprioChanged) {
    jobs_.push_back(nullptr);
    cmStep* s = cm_test_step(jobs_.back(), "node1", 800, 0, "carol", "crew", "small");
    ASSERT_TRUE(s->initialize());
    const String id = s->id();
    daemon_.global_steppath.do_enqueue(s, &id);
    s->schedd_machine->schedd_steppath.do_enqueue(s, nullptr);
    cmStep* running = step_on({node2_});
    const String rid = running->id();
    daemon_.global_steppath.do_enqueue(running, &rid);
    daemon_.update_queues.p();
    daemon_.add_to_user(s);
    daemon_.enqueue_step(s);
    daemon_.update_queues.v();
    const int want = s->calculate_sysprio();
    s->sysprio = want + 7;
    running->sysprio = running->calculate_sysprio() + 7;

    LogCapture log(kLog);
    daemon_.rebalance_timer.IntervalAction();
    EXPECT_EQ(log.count("Sysprio of step " + std::string(id.c_str()) + " has changed from"), 1);
    EXPECT_EQ(log.count("Changed sysprio of step " + std::string(id.c_str()) + " to " + std::to_string(want)), 1);
    EXPECT_EQ(log.count("Changed sysprio of step"), 1);
    EXPECT_EQ(s->sysprio, want);
    EXPECT_EQ(s->q_sysprio, want);
    EXPECT_TRUE(s->class_rec->class_queue.contains(s));
    EXPECT_EQ(running->sysprio, running->calculate_sysprio() + 7);

    // Nothing changed: nothing is requeued.
    log.clear();
    daemon_.rebalance_timer.IntervalAction();
    EXPECT_EQ(log.count("Changed sysprio of step"), 0);

    daemon_.update_queues.p();
    Step::writeLock(s, "test", __LINE__);
    daemon_.dequeue_step(s);
    s->change_state(Step::REMOVED);
    daemon_.enqueue_step(s);
    Step::unlock(s, "test", __LINE__);
    daemon_.completed_list.remove(s);
    daemon_.update_queues.v();
    daemon_.global_steppath.do_dequeue(&id);
    daemon_.global_steppath.do_dequeue(&rid);
}

}  // namespace
