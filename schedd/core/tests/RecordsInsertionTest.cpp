// Job insertion, termination and the step counters: a job and its steps
// filed and counted, duplicates refused with nothing changed, the new
// step's machine statuses synchronised, and a terminated job gone from the
// store and the trees (with its history record when accounting is on).
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "core/ScheddRecords.h"
#include "core/ScheddStep.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Step.h"
#include "records/StepVars.h"
#include "store/HistoryFile.h"
#include "store/JobQueue.h"

namespace {

// The step flags of a hold type, as the job command file sets both.
unsigned hold_flags(int hold) {
    // Two sets of names meet here: the case labels are hold types kept in StepVars, the returned
    // values are bits for Step::setFlags. USERSYS_HOLD gives both bits. NO_HOLD has no case of its
    // own and gives 0, so OR-ing the result into a step's flags then changes nothing.
    switch (hold) {
        case StepVars::USER_HOLD:
            return USER_HOLD;
        case StepVars::SYSTEM_HOLD:
            return SYSTEM_HOLD;
        case StepVars::USERSYS_HOLD:
            return USER_HOLD | SYSTEM_HOLD;
        default:
            return 0;
    }
}

// Atomic because a job can be destroyed on the daemon's termination thread while the test thread
// polls the count. It belongs to the whole process, so the fixture resets it in SetUp.
std::atomic<int> g_jobsGone{0};

class WatchedJob : public KxJob {
public:
    ~WatchedJob() override { ++g_jobsGone; }
};

// The hold has a default, so {Step::IDLE} alone describes an idle step without a hold.
struct StepSpec {
    int state;
    int hold = StepVars::NO_HOLD;
};

// Steps are numbered 0, 1, 2 by position unless numbers are given; a non-empty list must have at
// least as many entries as there are steps. Numbers {0, 1, 1, 2} for job 3 of hostA make two steps
// that are both called hostA.3.1. The job belongs to the caller until insertJob answers 0.
KxJob* make_job(const char* host, int number, const std::vector<StepSpec>& steps,
                const std::vector<int>& numbers = {}) {
    auto* job = new WatchedJob;
    job->setScheddHost(host);
    job->setNumber(number);
    job->setName("insertion");
    for (size_t i = 0; i < steps.size(); ++i) {
        Step* s = Step::_allocFcn();
        s->setNumber(numbers.empty() ? static_cast<int>(i) : numbers[i]);
        s->setState(steps[i].state);
        s->stepVars().hold = steps[i].hold;
        // The hold is recorded twice, as a type in the step's variables and as bits in its flags.
        // The bits are OR-ed in so that flags set at allocation stay.
        s->setFlags(s->flags() | hold_flags(steps[i].hold));
        job->addStep(s);
    }
    return job;
}

// The comparison is written out counter by counter. A counter added to StepCounters must be added
// here too, or the tests that expect nothing else to move will not notice it.
bool same(const KxDaemon::StepCounters& a, const KxDaemon::StepCounters& b) {
    return a.running == b.running && a.starting == b.starting && a.pending == b.pending && a.idle == b.idle &&
           a.unexpanded == b.unexpanded && a.held == b.held && a.removed == b.removed &&
           a.removePending == b.removePending && a.completed == b.completed && a.notRun == b.notRun &&
           a.preemptPending == b.preemptPending && a.preempted == b.preempted && a.resumePending == b.resumePending &&
           a.submitted == b.submitted;
}

class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal. On failure path_ stays empty, which TerminateTest checks before it
        // uses the directory.
        char tmpl[] = "/tmp/wqrecords.XXXXXX";
        if (const char* d = mkdtemp(tmpl)) path_ = d;
    }
    ~TempDir() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// googletest builds a new fixture, and so a new daemon, for each test, which is why the tests can
// expect exact counts. The previous fixture is destroyed before the next SetUp, so jobs that went
// with the old daemon are wiped from g_jobsGone by the reset.
class RecordsInsertionTest : public ::testing::Test {
protected:
    void SetUp() override { g_jobsGone = 0; }
    int jobCount() { return daemon.trees().ScheddJobTree.count(); }
    int stepCount() { return daemon.trees().ScheddStepTree.count(); }

