// Step requeue: the counters follow a step from state to state (held steps
// included), filing a step as idle withdraws its queued orders, and the
// last step of a job to end starts the job termination thread, which clears
// the job's spool files and terminates the job, exactly once.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "core/ScheddMachine.h"
#include "core/ScheddStep.h"
#include "records/Job.h"
#include "records/Step.h"
#include "records/StepVars.h"
#include "store/SpoolFiles.h"
#include "trans/MachineQueue.h"

namespace {

// An order with no work to do, used to fill a machine queue. It is tied to a step, so the step's
// active transactions and references can be counted while it waits.
class NoopStepTx : public OutboundStepTransAction {
public:
    explicit NoopStepTx(ScheddStep* s) : OutboundStepTransAction(17, WQ_STREAM_SOCKET, s, REQUEUE_UNBOUNDED) {}
    void do_command() override { status_ = 1; }
};

// Gives each test its own daemon, with a job queue in a temporary spool directory. The daemon is a
// member of the fixture, so a test that starts a termination thread must see it end before
// returning.
class StepRequeueTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/wqrequeue.XXXXXX";
        const char* d = mkdtemp(tmpl);
        ASSERT_NE(d, nullptr);
        spool = d;
        // The directory is set before the job queue is created; an empty result from
        // createJobQueue counts as success.
        daemon.setSpoolDirectory(String(spool.c_str()));
        ASSERT_TRUE(daemon.createJobQueue().empty());
    }
    void TearDown() override { std::filesystem::remove_all(spool); }

    // The termination thread's last line: after it the thread touches
    // neither the job nor the daemon.
    static bool threadEnded(const LogCapture& log, const char* jobId) {
        // The text stops before the number, so it matches whether the thread's release was the
        // last one or a test still holds the job. The wait gives up after 30 seconds and returns
        // false.
        return log.wait_for(std::string("static void KxDaemon::stepsTerminatedThread(void*): Job ") + jobId +
                                ", jobRef count decremented to",
                            30000);
    }

    // A counted copy of every state counter, and the held counter.
    std::vector<int> counts() {
        // The result has kStateCount + 1 entries, indexed by state, with the held counter last. A
        // state without a counter is entered as 0, so positions still match state numbers.
        std::vector<int> c;
        for (int s = 0; s < Step::kStateCount; ++s) {
            int* p = daemon.stateCounter(s);
            c.push_back(p ? *p : 0);
        }
        c.push_back(daemon.heldSteps);
        return c;
    }

    // A job of `steps` steps, stored, in the trees, each step idle.
    KxJob* newJob(int number, int steps, int jobType = Job::BATCH) {
        auto* kx = static_cast<KxJob*>(KxJob::createKxJob());
        kx->setScheddHost("host.rq");
        kx->setNumber(number);
        kx->setName("rq");
        kx->setJobType(jobType);
        // The queue key equals the job number, so a test can name the job's spool files from the
        // number alone, as with spoolFile(10, i).
        kx->setQueueKey(number);
        for (int i = 0; i < steps; ++i) {
            auto* s = new Step;
            s->setNumber(i);
            kx->addStep(s);
        }
        // The job goes into the store as well as the daemon's trees, because termination is
        // expected to take it out of both.
        EXPECT_GE(daemon.jobQueueStore()->store(*kx, 1), 0);
        EXPECT_EQ(daemon.insertJob(kx, 0), 0);
        return kx;
    }

    // The step's state changed as every handler changes it: under its lock.
    void requeue(Step* s, int state) {
        // findStep returns the record with a reference added for the caller, which is given back
        // at the end of this helper.
        ScheddStep* ss = daemon.findStep(s, "test");
        ASSERT_NE(ss, nullptr);
        ss->lockStep("test");
        daemon.requeueStep(ss, state);
        ss->unlockStep("test");
        // Released only after the unlock: ending the last step may start the job's termination at
        // once, and this reference keeps the record alive until its lock has been given back.
        ss->rel_stepRef("test");
    }

    std::string spoolFile(int key, int index) {
        return SpoolFiles::executableName(String(spool.c_str()), key, index).c_str();
    }
    void writeFile(const std::string& path) { std::ofstream(path) << "#!/bin/sh\n"; }

    KxDaemon daemon;
    std::string spool;
};

// ---- counters ---------------------------------------------------------------------

class RequeueCountTest : public StepRequeueTest, public ::testing::WithParamInterface<int> {};

