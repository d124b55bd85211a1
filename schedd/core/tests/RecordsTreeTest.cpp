// The job and step trees: who holds which reference after find, get and
// delete, the byte order of identifiers, the dumps, and lookups from many
// threads at once.
#include <atomic>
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
#include "records/Reservation.h"
#include "records/Step.h"

namespace {

// Counts the destruction of the jobs a test makes.
std::atomic<int> g_jobsGone{0};

// Jobs are destroyed through KxJob pointers deep inside the daemon, so the count is kept in an
// overridden destructor. It is atomic because the threaded test destroys jobs on several threads
// at once.
class WatchedJob : public KxJob {
public:
    ~WatchedJob() override { ++g_jobsGone; }
};

// The identifiers that the tests look up follow from these arguments: "hostA", 4 and two steps
// give job hostA.4 with steps hostA.4.0 and hostA.4.1. The caller gets a bare object and must hand
// it to the daemon, by filing it or through deleteJob, which also disposes of a job that was never
// filed.
KxJob* make_job(const char* host, int number, int steps) {
    auto* job = new WatchedJob;
    job->setScheddHost(host);
    job->setNumber(number);
    job->setName("tree");
    for (int i = 0; i < steps; ++i) {
        Step* s = Step::_allocFcn();
        s->setNumber(i);
        job->addStep(s);
    }
    return job;
}

class RecordsTreeTest : public ::testing::Test {
protected:
    // The counter is shared by the whole process, so each test has to start from zero to be able
    // to expect exact numbers.
    void SetUp() override { g_jobsGone = 0; }

    // Files the job and its steps as insertion does, without queueing.
    ScheddJob* file(KxJob* job) {
        // The job goes in before its steps: a step filed while its job is not in the tree gets a
        // record whose getJob() is null, and would then hold no reference on the job.
        ScheddJob* sj = daemon.getJob(job);
        for (int i = 0; i < job->stepCount(); ++i) daemon.getStep(job->step(i), "test");
        return sj;
    }
    int jobCount() { return daemon.trees().ScheddJobTree.count(); }
    int stepCount() { return daemon.trees().ScheddStepTree.count(); }

    KxDaemon daemon;
};

TEST_F(RecordsTreeTest, GetJobFilesOnceAndTheTreeHoldsOneReference) {
    KxJob* job = make_job("hostA", 1, 0);
    ScheddJob* sj = daemon.getJob(job);
    ASSERT_NE(sj, nullptr);
    EXPECT_EQ(sj->job(), job);
    // The one reference is the tree's. getJob gives none to its caller, so this test has nothing
    // to release.
    EXPECT_EQ(sj->display_ref(), 1);
    // A second get gives the same record and takes nothing.
    EXPECT_EQ(daemon.getJob(job), sj);
    EXPECT_EQ(sj->display_ref(), 1);
    EXPECT_EQ(jobCount(), 1);
}

TEST_F(RecordsTreeTest, FindJobHandsOutAReferenceThatTheCallerGivesBack) {
    LogCapture log(D_ALWAYS | D_LOCKING);
    ScheddJob* sj = file(make_job("hostA", 2, 0));
    String id("hostA.2");
    ScheddJob* found = daemon.findJob(id);
    ASSERT_EQ(found, sj);
    // One reference for the tree and one for the caller of findJob.
    EXPECT_EQ(sj->display_ref(), 2);
    EXPECT_EQ(log.count("virtual ScheddJob* KxDaemon::doFindJob(string&): Job hostA.2, jobRef count incremented to 2."),
              1);
    EXPECT_EQ(log.count("KxDaemon::findJob: Attempting to get globalScheddTreeLock, value = 1"), 1);
    EXPECT_EQ(log.count("KxDaemon::findJob: Got globalScheddTreeLock lock, value = 0"), 1);
    EXPECT_EQ(log.count("KxDaemon::findJob: Releasing globalScheddTreeLock, value = 0"), 1);
    found->rel_ref("test");
    EXPECT_EQ(sj->display_ref(), 1);
    String other("hostA.3");
    // A miss hands out null and therefore no reference to give back.
    EXPECT_EQ(daemon.findJob(other), nullptr);
}

TEST_F(RecordsTreeTest, StepsHoldTheirJobAndFindStepCounts) {
    LogCapture log(D_ALWAYS | D_LOCKING);
    KxJob* job = make_job("hostA", 4, 2);
    ScheddJob* sj = file(job);
    // The tree's reference and one per step.
    EXPECT_EQ(sj->display_ref(), 3);
    EXPECT_EQ(stepCount(), 2);

    // The second argument is the name that the lock messages below begin with.
    ScheddStep* byId = daemon.findStep(String("hostA.4.1"), "caller");
    ASSERT_NE(byId, nullptr);
    EXPECT_EQ(byId->getStep(), job->step(1));
    EXPECT_EQ(byId->getJob(), sj);
    EXPECT_EQ(byId->stepRefCount(), 2);
    // Checked before the second lookup, which runs under the same name and could add lines of its
    // own.
    EXPECT_EQ(log.count("caller: Attempting to get share of globalScheddTreeLock, value = 1"), 1);
    EXPECT_EQ(log.count("caller: Got share of globalScheddTreeLock lock, value = 0"), 1);
    EXPECT_EQ(log.count("virtual ScheddStep* KxDaemon::doFindStep(const string&, const char*): Step hostA.4.1 "
                        "stepRef count incremented to 2."),
              1);
    // Looking up by the step object reaches the same record as its identifier does, and counts
    // again: the tree, byId and byStep make 3. The two releases below leave the tree's reference,
    // which is what keeps byId valid for the last check.
    ScheddStep* byStep = daemon.findStep(job->step(1), "caller");
    EXPECT_EQ(byStep, byId);
    EXPECT_EQ(byId->stepRefCount(), 3);
    byStep->rel_stepRef("test");
    byId->rel_stepRef("test");
    EXPECT_EQ(byId->stepRefCount(), 1);
    EXPECT_EQ(daemon.findStep(String("hostA.4.2"), "caller"), nullptr);
}

TEST_F(RecordsTreeTest, GetStepTwiceAddsOnlyTheTreesReference) {
    KxJob* job = make_job("hostA", 5, 1);
    daemon.getJob(job);
    ScheddStep* first = daemon.getStep(job->step(0), "test");
    ScheddStep* second = daemon.getStep(job->step(0), "test");
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->stepRefCount(), 1);
}