    KxDaemon daemon;
};

TEST_F(RecordsInsertionTest, AJobOfThreeStepsIsFiledAndCounted) {
    LogCapture log(D_ALWAYS | D_LOCKING);
    KxJob* job = make_job("hostA", 1, {{Step::IDLE}, {Step::IDLE, StepVars::USER_HOLD}, {Step::DEFERRED}});
    ASSERT_EQ(daemon.insertJob(job, 0), 0);
    EXPECT_EQ(jobCount(), 1);
    EXPECT_EQ(stepCount(), 3);
    String id("hostA.1");
    ScheddJob* sj = daemon.findJob(id);
    ASSERT_NE(sj, nullptr);
    EXPECT_EQ(sj->job(), job);
    EXPECT_EQ(sj->stepCount(), 3);
    // The tree, three steps and this look-up.
    EXPECT_EQ(sj->display_ref(), 5);
    // findJob leaves a reference with its caller, which is the fifth one counted above. It has to
    // be given back, or the record would outlive its removal from the trees.
    sj->rel_ref("test");
    for (const char* sid : {"hostA.1.0", "hostA.1.1", "hostA.1.2"}) {
        ScheddStep* ss = daemon.findStep(String(sid), "test");
        ASSERT_NE(ss, nullptr) << sid;
        // This flag follows the second argument of insertJob: 0 leaves it clear, while 1 marks the
        // steps as coming from the job queue.
        EXPECT_FALSE(ss->hasStepFlag(STEP_FROM_JOB_QUEUE));
        ss->rel_stepRef("test");
        EXPECT_EQ(log.count(std::string("insertStep: Step ") + sid + " reference count incremented to 1."), 1);
    }
    KxDaemon::StepCounters c = daemon.stepCounters();
    // A held step is counted twice, once for its state and once for its hold. The plain idle step
    // and the held idle step therefore give idle 2 and held 1, and the deferred step raises none
    // of the counters checked here.
    EXPECT_EQ(c.idle, 2);
    EXPECT_EQ(c.held, 1);
    EXPECT_EQ(c.running + c.pending + c.starting + c.completed, 0);
}

TEST_F(RecordsInsertionTest, ADuplicateJobIsRefusedAndChangesNothing) {
    LogCapture log(D_ALWAYS);
    ASSERT_EQ(daemon.insertJob(make_job("hostA", 2, {{Step::IDLE}, {Step::RUNNING}}), 0), 0);
    KxDaemon::StepCounters before = daemon.stepCounters();
    String id("hostA.2");
    ScheddJob* sj = daemon.findJob(id);
    ASSERT_NE(sj, nullptr);
    // This count includes the reference taken by the look-up above. It is compared again after the
    // refusal, so a reference left behind on the filed record by the second insertJob would show.
    int refs = sj->display_ref();
    KxJob* original = sj->job();

    KxJob* again = make_job("hostA", 2, {{Step::IDLE}, {Step::RUNNING}});
    // The answer 1 means refused and 0 means filed. It also decides ownership: after 0 the daemon
    // has the job, after 1 the caller must delete it.
    EXPECT_EQ(daemon.insertJob(again, 0), 1);
    EXPECT_EQ(log.count("insertJob: ATTENTION Job hostA.2 is a duplicate."), 1);
    EXPECT_EQ(jobCount(), 1);
    EXPECT_EQ(stepCount(), 2);
    EXPECT_TRUE(same(daemon.stepCounters(), before));
    EXPECT_EQ(sj->display_ref(), refs);
    EXPECT_EQ(sj->job(), original);
    // The refused job is still the caller's.
    EXPECT_EQ(g_jobsGone.load(), 0);
    delete again;
    sj->rel_ref("test");
}

// The numbers go to make_job, and duplicate is the full id of the step at which the insertion must
// stop.
struct RefusedCase {
    const char* name;
    std::vector<int> numbers;
    const char* duplicate;
};