// Files one step under each state in turn. After each move exactly the counter of the new state,
// if it has one, is one above the starting values, and the held counter follows the state and the
// hold flags.
TEST_P(RequeueCountTest, EveryStateChangeMovesTheStepBetweenCounters) {
    const unsigned hold = static_cast<unsigned>(GetParam());
    Step step;
    step.get_ref("test");
    step.setId("host.rq.1.0");
    step.setFlags(hold);
    // Set before enqueueStep so that the first pass of the loop has a known previous state to
    // compare with.
    step.setState(Step::UNEXPANDED);
    auto* ss = new ScheddStep(&step);
    ss->get_stepRef("test");
    // Taken before the step is filed, so these are the counts without it. The same values must
    // return after the dequeue.
    std::vector<int> base = counts();
    daemon.enqueueStep(ss);

    // Through every state, and back to Idle.
    std::vector<int> path;
    for (int s = 0; s < Step::kStateCount; ++s) path.push_back(s);
    // The final return to Idle moves the step out of the highest state as well, so leaving each
    // state is tested and not just entering it.
    path.push_back(Step::IDLE);
    int previous = Step::UNEXPANDED;
    for (int state : path) {
        ss->lockStep("test");
        daemon.requeueStep(ss, state);
        ss->unlockStep("test");
        ASSERT_EQ(step.state(), state);
        // The previous state is the one held just before this call, so a step filed again in the
        // same state has that state as both.
        ASSERT_EQ(step.prevState(), previous);
        std::vector<int> now = counts();
        for (int s = 0; s < Step::kStateCount; ++s) {
            // Comparing all counters, not only the two involved, also catches a step left behind
            // in an earlier state's counter.
            int expected = base[s] + ((s == state && daemon.stateCounter(s)) ? 1 : 0);
            ASSERT_EQ(now[s], expected) << "state " << state << ", counter of " << s;
        }
        ASSERT_EQ(now.back(), base.back() + (KxDaemon::countsAsHeld(state, hold) ? 1 : 0)) << "state " << state;
        previous = state;
    }
    daemon.dequeueStep(ss);
    EXPECT_EQ(counts(), base);
    EXPECT_EQ(ss->rel_stepRef("test"), 0);
}

// The rows run from no hold to a combination of two. A step with both USER_HOLD and SYSTEM_HOLD
// adds at most 1 to the held counter, not 2.
INSTANTIATE_TEST_SUITE_P(HoldTypes, RequeueCountTest,
                         ::testing::Values(0, static_cast<int>(USER_HOLD), static_cast<int>(SYSTEM_HOLD),
                                           static_cast<int>(USER_HOLD | SYSTEM_HOLD), static_cast<int>(MOVE_JOB_HOLD)));

TEST_F(StepRequeueTest, AStateChangeIsLoggedWithItsThreeStates) {
    LogCapture log(D_FULLDEBUG);
    Step step;
    step.get_ref("test");
    step.setId("host.rq.2.0");
    auto* ss = new ScheddStep(&step);
    ss->get_stepRef("test");
    daemon.enqueueStep(ss);
    daemon.requeueStep(ss, Step::PENDING);
    // The second change shows all three states: Idle is the state before the first call, Pending
    // the current one and Starting the one requested.
    daemon.requeueStep(ss, Step::STARTING);
    EXPECT_EQ(log.count("host.rq.2.0 state change Idle(old)->Pending(cur)->Starting(new)"), 1);
    daemon.dequeueStep(ss);
    EXPECT_EQ(ss->rel_stepRef("test"), 0);
}

TEST_F(StepRequeueTest, NewFlagsRefileTheStepWithoutChangingItsCounts) {
    Step step;
    step.get_ref("test");
    step.setId("host.rq.3.0");
    step.setState(Step::RUNNING);
    auto* ss = new ScheddStep(&step);
    ss->get_stepRef("test");
    daemon.enqueueStep(ss);
    std::vector<int> before = counts();
    // The new flags replace the old ones. The step is taken out and filed again in the same state,
    // so the counters must end where they began.
    daemon.requeueStepFlags(ss, int(JOB_PARALLEL | IMMEDIATE));
    EXPECT_EQ(step.flags(), unsigned(JOB_PARALLEL | IMMEDIATE));
    EXPECT_EQ(counts(), before);
    daemon.dequeueStep(ss);
    EXPECT_EQ(ss->rel_stepRef("test"), 0);
}

