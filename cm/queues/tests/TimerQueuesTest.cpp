// The step timer queues on their own threads, with a clock the test moves:
// each queue's order; a deferred step released to Idle at its start date;
// a rejection that expires (the last one clears the step's mark and asks
// for a cycle); a partly assigned step giving its machines back after the
// parallel hold interval; the wall-clock limits sent when they pass; a
// completed job's steps terminated after the remove-completed interval;
// and no step left on a wall-clock queue once it is terminated or freed.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "CmTestModel.h"
#include "LogCapture.h"
#include "queues/StepQueues.h"
#include "queues/TimerQueues.h"
#include "thread/Clock.h"

namespace {

constexpr uint64_t kLog = D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE;

Context* ctx(cmStep* s) {
    return static_cast<Context*>(static_cast<Step*>(s));
}

// The queues' services to the daemon, recorded.
class TimerModel : public cmQueues {
public:
    void request_negotiation(const char* message) override {
        std::lock_guard<std::mutex> g(m_);
        requests_.emplace_back(message);
    }
    void send_step_limit(cmStep* s, int kind) override {
        std::lock_guard<std::mutex> g(m_);
        limits_.emplace_back(s->id().c_str(), kind);
    }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> g(m_);
        return requests_;
    }
    std::vector<std::pair<std::string, int>> limits() {
        std::lock_guard<std::mutex> g(m_);
        return limits_;
    }

private:
    std::mutex m_;
    std::vector<std::string> requests_;
    std::vector<std::pair<std::string, int>> limits_;
};

class TimerQueues : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::install(&clock_);
        cmModel::install(&q_);
        q_.set_timer_queue_delays(60, 30, 20);
    }
    void TearDown() override {
        q_.run_timer_queues(0);
        for (cmStep* s : filed_) {
            if (s->schedd_machine) s->schedd_machine->schedd_steppath.dequeue(s);
            q_.drop_from_timer_queues(s);
        }
        for (Job*& j : jobs_)
            if (j) cm_test_release(j);
        cmModel::install(&cm_test_model());
        Clock::install(nullptr);
    }
    // A step that arrives as the receiving code files it.
    cmStep* arrive(int jobnum, int state = Step::IDLE, int start_in = 0) {
        jobs_.push_back(nullptr);
        cmStep* s = cm_test_step(jobs_.back(), "node1", jobnum, 0, "carol", "crew", "small", state);
        if (start_in) s->stepVars().startDate = static_cast<int>(Clock::now()) + start_in;
        EXPECT_TRUE(s->initialize());
        const String id = s->id();
        q_.global_steppath.do_enqueue(s, &id);
        s->schedd_machine->schedd_steppath.do_enqueue(s, nullptr);
        filed_.push_back(s);
        locked([&] {
            q_.add_to_user(s);
            q_.enqueue_step(s);
        });
        return s;
    }
    template <class F>
    void locked(F f) {
        q_.update_queues.p();
        f();
        q_.update_queues.v();
    }
    // Moves the clock and runs one pass of the queue at once.
    void pass(TimeDelayQueue& q, int seconds) {
        clock_.advance_ms(seconds * 1000LL);
        q.wakeup();
    }
    static std::string id(cmStep* s) { return s->id().c_str(); }

    ManualClock clock_{1'000'000'000, static_cast<int64_t>(time(nullptr)) * 1'000'000};
    TimerModel q_;
    std::vector<cmStep*> filed_;
    std::vector<Job*> jobs_;
};