class RefusedStepsTest : public RecordsInsertionTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedStepsTest, AJobWithDuplicateStepNumbersIsRefusedWhole) {
    LogCapture log(D_ALWAYS);
    const RefusedCase& c = GetParam();
    // One good job is filed first, so that "nothing changed" is measured against counts that are
    // not all zero: one job, one step and one idle step.
    ASSERT_EQ(daemon.insertJob(make_job("hostA", 1, {{Step::IDLE}}), 0), 0);
    KxDaemon::StepCounters before = daemon.stepCounters();
    // One idle step is made for each number, which keeps the two lists passed to make_job the same
    // length.
    std::vector<StepSpec> steps(c.numbers.size(), StepSpec{Step::IDLE});
    KxJob* job = make_job("hostA", 3, steps, c.numbers);
    EXPECT_EQ(daemon.insertJob(job, 0), 1);
    EXPECT_EQ(log.count(std::string("insertStep: ATTENTION Step ") + c.duplicate + " is a duplicate."), 1);
    EXPECT_EQ(log.count(std::string("insertJob: Cannot insert Step ") + c.duplicate + " into ScheddStep tree."), 1);
    EXPECT_EQ(log.count("insertJob: ATTENTION Job hostA.3 is refused; nothing of it was inserted."), 1);
    // Nothing of it is filed; the daemon goes on.
    EXPECT_EQ(jobCount(), 1);
    EXPECT_EQ(stepCount(), 1);
    String id("hostA.3");
    EXPECT_EQ(daemon.findJob(id), nullptr);
    // In all the cases step 0 comes first and is acceptable by itself, so finding nothing here
    // shows that steps filed before the duplicate was met are taken out again.
    EXPECT_EQ(daemon.findStep(String("hostA.3.0"), "test"), nullptr);
    EXPECT_TRUE(same(daemon.stepCounters(), before));
    delete job;
    // A later good job still goes in.
    EXPECT_EQ(daemon.insertJob(make_job("hostA", 4, {{Step::IDLE}}), 0), 0);
    EXPECT_EQ(jobCount(), 2);
}

INSTANTIATE_TEST_SUITE_P(Numbers, RefusedStepsTest,
                         ::testing::Values(RefusedCase{"TwoTheSame", {0, 0}, "hostA.3.0"},
                                           RefusedCase{"LastRepeatsFirst", {0, 1, 2, 0}, "hostA.3.0"},
                                           RefusedCase{"MiddlePair", {0, 1, 1, 2}, "hostA.3.1"}),
                         [](const ::testing::TestParamInfo<RefusedCase>& p) { return std::string(p.param.name); });

TEST_F(RecordsInsertionTest, AJobWithAStepAlreadyFiledIsRefused) {
    LogCapture log(D_ALWAYS);
    KxJob* job = make_job("hostA", 5, {{Step::IDLE}, {Step::IDLE}});
    // Its second step got into the step tree on its own.
    ASSERT_NE(daemon.getStep(job->step(1), "test"), nullptr);
    EXPECT_EQ(daemon.insertJob(job, 0), 1);
    EXPECT_EQ(log.count("insertJob: Cannot insert Step hostA.5.1 into ScheddStep tree."), 1);
    EXPECT_EQ(jobCount(), 0);
    // The one step left is the one getStep filed. The refusal withdrew hostA.5.0, which insertJob
    // had to file first, but left alone the entry that was there before.
    EXPECT_EQ(stepCount(), 1);
    // Filing through getStep does not touch the counters, and the refused job's steps are not
    // counted either.
    EXPECT_EQ(daemon.stepCounters().idle, 0);
    // A plain delete is not enough here, since one of the steps is still in the step tree;
    // deleteJob takes it out as well.
    daemon.deleteJob(job);
    EXPECT_EQ(stepCount(), 0);
}

TEST_F(RecordsInsertionTest, InsertStepRefusesAKnownStep) {
    LogCapture log(D_ALWAYS);
    KxJob* job = make_job("hostA", 6, {{Step::IDLE}});
    ASSERT_EQ(daemon.insertJob(job, 0), 0);
    // insertStep reports a refusal with a null pointer, where insertJob answers 1. The step was
    // counted once when its job was filed, so idle must stay at 1.
    EXPECT_EQ(daemon.insertStep(job->step(0), 0), nullptr);
    EXPECT_EQ(log.count("insertStep: ATTENTION Step hostA.6.0 is a duplicate."), 1);
    EXPECT_EQ(daemon.stepCounters().idle, 1);
}