TEST_F(StepRequeueTest, EachRejectPendingFilingCountsARejection) {
    Step step;
    step.get_ref("test");
    step.setId("host.rq.4.0");
    auto* ss = new ScheddStep(&step);
    ss->get_stepRef("test");
    daemon.enqueueStep(ss);
    for (int i = 0; i < 2; ++i) {
        // Each move into REJECT_PENDING adds one rejection, and the return to Idle neither adds
        // nor resets, so two rounds give 2.
        daemon.requeueStep(ss, Step::REJECT_PENDING);
        daemon.requeueStep(ss, Step::IDLE);
    }
    EXPECT_EQ(ss->reject_count, 2);
    daemon.dequeueStep(ss);
    EXPECT_EQ(ss->rel_stepRef("test"), 0);
}

TEST_F(StepRequeueTest, BackToIdleWithdrawsTheQueuedOrders) {
    LogCapture log(D_SCHEDD);
    Step step;
    step.get_ref("test");
    step.setId("host.rq.5.0");
    step.setState(Step::RUNNING);
    // Any nonzero value will do; it lets the test see that going back to Idle clears the start
    // time.
    step.startTime = 12345;
    auto* ss = new ScheddStep(&step);
    ss->get_stepRef("test");
    daemon.enqueueStep(ss);
    MachineQueue* q = new LocalMachineQueue("requeue");
    // Blocking the queue keeps both orders waiting, so there is something to withdraw when the
    // step becomes idle. Otherwise they could be processed first.
    q->block();
    for (int i = 0; i < 2; ++i) ASSERT_EQ(q->enQueue(new NoopStepTx(ss), nullptr), 1);
    ASSERT_EQ(ss->activeTransactionCount(), 2);

    daemon.requeueStep(ss, Step::IDLE);
    EXPECT_EQ(log.count("enqueueStep: Step host.rq.5.0 being moved to IDLE state, purging 2 transactions."), 1);
    EXPECT_EQ(ss->activeTransactionCount(), 0);
    // The purging mark must be gone once requeueStep returns, or the step would go on looking as
    // if a purge were under way.
    EXPECT_FALSE(ss->hasStepFlag(STEP_PURGING));
    EXPECT_EQ(step.startTime, 0);
    EXPECT_EQ(q->queued(), 0);
    // Each withdrawn order gave its step reference back.
    EXPECT_TRUE(eventually([&] { return ss->stepRefCount() == 1; }));

    // Idle again with nothing queued: no purge line.
    daemon.requeueStep(ss, Step::IDLE);
    // The count is still 1, from the first move: with no active transactions left, the second
    // filing as idle logs nothing about a purge.
    EXPECT_EQ(log.count("being moved to IDLE state"), 1);
    q->rel_ref("test");
    daemon.dequeueStep(ss);
    EXPECT_EQ(ss->rel_stepRef("test"), 0);
}

// ---- job termination ----------------------------------------------------------------

TEST_F(StepRequeueTest, TheLastEndedStepStartsTheThreadThatTerminatesTheJob) {
    LogCapture log(D_ALWAYS | D_SCHEDD | D_LOCKING | D_FULLDEBUG);
    KxJob* kx = newJob(10, 3);
    // The id is copied while the job exists, because termination deletes the job and the lookup
    // afterwards still needs it.
    String id = kx->id();
    for (int i = 0; i < 3; ++i) writeFile(spoolFile(10, i));
    Step* steps[3] = {kx->step(0), kx->step(1), kx->step(2)};

    // Completed and Removed both count as ended, as does Not Run below, so the job's end does not
    // depend on how its steps finished.
    requeue(steps[0], Step::COMPLETED);
    requeue(steps[1], Step::REMOVED);
    // Two of three: nothing starts.
    EXPECT_EQ(log.count("successfully started to complete job termination"), 0);
    ScheddJob* sj = daemon.findJob(id);
    ASSERT_NE(sj, nullptr);
    EXPECT_EQ(sj->endedStepCount(), 2);
    // The reference from findJob is given back before the last step ends. If it were kept, the
    // thread's release would leave 1 and the "Job deleted" line would not appear.
    sj->rel_ref("test");

    requeue(steps[2], Step::NOT_RUN);
    // On a new thread, or on one an earlier termination left waiting.
    EXPECT_EQ(log.count(": Thread TI-") + log.count("A waiting thread successfully started"), 1);
    EXPECT_EQ(log.count("successfully started to complete job termination for job host.rq.10."), 1);
    ASSERT_TRUE(log.wait_for("TERMINATE_JOB: Job host.rq.10 is terminating.", 10000));
    // The thread's end first: a lookup of ours while it runs would hold a
    // reference, and the thread's release would then not be the last one.
    ASSERT_TRUE(threadEnded(log, "host.rq.10"));
    EXPECT_EQ(daemon.findJob(id), nullptr);
    EXPECT_EQ(log.count("Job host.rq.10, jobRef count decremented to 0. Job deleted."), 1);
    // The spool was cleared before the job left the store.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(std::filesystem::exists(spoolFile(10, i))) << i;
    EXPECT_EQ(daemon.jobQueueStore()->count(), 0);
    // A missing line has a negative index and would pass the order check below by itself, so its
    // presence is tested first.
    EXPECT_GE(log.index_of("removing executable"), 0);
    EXPECT_LT(log.index_of("removing executable"), log.index_of("TERMINATE_JOB: Job host.rq.10"));
}