TEST_F(RecordsTreeTest, AStepWhoseJobIsNotFiledHasNoJobRecord) {
    KxJob* job = make_job("hostA", 6, 1);
    // Filed directly, without getJob for the job first, which is the order that file() avoids.
    ScheddStep* ss = daemon.getStep(job->step(0), "test");
    ASSERT_NE(ss, nullptr);
    EXPECT_EQ(ss->getJob(), nullptr);
    // The step leaves the tree with the job; the job was never filed, so
    // the job object goes too.
    daemon.deleteJob(job);
    EXPECT_EQ(stepCount(), 0);
    EXPECT_EQ(g_jobsGone.load(), 1);
}

TEST_F(RecordsTreeTest, DeleteJobEmptiesBothTreesAndDestroysTheRecord) {
    LogCapture log(D_ALWAYS);
    KxJob* job = make_job("hostA", 7, 3);
    file(job);
    ASSERT_EQ(stepCount(), 3);
    // The record carries four references here, the tree's and one for each of the three steps. All
    // must be dropped for the job to be destroyed, so removing the steps is part of the deletion.
    // The job pointer is dangling afterwards.
    daemon.deleteJob(job);
    EXPECT_EQ(jobCount(), 0);
    EXPECT_EQ(stepCount(), 0);
    EXPECT_EQ(g_jobsGone.load(), 1);
    EXPECT_EQ(log.count("Job hostA.7, jobRef count decremented to 0. Job deleted."), 1);
}

TEST_F(RecordsTreeTest, AHeldJobOutlivesItsDeletionUntilTheLastRelease) {
    LogCapture log(D_ALWAYS | D_LOCKING);
    KxJob* job = make_job("hostA", 8, 1);
    file(job);
    String id("hostA.8");
    // The third reference, beside the tree's and the step's. deleteJob takes back those two, so
    // the count of 1 seen after it is this one alone.
    ScheddJob* held = daemon.findJob(id);
    ASSERT_NE(held, nullptr);
    daemon.deleteJob(job);
    EXPECT_EQ(jobCount(), 0);
    EXPECT_EQ(stepCount(), 0);
    EXPECT_EQ(daemon.findJob(id), nullptr);
    EXPECT_EQ(g_jobsGone.load(), 0);
    EXPECT_EQ(held->display_ref(), 1);
    EXPECT_EQ(log.count("Job deleted."), 0);
    // Returns the count that is left and logs under the given name. At 0 the record and its job
    // are gone, so held must not be used after this line.
    EXPECT_EQ(rel_job_ref_logged(held, "test"), 0);
    EXPECT_EQ(g_jobsGone.load(), 1);
    EXPECT_EQ(log.count("test: Job hostA.8, jobRef count decremented to 0. Job deleted."), 1);
}