TEST_F(RecordsInsertionTest, ManyArrivalsOfOneJobFileItOnce) {
    constexpr int kThreads = 8;
    std::vector<KxJob*> copies;
    // All copies are made before the first thread starts, so the threads compete in insertJob and
    // the vector does not change while they read it.
    for (int i = 0; i < kThreads; ++i) copies.push_back(make_job("hostA", 7, {{Step::IDLE}, {Step::IDLE}}));
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // Each thread settles the ownership of its own copy: the accepted one stays with the
            // daemon, a refused one is deleted at once. Eight copies bring sixteen steps, yet just
            // two may be filed and counted.
            if (daemon.insertJob(copies[i], 0) == 0)
                ++accepted;
            else
                delete copies[i];
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(jobCount(), 1);
    EXPECT_EQ(stepCount(), 2);
    EXPECT_EQ(daemon.stepCounters().idle, 2);
}

TEST_F(RecordsInsertionTest, StepsFromTheJobQueueAreCountedButDoNotEndTheirJob) {
    KxJob* job = make_job("hostA", 8, {{Step::COMPLETED}, {Step::COMPLETED}, {Step::COMPLETED}});
    // With 1 the steps are filed as read back from the job queue. All three have completed and are
    // counted as such, but none is added to the record's ended steps, so the job is not terminated
    // by being loaded.
    ASSERT_EQ(daemon.insertJob(job, 1), 0);
    EXPECT_EQ(daemon.stepCounters().completed, 3);
    String id("hostA.8");
    ScheddJob* sj = daemon.findJob(id);
    ASSERT_NE(sj, nullptr);
    EXPECT_EQ(sj->endedStepCount(), 0);
    sj->rel_ref("test");
    ScheddStep* ss = daemon.findStep(String("hostA.8.2"), "test");
    ASSERT_NE(ss, nullptr);
    EXPECT_TRUE(ss->hasStepFlag(STEP_FROM_JOB_QUEUE));
    ss->rel_stepRef("test");
    EXPECT_EQ(jobCount(), 1);
}

TEST_F(RecordsInsertionTest, ANewJobWhoseStepsHaveAllEndedIsTerminated) {
    LogCapture log(D_ALWAYS | D_SCHEDD);
    // With 0 the ended steps do count towards the end of the job. Completed, removed and not run
    // are all end states, so the third step brings the ended count to the step count and
    // termination starts.
    ASSERT_EQ(daemon.insertJob(make_job("hostA", 9, {{Step::COMPLETED}, {Step::REMOVED}, {Step::NOT_RUN}}), 0), 0);
    // The termination thread takes it out of the trees (no store is open).
    EXPECT_TRUE(eventually([&] { return g_jobsGone.load() == 1; }));
    // The trees are read at once, without polling. This relies on the job being destroyed after it
    // has left both trees, so the wait above must come first.
    EXPECT_EQ(jobCount(), 0);
    EXPECT_EQ(stepCount(), 0);
    EXPECT_EQ(log.count("TERMINATE_JOB: Job hostA.9 is terminating."), 1);
}

struct CountCase {
    const char* name;
    int state;
    int hold;
    // A pointer to member lets one test body check whichever counter the case names.
    int KxDaemon::StepCounters::*counter;  // null: no state counter
    bool held;
};

class StepCountTest : public RecordsInsertionTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(StepCountTest, TheStateAndTheHoldTypeChooseTheCounters) {
    const CountCase& c = GetParam();
    Step* s = Step::_allocFcn();
    // The step belongs to no job here, so the test holds its own reference and gives it back at
    // the end.
    s->get_ref();
    s->setState(c.state);
    s->stepVars().hold = c.hold;
    s->setFlags(s->flags() | hold_flags(c.hold));
    KxDaemon::StepCounters before = daemon.stepCounters();
    daemon.setStepCounts(s);
    KxDaemon::StepCounters after = daemon.stepCounters();
    // The expected changes are checked and then taken back, so that one comparison covers all the
    // other counters. For RunningSystemHold, running and held go from 0 to 1, are set back to 0,
    // and after must then equal before.
    if (c.counter) {
        EXPECT_EQ(after.*(c.counter), before.*(c.counter) + 1);
        after.*(c.counter) -= 1;
    }
    EXPECT_EQ(after.held, before.held + (c.held ? 1 : 0));
    after.held = before.held;
    // Nothing else moved.
    EXPECT_TRUE(same(after, before));
    s->rel_ref();
}