TEST_F(TimerQueues, EachQueueOrdersByItsTimeThenByStep) {
    jobs_.resize(2, nullptr);
    cmStep* a = cm_test_step(jobs_[0], "node1", 1, 0, "carol", "crew", "small");
    cmStep* b = cm_test_step(jobs_[1], "node1", 2, 0, "carol", "crew", "small");
    ASSERT_TRUE(a->initialize() && b->initialize());
    struct Case {
        const char* order;
        int (*compare)(void*, void*);
        void (*at)(cmStep*, int);
    } cases[] = {
        {"start date", step_date_compare, [](cmStep* s, int t) { s->stepVars().startDate = t; }},
        {"assigned", step_assigned_date_compare, [](cmStep* s, int t) { s->assigned_time = t; }},
        {"hard end", step_wallclock_hard_date_compare, [](cmStep* s, int t) { s->hard_end = t; }},
        {"soft end", step_wallclock_soft_date_compare, [](cmStep* s, int t) { s->soft_end = t; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order);
        c.at(a, 200);
        c.at(b, 100);
        EXPECT_GT(c.compare(a, b), 0);  // earlier time first, whatever the identifiers
        EXPECT_LT(c.compare(b, a), 0);
        c.at(b, 200);
        EXPECT_LT(c.compare(a, b), 0);  // equal times: by identifier
        EXPECT_EQ(c.compare(a, a), 0);
    }
    // Jobs by their inactive time, then identifier; rejections by expiry,
    // step, then machine name.
    auto* ja = a->cmjob();
    auto* jb = b->cmjob();
    ja->inactive_until = 300;
    jb->inactive_until = 200;
    EXPECT_GT(job_date_compare(ja, jb), 0);
    jb->inactive_until = 300;
    EXPECT_LT(job_date_compare(ja, jb), 0);
    auto* node2 = dynamic_cast<cmMachine*>(Machine::find_machine("node2"));
    auto* node3 = dynamic_cast<cmMachine*>(Machine::find_machine("node3"));
    ASSERT_TRUE(node2 && node3);
    RejectedStepRecord r1(a, node3), r2(a, node2), r3(b, node2);
    r1.expiry = r2.expiry = r3.expiry = {100, 0};
    EXPECT_GT(step_rejected_date_compare(&r1, &r2), 0);
    EXPECT_LT(step_rejected_date_compare(&r1, &r3), 0);
    r3.expiry = {99, 0};
    EXPECT_GT(step_rejected_date_compare(&r1, &r3), 0);
    for (Job*& j : jobs_) cm_test_release(j);
}

TEST_F(TimerQueues, ADeferredStepIsReleasedToIdleAtItsStartDate) {
    cmStep* early = arrive(100, Step::IDLE, 60);
    cmStep* late = arrive(101, Step::IDLE, 120);
    ASSERT_EQ(early->state(), Step::DEFERRED);
    ASSERT_TRUE(q_.deferred_queue.contains(early));
    ASSERT_TRUE(early->user_class_rec->class_not_queued_queue.contains(early));

    LogCapture log(kLog);
    pass(q_.deferred_queue, 61);
    ASSERT_TRUE(log.wait_for("Released step " + id(early)));
    q_.deferred_queue.wait_till_inactive();
    EXPECT_EQ(log.count("Released step " + id(late)), 0);
    EXPECT_EQ(q_.requests(), std::vector<std::string>{"DeferredQueue:process requests NEGOTIATOR CYCLE\n"});
    locked([&] {
        EXPECT_EQ(early->state(), Step::IDLE);
        EXPECT_FALSE(q_.deferred_queue.contains(early));
        EXPECT_TRUE(early->class_rec->class_queue.contains(early));
        EXPECT_TRUE(early->user_class_rec->class_queue.contains(early));
        EXPECT_EQ(late->state(), Step::DEFERRED);
        EXPECT_TRUE(q_.deferred_queue.contains(late));
    });

    pass(q_.deferred_queue, 60);
    ASSERT_TRUE(log.wait_for("Released step " + id(late)));
    q_.deferred_queue.wait_till_inactive();
    locked([&] { EXPECT_EQ(late->state(), Step::IDLE); });
    EXPECT_EQ(q_.deferred_queue.count(), 0);
}

TEST_F(TimerQueues, ARejectedMachineIsOfferedAgainAfterItsExpiry) {
    cmStep* s = arrive(200);
    auto* node2 = dynamic_cast<cmMachine*>(Machine::find_machine("node2"));
    auto* node3 = dynamic_cast<cmMachine*>(Machine::find_machine("node3"));
    ASSERT_TRUE(node2 && node3);
    locked([&] { q_.enqueue_rejected(s, node2); });
    clock_.advance_ms(10'000);
    locked([&] { q_.enqueue_rejected(s, node3); });
    EXPECT_TRUE(s->hasFlag(STEP_REJECTED));
    ASSERT_EQ(s->extra().rejected_machines.size(), 2u);
    s->class_rec->flags &= ~ClassRec::RESCAN;

    // node2's expires first: the mark stays while node3's waits.
    LogCapture log(kLog);
    pass(q_.rejectqueue, 21);
    ASSERT_TRUE(log.wait_for("rejected by machine node2"));
    q_.rejectqueue.wait_till_inactive();
    locked([&] {
        EXPECT_TRUE(s->hasFlag(STEP_REJECTED));
        ASSERT_EQ(s->extra().rejected_machines.size(), 1u);
        EXPECT_EQ(s->extra().rejected_machines[0].machine, node3);
    });
    EXPECT_EQ(q_.rejectqueue.count(), 1);

    const double stamp = s->step_stamp;
    pass(q_.rejectqueue, 10);
    ASSERT_TRUE(log.wait_for("rejected by machine node3"));
    q_.rejectqueue.wait_till_inactive();
    locked([&] {
        EXPECT_FALSE(s->hasFlag(STEP_REJECTED));
        EXPECT_TRUE(s->extra().rejected_machines.empty());
        EXPECT_TRUE(s->class_rec->flags & ClassRec::RESCAN);
        EXPECT_GT(s->step_stamp, stamp);
    });
    EXPECT_EQ(q_.rejectqueue.count(), 0);
    // Each Idle step's expiry asks for a cycle.
    std::vector<std::string> want(2, "RejectQueue::process requests NEGOTIATOR CYCLE\n");
    EXPECT_EQ(q_.requests(), want);
}

// One pair per step and machine: a second rejection by the same machine
// while the first waits (with a later expiry) is refused and changes nothing.
TEST_F(TimerQueues, ASecondRejectionByTheSameMachineIsRefused) {
    cmStep* s = arrive(220);
    auto* node2 = dynamic_cast<cmMachine*>(Machine::find_machine("node2"));
    ASSERT_NE(node2, nullptr);
    locked([&] { EXPECT_TRUE(q_.enqueue_rejected(s, node2)); });
    clock_.advance_ms(10'000);
    locked([&] {
        EXPECT_FALSE(q_.enqueue_rejected(s, node2));
        EXPECT_EQ(s->extra().rejected_machines.size(), 1u);
    });
    EXPECT_EQ(q_.rejectqueue.count(), 1);
    LogCapture log(kLog);
    pass(q_.rejectqueue, 21);
    ASSERT_TRUE(log.wait_for("rejected by machine node2"));
    q_.rejectqueue.wait_till_inactive();
    EXPECT_EQ(q_.rejectqueue.count(), 0);
    locked([&] { EXPECT_FALSE(s->hasFlag(STEP_REJECTED)); });
}

TEST_F(TimerQueues, ARejectionOfAStepNoLongerIdleExpiresWithoutARescan) {
    cmStep* s = arrive(210);
    auto* node2 = dynamic_cast<cmMachine*>(Machine::find_machine("node2"));
    locked([&] {
        q_.enqueue_rejected(s, node2);
        EXPECT_EQ(q_.rejectqueue.count(), 1);
        s->setFlag(USER_HOLD);
        q_.dequeue_step(s);
        q_.enqueue_step(s);
        EXPECT_EQ(s->state(), Step::HOLD);
    });
    s->class_rec->flags &= ~ClassRec::RESCAN;
    LogCapture log(kLog);
    pass(q_.rejectqueue, 31);
    ASSERT_TRUE(log.wait_for("rejected by machine node2"));
    q_.rejectqueue.wait_till_inactive();
    locked([&] {
        EXPECT_FALSE(s->hasFlag(STEP_REJECTED));
        EXPECT_FALSE(s->class_rec->flags & ClassRec::RESCAN);
    });
    EXPECT_TRUE(q_.requests().empty());
}

TEST_F(TimerQueues, AnAssignedStepGivesItsMachinesBackAfterTheParallelHoldInterval) {
    auto* node2 = dynamic_cast<cmMachine*>(Machine::find_machine("node2"));
    jobs_.push_back(nullptr);
    cmStep* s = cm_test_step(jobs_.back(), "node1", 300, 0, "carol", "crew", "small");
    auto* node = new Node;
    node->addMachine(node2);
    s->addNode(node);
    ASSERT_TRUE(s->initialize());
    const String sid = s->id();
    q_.global_steppath.do_enqueue(s, &sid);
    s->schedd_machine->schedd_steppath.do_enqueue(s, nullptr);
    filed_.push_back(s);
    locked([&] {
        q_.add_to_user(s);
        q_.enqueue_step(s);
        EXPECT_EQ(q_.assigned_queue.enqueue(ctx(s)), 1);
    });
    ASSERT_EQ(s->nodes()[0]->machineCount(), 1);
    const time_t due = s->assigned_time;
    EXPECT_EQ(due, Clock::now() + 20);

    LogCapture log(kLog);
    pass(q_.assigned_queue, 21);
    ASSERT_TRUE(log.wait_for("Released processors held by step " + id(s)));
    q_.assigned_queue.wait_till_inactive();
    EXPECT_EQ(q_.requests(), std::vector<std::string>{"AssignedQueue::process requests NEGOTIATOR CYCLE\n"});
    locked([&] {
        EXPECT_EQ(s->nodes()[0]->machineCount(), 0);
        EXPECT_EQ(s->state(), Step::IDLE);
        EXPECT_TRUE(s->class_rec->class_queue.contains(s));
    });
    EXPECT_EQ(q_.assigned_queue.count(), 0);
}

TEST_F(TimerQueues, HardAndSoftWallClockLimitsAreSentWhenTheyPass) {
    cmStep* s = arrive(400);
    s->soft_end = static_cast<int>(Clock::now()) + 5;
    s->hard_end = static_cast<int>(Clock::now()) + 10;
    locked([&] {
        EXPECT_EQ(q_.wallclockhardqueue.enqueue(ctx(s)), 1);
        EXPECT_EQ(q_.wallclocksoftqueue.enqueue(ctx(s)), 1);
    });
    LogCapture log(kLog);
    clock_.advance_ms(6'000);
    q_.wallclockhardqueue.wakeup();
    q_.wallclocksoftqueue.wakeup();
    ASSERT_TRUE(log.wait_for("Step " + id(s) + " has reached soft wallclock limit"));
    q_.wallclocksoftqueue.wait_till_inactive();
    q_.wallclockhardqueue.wait_till_inactive();
    std::vector<std::pair<std::string, int>> soft{{id(s), 3}};
    EXPECT_EQ(q_.limits(), soft);
    EXPECT_EQ(q_.wallclocksoftqueue.count(), 0);
    EXPECT_EQ(q_.wallclockhardqueue.count(), 1);

    pass(q_.wallclockhardqueue, 5);
    ASSERT_TRUE(log.wait_for("Step " + id(s) + " exceeded the hard wallclock limit"));
    q_.wallclockhardqueue.wait_till_inactive();
    std::vector<std::pair<std::string, int>> both{{id(s), 3}, {id(s), 2}};
    EXPECT_EQ(q_.limits(), both);
    EXPECT_EQ(q_.wallclockhardqueue.count(), 0);
    EXPECT_EQ(log.count("WallClockHardQueue::process: Step " + id(s) + " removed from the queue"), 1);
}

// An element another thread took off before its process ran: the deferred
// step is left alone but a cycle is still asked for; the wall-clock queue
// sends nothing for a step it no longer holds.
TEST_F(TimerQueues, AnElementTakenOffMeanwhileIsLeftAlone) {
    cmStep* s = arrive(450, Step::IDLE, 60);
    ASSERT_EQ(s->state(), Step::DEFERRED);
    locked([&] { ASSERT_EQ(q_.deferred_queue.remove(s), 1); });
    q_.deferred_queue.process(ctx(s));
    EXPECT_EQ(s->state(), Step::DEFERRED);
    EXPECT_EQ(q_.requests(), std::vector<std::string>{"DeferredQueue:process requests NEGOTIATOR CYCLE\n"});
    locked([&] { ASSERT_EQ(q_.deferred_queue.insert(s), 1); });

    s->hard_end = static_cast<int>(Clock::now());
    q_.wallclockhardqueue.process(ctx(s));
    EXPECT_TRUE(q_.limits().empty());
}

// A completed job waits the remove-completed interval; then its steps are
// terminated, which also takes them off the wall-clock queues, and a step
// that left the index before is logged and skipped.
TEST_F(TimerQueues, ACompletedJobsStepsAreTerminatedAfterTheInterval) {
    cmStep* s = arrive(500);
    s->hard_end = static_cast<int>(Clock::now()) + 3600;
    locked([&] {
        q_.wallclockhardqueue.enqueue(ctx(s));
        q_.dequeue_step(s);
        s->change_state(Step::COMPLETED);
        q_.enqueue_step(s);
    });
    ASSERT_EQ(q_.inactive_queue.count(), 1);
    const std::string sid = id(s);
    LogCapture log(kLog);
    s->get_ref("test");  // kept, to look at it after
    pass(q_.inactive_queue, 61);
    ASSERT_TRUE(log.wait_for("Terminating job"));
    q_.inactive_queue.wait_till_inactive();
    EXPECT_EQ(log.count(sid + " state change"), 1);
    EXPECT_EQ(s->state(), Step::TERMINATED);
    EXPECT_EQ(q_.wallclockhardqueue.count(), 0);
    EXPECT_EQ(q_.inactive_queue.count(), 0);
    const String key = s->id();
    EXPECT_EQ(q_.global_steppath.find(&key), nullptr);
    filed_.clear();
    s->rel_ref("test");
}

// The mended fault: a step freed while on a wall-clock queue leaves it, so
// the queue never reaches a step that is gone.
TEST_F(TimerQueues, AFreedStepLeavesTheWallClockQueues) {
    jobs_.push_back(nullptr);
    cmStep* s = cm_test_step(jobs_.back(), "node1", 600, 0, "carol", "crew", "small");
    s->hard_end = static_cast<int>(Clock::now()) + 5;
    s->soft_end = static_cast<int>(Clock::now()) + 5;
    s->get_ref("test");
    ASSERT_EQ(q_.wallclockhardqueue.enqueue(ctx(s)), 1);
    ASSERT_EQ(q_.wallclocksoftqueue.enqueue(ctx(s)), 1);
    cm_test_release(jobs_.back());  // the job's hold on the step goes
    s->rel_ref("test");             // and the last reference
    EXPECT_EQ(q_.wallclockhardqueue.count(), 0);
    EXPECT_EQ(q_.wallclocksoftqueue.count(), 0);
    LogCapture log(kLog);
    pass(q_.wallclockhardqueue, 10);
    q_.wallclockhardqueue.wait_till_inactive();
    EXPECT_TRUE(q_.limits().empty());
}

}  // namespace