TEST_F(RecordsTreeTest, DeleteJobStopsTheHeartbeatOfAnApiJob) {
    KxJob* job = make_job("hostA", 15, 1);
    job->setJobType(Job::INTERACTIVE_JOB);
    ScheddJob* sj = file(job);
    ASSERT_NE(sj->heartbeat(), nullptr);
    EXPECT_EQ(sj->heartbeat()->interval(), ScheddJob::kHeartbeatMs);
    String id("hostA.15");
    // Without this reference deleteJob would destroy the record, and the timer could not be looked
    // at afterwards.
    ScheddJob* held = daemon.findJob(id);
    ASSERT_EQ(held, sj);
    daemon.deleteJob(job);
    // Still held here: the record and its (stopped) timer live on.
    ASSERT_NE(held->heartbeat(), nullptr);
    EXPECT_EQ(held->heartbeat()->interval(), 0);
    EXPECT_EQ(g_jobsGone.load(), 0);
    held->rel_ref("test");
    EXPECT_EQ(g_jobsGone.load(), 1);
}

TEST_F(RecordsTreeTest, DeletingAJobThatWasNeverFiledDeletesTheObject) {
    KxJob* job = make_job("hostA", 9, 2);
    // No tree holds this job, so there is no reference count to run down; deleteJob destroys the
    // object itself. As with a filed job, the caller's pointer is dead after the call.
    daemon.deleteJob(job);
    EXPECT_EQ(g_jobsGone.load(), 1);
    EXPECT_EQ(jobCount(), 0);
}

TEST_F(RecordsTreeTest, FetchJobGivesTheJobWithoutAReference) {
    LogCapture log(D_JOB);
    KxJob* job = make_job("hostA", 11, 0);
    ScheddJob* sj = file(job);
    String id("hostA.11");
    EXPECT_EQ(daemon.fetchJob(id), job);
    // The count stays at the tree's 1, so the fetched pointer is good only while the job remains
    // filed. A caller that needs it longer has to use findJob.
    EXPECT_EQ(sj->display_ref(), 1);
    String missing("hostA.12");
    EXPECT_EQ(daemon.fetchJob(missing), nullptr);
    // A miss dumps the job tree.
    EXPECT_EQ(log.count("fetchJob: Display ScheddJobTree:"), 1);
    // The count covers both calls, so it also shows that the successful fetch dumped nothing.
    EXPECT_EQ(log.count("Job id: hostA.11"), 1);
}

TEST_F(RecordsTreeTest, IdentifiersSortInByteOrder) {
    LogCapture log(D_JOB);
    KxJob* nine = make_job("hostA", 9, 1);
    KxJob* ten = make_job("hostA", 10, 1);
    file(nine);
    file(ten);
    ScheddStep* s9 = daemon.findStep(String("hostA.9.0"), "test");
    ScheddStep* s10 = daemon.findStep(String("hostA.10.0"), "test");
    ASSERT_NE(s9, nullptr);
    ASSERT_NE(s10, nullptr);
    s9->rel_stepRef("test");
    s10->rel_stepRef("test");
    daemon.displayScheddStepTree("dump");
    int at10 = log.index_of("Step id: hostA.10.0, State: ");
    int at9 = log.index_of("Step id: hostA.9.0, State: ");
    // A line that is not found gives a negative index. Without this check a missing hostA.10.0
    // would pass the comparison below.
    ASSERT_GE(at10, 0);
    ASSERT_GE(at9, 0);
    // The identifiers are compared as text, not by number: "hostA.10.0" and "hostA.9.0" first
    // differ at '1' against '9', so job 10 comes first although it was filed second.
    EXPECT_LT(at10, at9);
    EXPECT_EQ(log.count("dump: Display ScheddStepTree:"), 1);
    EXPECT_TRUE(daemon.trees().ScheddStepTree.check());
}