using SC = KxDaemon::StepCounters;
// The held counter depends on the state as well as on the hold type. A running step under a system
// hold is held, a completed one under a user hold is not, and a vacated or reject pending step
// counts nowhere despite its hold. The state HOLD without a hold type does not raise held either.
INSTANTIATE_TEST_SUITE_P(
    States, StepCountTest,
    ::testing::Values(CountCase{"Idle", Step::IDLE, 0, &SC::idle, false},
                      CountCase{"Pending", Step::PENDING, 0, &SC::pending, false},
                      CountCase{"Starting", Step::STARTING, 0, &SC::starting, false},
                      CountCase{"RunningSystemHold", Step::RUNNING, StepVars::SYSTEM_HOLD, &SC::running, true},
                      CountCase{"RemovePendingUserHold", Step::REMOVE_PENDING, StepVars::USER_HOLD, &SC::removePending,
                                true},
                      CountCase{"CompletedUserHold", Step::COMPLETED, StepVars::USER_HOLD, &SC::completed, false},
                      CountCase{"Removed", Step::REMOVED, 0, &SC::removed, false},
                      CountCase{"NotRun", Step::NOT_RUN, 0, &SC::notRun, false},
                      CountCase{"UnexpandedUserHold", Step::UNEXPANDED, StepVars::USER_HOLD, &SC::unexpanded, true},
                      CountCase{"IdleHoldThree", Step::IDLE, StepVars::USERSYS_HOLD, &SC::idle, true},
                      CountCase{"Preempted", Step::PREEMPTED, 0, &SC::preempted, false},
                      CountCase{"PreemptPending", Step::PREEMPT_PENDING, 0, &SC::preemptPending, false},
                      CountCase{"ResumePending", Step::RESUME_PENDING, 0, &SC::resumePending, false},
                      CountCase{"RejectPendingNotCounted", Step::REJECT_PENDING, StepVars::USER_HOLD, nullptr, false},
                      CountCase{"HoldNotCounted", Step::HOLD, 0, nullptr, false},
                      CountCase{"VacatedNotCounted", Step::VACATED, StepVars::SYSTEM_HOLD, nullptr, false}),
    [](const ::testing::TestParamInfo<CountCase>& p) { return std::string(p.param.name); });

TEST_F(RecordsInsertionTest, ANewRemovePendingStepMovesItsPendingMachinesToAllTasksStarted) {
    KxJob* job = make_job("hostA", 10, {{Step::REMOVE_PENDING}});
    Step* s = job->step(0);
    WqMachine* m1 = Machine::get_machine("records-m1.example");
    WqMachine* m2 = Machine::get_machine("records-m2.example");
    ASSERT_NE(m1, nullptr);
    ASSERT_NE(m2, nullptr);
    // The two machines start from different states. Insertion must change the first from 7 to
    // Status::RUNNING and leave the second, already at SOME_RUNNING, as it is.
    s->addMachine(m1)->state(7);
    s->addMachine(m2)->state(Status::SOME_RUNNING);
    ASSERT_EQ(daemon.insertJob(job, 0), 0);
    EXPECT_EQ(s->statusOf(m1)->state(), Status::RUNNING);
    EXPECT_EQ(s->statusOf(m2)->state(), Status::SOME_RUNNING);
    EXPECT_EQ(daemon.stepCounters().removePending, 1);
    // Out of the trees before the machines' queues go with the process.
    daemon.deleteJob(job);
}

// Adds a spool directory with a real job queue to the daemon, so that termination has a store to
// remove the job from.
class TerminateTest : public RecordsInsertionTest {
protected:
    void SetUp() override {
        // The base SetUp must still be called, since it resets g_jobsGone. The spool directory is
        // set before the queue is created. A failed ASSERT here makes googletest skip the test
        // body.
        RecordsInsertionTest::SetUp();
        ASSERT_FALSE(dir.path().empty());
        daemon.setSpoolDirectory(dir.path().c_str());
        ASSERT_EQ(std::string(daemon.createJobQueue().c_str()), "");
    }
    // The environment belongs to the process, so without this later tests would be pointed at a
    // configuration file in a directory that is gone.
    void TearDown() override { ::unsetenv("WAVEQ_CONFIG"); }