// A thread that terminated a job waits for the next one: a daemon whose jobs
// end one after another does not start a thread for each.
TEST_F(StepRequeueTest, ATerminationThreadServesTheNextJobThatEnds) {
    LogCapture log(D_ALWAYS | D_SCHEDD | D_LOCKING);
    KxJob* first = newJob(20, 1);
    requeue(first->step(0), Step::COMPLETED);
    ASSERT_TRUE(threadEnded(log, "host.rq.20"));
    bool waiting = false;
    // The thread logs its last line before it becomes available again, so the log alone is not
    // enough. This polls up to 10000 times with a pause of one millisecond, about ten seconds at
    // least if no thread becomes available.
    for (int i = 0; i < 10000 && !waiting; ++i) {
        waiting = KxDaemon::waitingTerminationThreads() > 0;
        if (!waiting) ::usleep(1000);
    }
    ASSERT_TRUE(waiting);
    // The first job may have used a new thread or one left by an earlier test, so the second is
    // compared with this count and not with a fixed number.
    const int threadsBefore = log.count(": Thread TI-");

    KxJob* second = newJob(21, 1);
    String id = second->id();
    requeue(second->step(0), Step::COMPLETED);
    EXPECT_EQ(log.count("A waiting thread successfully started to complete job termination for job host.rq.21."), 1);
    EXPECT_EQ(log.count(": Thread TI-"), threadsBefore);
    ASSERT_TRUE(threadEnded(log, "host.rq.21"));
    EXPECT_EQ(daemon.findJob(id), nullptr);
    EXPECT_EQ(daemon.jobQueueStore()->count(), 0);
}

// A step filed again in an ended state (a flag change, a repeated
// completion report) has ended once: its job goes on while another step of
// it is still idle.
TEST_F(StepRequeueTest, AStepEndsOnceHoweverOftenItIsFiledEnded) {
    LogCapture log(D_ALWAYS | D_SCHEDD);
    KxJob* kx = newJob(12, 2);
    String id = kx->id();
    requeue(kx->step(0), Step::COMPLETED);
    requeue(kx->step(0), Step::COMPLETED);
    ScheddStep* ss = daemon.findStep(kx->step(0), "test");
    ASSERT_NE(ss, nullptr);
    ss->lockStep("test");
    // A change of flags files the step again while it is still Completed, the third filing in an
    // ended state after the two requeues above.
    daemon.requeueStepFlags(ss, 0x10);
    ss->unlockStep("test");
    ss->rel_stepRef("test");
    ScheddJob* sj = daemon.findJob(id);
    ASSERT_NE(sj, nullptr);
    EXPECT_EQ(sj->endedStepCount(), 1);
    EXPECT_EQ(log.count("successfully started to complete job termination"), 0);
    // Three filings leave one completed step, and the job's other step is still counted as idle.
    EXPECT_EQ(daemon.completedSteps, 1);
    EXPECT_EQ(daemon.idleSteps, 1);
    sj->rel_ref("test");
    // The other step's end is the job's.
    requeue(kx->step(1), Step::REMOVED);
    ASSERT_TRUE(log.wait_for("TERMINATE_JOB: Job host.rq.12 is terminating.", 10000));
    // Waiting for the thread's last line keeps the daemon alive until the thread has finished with
    // it.
    EXPECT_TRUE(threadEnded(log, "host.rq.12"));
}

// Each row combines a job type with two conditions that decide whether the end of the job's single
// step counts towards termination.
struct EndCase {
    const char* name;
    int jobType;
    bool completing;
    bool fromJobQueue;
    bool terminates;
};