TEST_F(RecordsTreeTest, EmptyTreesDumpNothing) {
    LogCapture log(D_JOB);
    daemon.displayScheddJobTree("dump");
    daemon.displayScheddStepTree("dump");
    // Not even the heading is written for an empty tree.
    EXPECT_EQ(log.count("Display"), 0);
}

TEST_F(RecordsTreeTest, AStepWithoutAStatusRecordHasNoMessages) {
    LogCapture log(D_SCHEDD);
    KxJob* job = make_job("hostA", 14, 1);
    file(job);
    ScheddStep* ss = daemon.findStep(String("hostA.14.0"), "test");
    ASSERT_NE(ss, nullptr);
    daemon.setStepMessages(ss, -1);
    daemon.setStepMessages(ss, 5);
    // One line for each call: without a status record the index makes no difference, be it
    // negative or positive.
    EXPECT_EQ(log.count("setStepMessages: No messages found within the status object."), 2);
    ss->rel_stepRef("test");
}

// The jobs are built beforehand on one thread, and each worker uses only its own slice: worker 2
// at j = 5 takes jobs[85], which is hostB.2005. Steps of 1000 keep the identifiers of the workers
// apart as long as kJobs stays at or below 1000.
TEST_F(RecordsTreeTest, ManyThreadsFileFindAndDeleteTogether) {
    constexpr int kThreads = 6;
    constexpr int kJobs = 40;
    std::vector<KxJob*> jobs;
    for (int t = 0; t < kThreads; ++t)
        for (int j = 0; j < kJobs; ++j) jobs.push_back(make_job("hostB", t * 1000 + j, 2));
    std::atomic<int> misses{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int j = 0; j < kJobs; ++j) {
                KxJob* job = jobs[t * kJobs + j];
                file(job);
                String id = job->id();
                ScheddJob* sj = daemon.findJob(id);
                ScheddStep* ss = daemon.findStep(job->step(1), "worker");
                if (!sj || !ss) ++misses;
                // Both references go back before the deletion. One still held would keep the job
                // alive past deleteJob, and the count of destroyed jobs at the end depends on when
                // it is released.
                if (ss) ss->rel_stepRef("worker");
                if (sj) sj->rel_ref("worker");
                // Every other job leaves again.
                if (j % 2 == 0) daemon.deleteJob(job);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(misses.load(), 0);
    // Of the 240 jobs filed, those with an even j leave, which is 120. The other 120 stay with two
    // steps each, hence 240 steps.
    EXPECT_EQ(jobCount(), kThreads * kJobs / 2);
    EXPECT_EQ(stepCount(), kThreads * kJobs);
    EXPECT_EQ(g_jobsGone.load(), kThreads * kJobs / 2);
    EXPECT_TRUE(daemon.trees().ScheddJobTree.check());
    EXPECT_TRUE(daemon.trees().ScheddStepTree.check());
}

TEST(RecordsReservationTree, ReservationsOrderByIdentifier) {
    KxDaemon daemon;
    BTreePath& path = daemon.trees().globalScheddReservationTreePath;
    std::vector<Reservation*> made;
    for (const char* id : {"hostA.2.r", "hostA.10.r", "hostA.1.r"}) {
        auto* r = new Reservation;
        r->reservation_id = id;
        // This reference is for the tree, which takes none by itself on insertion here; the
        // daemon's end gives it back.
        r->get_ref();
        String key(id);
        BT_Path::Stack stack(0, 5);
        // The search has to miss, and it also prepares the insertion: the stack it filled is
        // passed on to insert_element, so both calls must use the same one with no change to the
        // tree between them.
        ASSERT_EQ(path.locate_value(stack, &key), nullptr);
        ASSERT_EQ(path.insert_element(stack, r), 1);
    }
    std::vector<std::string> order;
    BT_Path::Stack stack(0, 5);
    for (void* e = path.locate_first(stack); e; e = path.locate_next(stack))
        order.push_back(static_cast<Reservation*>(e)->reservation_id.c_str());
    // Byte order again: after "hostA.1" the '.' sorts below '0', so hostA.1.r precedes hostA.10.r,
    // and both precede hostA.2.r.
    EXPECT_EQ(order, (std::vector<std::string>{"hostA.1.r", "hostA.10.r", "hostA.2.r"}));
    // The daemon object gives the tree's references back when it goes.
}

}  // namespace