    // Job accounting on or off through the configuration, as at start-up.
    void configure(bool accounting) {
        std::string config = dir.path() + "/Waveq_config";
        std::ofstream f(config);
        f << "SPOOL = " << dir.path() << "\n";
        f << "HISTORY = " << history() << "\n";
        if (accounting) f << "ACCT = A_ON\n";
        // Closing writes out the buffered text. It must happen before init_params, which would
        // otherwise find an incomplete file.
        f.close();
        ::setenv("WAVEQ_CONFIG", config.c_str(), 1);
        daemon.init_params();
    }
    std::string history() const { return dir.path() + "/history"; }
    int historyRecords() {
        std::vector<std::string> ids;
        int n = JobHistoryFile::read(history().c_str(), [&](Job* j) {
            // The callback owns the job it is given. The id is copied into a std::string before
            // the job is deleted, as the pointer from c_str would not outlive it.
            ids.push_back(j->id().c_str());
            delete j;
            return 0;
        });
        if (n > 0) lastHistoryId = ids.back();
        return n;
    }

    TempDir dir;
    std::string lastHistoryId;
};

TEST_F(TerminateTest, TerminationRemovesTheJobFromStoreAndTrees) {
    configure(false);
    KxJob* job = make_job("hostA", 11, {{Step::COMPLETED}, {Step::COMPLETED}});
    JobQueue* q = daemon.jobQueueStore();
    ASSERT_EQ(q->store(*job, 1), 0);
    // Inserted with 1 so that the completed steps do not start the termination thread. The test
    // calls terminateJob itself, and nothing else competes for the job.
    ASSERT_EQ(daemon.insertJob(job, 1), 0);
    ASSERT_EQ(q->count(), 1);
    EXPECT_EQ(daemon.terminateJob(job), 0);
    EXPECT_EQ(q->count(), 0);
    EXPECT_EQ(jobCount(), 0);
    EXPECT_EQ(stepCount(), 0);
    // The job was destroyed inside terminateJob, so the pointer must not be used from here on.
    EXPECT_EQ(g_jobsGone.load(), 1);
    // Accounting off: no history record.
    struct stat st;
    // Either a missing or an empty file will do. The size is read only when stat succeeded, since
    // st is not filled in otherwise.
    EXPECT_TRUE(::stat(history().c_str(), &st) != 0 || st.st_size == 0);
}

TEST_F(TerminateTest, WithJobAccountingTheHistoryRecordIsWrittenFirst) {
    configure(true);
    ASSERT_NE(daemon.jobHistory(), nullptr);
    KxJob* job = make_job("hostA", 12, {{Step::COMPLETED}});
    ASSERT_EQ(daemon.jobQueueStore()->store(*job, 1), 0);
    ASSERT_EQ(daemon.insertJob(job, 1), 0);
    EXPECT_EQ(daemon.terminateJob(job), 0);
    // This call must come before the next check, because reading the history is what sets
    // lastHistoryId.
    EXPECT_EQ(historyRecords(), 1);
    EXPECT_EQ(lastHistoryId, "hostA.12");
    EXPECT_EQ(daemon.jobQueueStore()->count(), 0);
    EXPECT_EQ(jobCount(), 0);
}

TEST_F(TerminateTest, AJobTheStoreDoesNotHoldStillLeavesTheTrees) {
    configure(false);
    // An idle step keeps the job from ending by itself, so the call below is what terminates it.
    KxJob* job = make_job("hostA", 13, {{Step::IDLE}});
    ASSERT_EQ(daemon.insertJob(job, 0), 0);
    // Not stored: the store answers 1, the trees let go all the same.
    EXPECT_EQ(daemon.terminateJob(job), 1);
    EXPECT_EQ(jobCount(), 0);
    EXPECT_EQ(stepCount(), 0);
}

}  // namespace