class EndedStepCountTest : public StepRequeueTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndedStepCountTest, OnlyCountedEndsTerminateTheJob) {
    LogCapture log(D_ALWAYS | D_SCHEDD | D_LOCKING);
    const EndCase& c = GetParam();
    KxJob* kx = newJob(20, 1, c.jobType);
    String id = kx->id();
    // This reference is kept through the termination, so sj stays valid for the checks below. The
    // thread's release is then not the last one, which threadEnded allows for.
    ScheddJob* sj = daemon.findJob(id);
    ASSERT_NE(sj, nullptr);
    if (c.completing) sj->setCompleting();
    ScheddStep* ss = daemon.findStep(kx->step(0), "test");
    ASSERT_NE(ss, nullptr);
    if (c.fromJobQueue) ss->setStepFlag(STEP_FROM_JOB_QUEUE);
    ss->lockStep("test");
    daemon.requeueStep(ss, Step::COMPLETED);
    ss->unlockStep("test");
    ss->rel_stepRef("test");

    if (c.terminates) {
        ASSERT_TRUE(log.wait_for("TERMINATE_JOB: Job host.rq.20 is terminating.", 10000));
        EXPECT_TRUE(threadEnded(log, "host.rq.20"));
        EXPECT_EQ(log.count("successfully started to complete job termination"), 1);
    } else {
        EXPECT_EQ(sj->endedStepCount(), 0);
        EXPECT_EQ(log.count("successfully started to complete job termination"), 0);
        // The uncounted end leaves the job in place, so the test terminates it by hand. Both
        // branches can then share the final check that the job is gone.
        daemon.terminateJob(kx);
    }
    rel_job_ref_logged(sj, "test");
    // The job may disappear a little later than this point, so the lookup is repeated. Each
    // successful lookup adds a reference, which must be returned or the polling itself would keep
    // the job alive.
    EXPECT_TRUE(eventually([&] {
        ScheddJob* j = daemon.findJob(id);
        if (j) j->rel_ref("test");
        return j == nullptr;
    }));
}

// A batch step's end counts unless the step carries STEP_FROM_JOB_QUEUE. An interactive step's end
// counts only once the job has been marked as completing.
INSTANTIATE_TEST_SUITE_P(Cases, EndedStepCountTest,
                         ::testing::Values(EndCase{"Batch", Job::BATCH, false, false, true},
                                           EndCase{"BatchFromJobQueue", Job::BATCH, false, true, false},
                                           EndCase{"InteractiveNotCompleting", Job::INTERACTIVE_JOB, false, false,
                                                   false},
                                           EndCase{"InteractiveCompleting", Job::INTERACTIVE_JOB, true, false, true}),
                         [](const ::testing::TestParamInfo<EndCase>& p) { return std::string(p.param.name); });

// Steps of one job ending at once on different threads start one
// termination, not several.
TEST_F(StepRequeueTest, StepsEndingAtOnceTerminateTheJobOnce) {
    LogCapture log(D_ALWAYS | D_SCHEDD | D_LOCKING);
    constexpr int kSteps = 8;
    KxJob* kx = newJob(30, kSteps);
    String id = kx->id();
    std::vector<ScheddStep*> records;
    // The records are looked up before the threads start. Their references keep each one valid for
    // its unlock, even if another thread has ended the last step and the job is already
    // terminating.
    for (int i = 0; i < kSteps; ++i) {
        records.push_back(daemon.findStep(kx->step(i), "test"));
        ASSERT_NE(records.back(), nullptr);
    }
    // The threads spin on this flag, so they reach requeueStep close together rather than in the
    // order in which they were created.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // Each thread captures its own copy of i; a reference would follow the loop variable as it
    // moves on to the next step.
    for (int i = 0; i < kSteps; ++i)
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            records[i]->lockStep("test");
            daemon.requeueStep(records[i], Step::COMPLETED);
            records[i]->unlockStep("test");
        });
    go = true;
    for (auto& t : threads) t.join();
    for (ScheddStep* ss : records) ss->rel_stepRef("test");
    ASSERT_TRUE(log.wait_for("TERMINATE_JOB: Job host.rq.30 is terminating.", 10000));
    ASSERT_TRUE(threadEnded(log, "host.rq.30"));
    // Each thread holds only its own step's lock, so those locks do not keep the eight ends apart.
    // The count of ended steps must still pick a single one as the last.
    EXPECT_EQ(log.count("successfully started to complete job termination"), 1);
    EXPECT_EQ(log.count("TERMINATE_JOB: Job host.rq.30"), 1);
    EXPECT_EQ(daemon.completedSteps, kSteps);
}

TEST_F(StepRequeueTest, WithoutAJobNoThreadStarts) {
    // A null job is refused with a negative result.
    EXPECT_LT(daemon.startStepsTerminatedThread(nullptr), 0);
}

}  // namespace
