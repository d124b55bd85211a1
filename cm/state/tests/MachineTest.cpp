// cmMachine: construction, the schedule-daemon states and their resend
// rules, machine_down, verification after a resend, the step trees and the
// machine order.
#include <gtest/gtest.h>

#include "CmTestModel.h"
#include "LogCapture.h"

#include <thread>

namespace {

// Gives every test a machine of its own, while model() hands out one object shared by them all.
// Tests that file steps in the machine's tree take them out again, since TearDown deletes the
// machine.
class MachineStates : public ::testing::Test {
protected:
    void SetUp() override {
        m_ = new cmMachine;
        m_->init("probe.example");
        // Cleared after init, so that whatever the set-up recorded does not enter a test's counts.
        model().calls.clear();
    }
    void TearDown() override { delete m_; }
    static CmTestModel& model() { return cm_test_model(); }
    cmMachine* m_ = nullptr;
};

TEST_F(MachineStates, ANewMachineIsDownUnverifiedAndNumbered) {
    EXPECT_EQ(m_->state_flags, static_cast<unsigned>(MACH_NOT_VERIFIED));
    EXPECT_EQ(m_->schedd_state, cmMachine::kScheddDown);
    EXPECT_EQ(m_->startd_state(), "Down");
    EXPECT_EQ(model().machine_at(m_->index), m_);
    cmMachine other;
    EXPECT_EQ(other.index, m_->index + 1);
    // With m_ at index n and other at n + 1 the result is 1, and -1 with the arguments swapped:
    // the higher index compares as the smaller.
    EXPECT_EQ(machine_index_compare(m_, &other), 1);
    EXPECT_EQ(machine_index_compare(&other, m_), -1);
    EXPECT_EQ(machine_index_compare(m_, m_), 0);
}

TEST_F(MachineStates, AScheddThatSaysItIsDownIsConnectedWithoutAResend) {
    // schedd_up goes by the state stored beforehand: 7 leaves the machine connected but not up,
    // where 0 in the next tests brings a resend.
    m_->schedd_state = 7;
    m_->schedd_up();
    EXPECT_TRUE(m_->has(MACH_CONNECTED));
    EXPECT_TRUE(m_->has(MACH_HEARD_FROM));
    EXPECT_FALSE(m_->has(MACH_SCHEDD_UP));
    EXPECT_TRUE(model().calls.empty());
}

TEST_F(MachineStates, AScheddThatIsUpGetsExactlyOneSendAllJobs) {
    m_->schedd_state = 0;
    // The reservation count below depends on this version: 90 gets them, 89 does not.
    m_->setLastKnownVersion(90);
    LogCapture log;
    m_->schedd_up();
    m_->schedd_up();
    EXPECT_EQ(model().count("send all jobs probe.example"), 1);
    EXPECT_EQ(model().count("send all reservations probe.example"), 1);
    EXPECT_TRUE(m_->has(MACH_SCHEDD_UP));
    EXPECT_TRUE(m_->has(MACH_SEND_ALL_ACTIVE));
    EXPECT_EQ(log.count("Schedd on machine probe.example is up"), 1);
    // A reset while the resend runs queues no second one.
    m_->schedd_reset();
    EXPECT_EQ(model().count("send all jobs probe.example"), 1);
    EXPECT_EQ(log.count("New Send All Command not queued for machine probe.example because one is already active."), 1);
}

// Two transactions of a schedule daemon that just came up, on two listener
// threads at once: one resend.
TEST_F(MachineStates, TwoConcurrentReportsQueueOneSendAllJobs) {
    // Set before the threads start, so both calls find the same state and compete for the one
    // resend.
    m_->schedd_state = 0;
    m_->setLastKnownVersion(90);
    std::thread a([this] { m_->schedd_up(); });
    std::thread b([this] { m_->schedd_up(); });
    // Both threads must have ended before the recorded calls are read, or the count could race
    // with a call still being recorded.
    a.join();
    b.join();
    EXPECT_EQ(model().count("send all jobs probe.example"), 1);
    EXPECT_TRUE(m_->has(MACH_CONNECTED));
}

TEST_F(MachineStates, ABacklevelScheddGetsNoReservations) {
    struct Case {
        int version;
        int reservations;
    } cases[] = {{89, 0}, {90, 1}};
    for (const Case& c : cases) {
        model().calls.clear();
        // schedd_reset queues nothing while this mark stands, so without clearing it the round for
        // version 90 would find the mark of the round for 89 and count no resend.
        m_->clear(MACH_SEND_ALL_ACTIVE);
        m_->setLastKnownVersion(c.version);
        m_->schedd_reset();
        EXPECT_EQ(model().count("send all jobs probe.example"), 1) << c.version;
        EXPECT_EQ(model().count("send all reservations probe.example"), c.reservations) << c.version;
    }
}

TEST_F(MachineStates, MachineDownWithAStartdNeverUpOnlyDisconnects) {
    m_->set(MACH_CONNECTED);
    LogCapture log;
    m_->lock("test");
    m_->machine_down();
    m_->unlock("test");
    EXPECT_FALSE(m_->has(MACH_CONNECTED));
    EXPECT_EQ(m_->schedd_state, cmMachine::kScheddDown);
    EXPECT_EQ(log.count("Schedd on probe.example no longer available."), 1);
    // A new machine's startd is already "Down", so there is no change to report for it and the
    // schedd's line stands alone.
    EXPECT_EQ(log.count("Startd on machine"), 0);
    EXPECT_EQ(log.count("is down"), 0);
}

TEST_F(MachineStates, ScheddDownRequeuesOnlyQueuedStepsThatDoNotRun) {
    Job* j = nullptr;
    cmStep* idle = cm_test_step(j, "node1", 700, 0, "bob", "staff", "small", Step::IDLE);
    cmStep* running = cm_test_step(j, "node1", 700, 1, "bob", "staff", "small", Step::RUNNING);
    // Both steps carry the mark, so their state is what separates them.
    idle->cm_flags |= QUEUED_STEP;
    running->cm_flags |= QUEUED_STEP;
    m_->schedd_steppath.enqueue(idle, idle);
    m_->schedd_steppath.enqueue(running, running);
    m_->set(MACH_SCHEDD_UP);
    m_->lock("test");
    m_->schedd_down();
    m_->unlock("test");
    EXPECT_TRUE(idle->hasFlag(SCHEDD_DOWN));
    EXPECT_TRUE(running->hasFlag(SCHEDD_DOWN));
    // Compares the whole record, order included: step 0 leaves its queue and is filed again, and
    // the absence of node1.700.1 shows that the running step was left where it was.
    EXPECT_EQ(model().calls, (std::vector<std::string>{"dequeue node1.700.0", "enqueue node1.700.0"}));
    EXPECT_FALSE(m_->has(MACH_SCHEDD_UP));
    m_->schedd_steppath.dequeue(idle);
    m_->schedd_steppath.dequeue(running);
    cm_test_release(j);
}

TEST_F(MachineStates, StepsNotResentAreTerminatedAndResentOnesKeepTheirState) {
    Job* j = nullptr;
    cmStep* gone = cm_test_step(j, "node1", 710, 0, "bob", "staff", "small", Step::RUNNING);
    cmStep* kept = cm_test_step(j, "node1", 710, 1, "bob", "staff", "small", Step::IDLE);
    m_->schedd_steppath.enqueue(gone, gone);
    m_->schedd_steppath.enqueue(kept, kept);
    // The steps are filed and the state set before schedd_up, because that call puts the verify
    // mark on the steps it finds in the tree.
    m_->schedd_state = 0;
    m_->schedd_up();
    EXPECT_TRUE(gone->cm_flags & CM_VERIFY_PENDING);
    kept->cm_flags &= ~CM_VERIFY_PENDING;  // the schedule daemon sent it again
    // A step still marked here was not sent again and ends as Terminated, with Running kept as its
    // previous state. The resend mark goes too, which lets a later reset queue a new one.
    m_->verify_steps();
    EXPECT_EQ(gone->state(), Step::TERMINATED);
    EXPECT_EQ(gone->prevState(), Step::RUNNING);
    EXPECT_EQ(kept->state(), Step::IDLE);
    EXPECT_FALSE(m_->has(MACH_SEND_ALL_ACTIVE));
    // A schedule daemon found down clears every mark.
    m_->set(MACH_SEND_ALL_ACTIVE);
    kept->cm_flags |= CM_VERIFY_PENDING;
    m_->clear(MACH_SCHEDD_UP);
    EXPECT_EQ(m_->check_schedd(), 0);
    EXPECT_FALSE(kept->cm_flags & CM_VERIFY_PENDING);
    EXPECT_FALSE(m_->has(MACH_SEND_ALL_ACTIVE));
    m_->schedd_steppath.dequeue(gone);
    m_->schedd_steppath.dequeue(kept);
    cm_test_release(j);
}

TEST(MachineStepTrees, EnqueuePendingTwiceReturnsZeroButFilesMachinesThatLackIt) {
    cmMachine* first = dynamic_cast<cmMachine*>(Machine::find_machine("node2"));
    cmMachine* second = dynamic_cast<cmMachine*>(Machine::find_machine("node3"));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    Job* j = nullptr;
    cmStep* s = cm_test_step(j, "node1", 720, 0, "bob", "staff", "small", Step::PENDING);
    s->addMachine(first);
    // The step lists just the first machine so far, so the second has nothing to file yet.
    EXPECT_EQ(first->enqueue_pending(s), 1);
    EXPECT_TRUE(first->resident_steps.contains(s));
    EXPECT_FALSE(second->resident_steps.contains(s));
    s->addMachine(second);
    // The 0 says the step was already pending on the first machine. The call still goes through
    // the step's machines, and so the second, added since, gets it among its resident steps.
    EXPECT_EQ(first->enqueue_pending(s), 0);
    EXPECT_TRUE(second->resident_steps.contains(s));
    EXPECT_EQ(second->step_list().size(), 1);
    BTreeManager<cmMachine, cmMachine> tree(machine_index_compare);
    EXPECT_FALSE(s->usesMachine(tree));
    tree.do_enqueue(second, second);
    EXPECT_FALSE(s->usesMachine(tree));  // on the step's machine list, but in no node
    auto* node = new Node;
    node->addMachine(second);
    s->addNode(node);
    EXPECT_TRUE(s->usesMachine(tree));
    // One matching name is enough, and a name that fits no machine does no harm.
    EXPECT_TRUE(s->usesMachine(std::vector<String>{"unknown.example", "node3"}));
    // node2 is on the step's machine list but in no node, so it does not count as used; for the
    // same reason totalMachines gives 1, not 2.
    EXPECT_FALSE(s->usesMachine(std::vector<String>{"node2"}));
    EXPECT_EQ(s->totalMachines(), 1);
    EXPECT_EQ(first->dequeue_pending(s), 1);
    EXPECT_EQ(first->dequeue_pending(s), 0);
    EXPECT_EQ(first->enqueue_running(s), 1);
    EXPECT_EQ(first->dequeue_running(s), 1);
    // These machines were looked up, not made here, so they must not keep a pointer to the step
    // once its job is released.
    first->resident_steps.remove(s);
    second->resident_steps.remove(s);
    cm_test_release(j);
}

TEST(MachineStepTrees, RunClassRecordsAreMadeOncePerClass) {
    ClassRec cls("rc");
    cmMachine m;
    m.lock("test");
    RunClassRec* r = m.get_runclass(&cls);
    // The second request finds the record of the first, so the pointer stays the same and the
    // count stays at 1.
    EXPECT_EQ(m.get_runclass(&cls), r);
    EXPECT_EQ(m.find_runclass("rc"), r);
    EXPECT_EQ(m.runclass_count(), 1);
    EXPECT_EQ(r->top_dog_start_limit, INT_MAX);
    m.unlock("test");
}

}  // namespace
