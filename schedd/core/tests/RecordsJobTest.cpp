// The schedule daemon's job records: the stored job's extra word (which
// stream kinds carry it, fetch and insert), the notification test, and the
// run-time record's reference count, lock tracing and ownership of its job.
#include <rpc/xdr.h>

#include <fcntl.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "XdrBuffer.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "model/Element.h"
#include "records/Machine.h"
#include "records/StepVars.h"
#include "store/JobQueue.h"
#include "xdr/WqStream.h"

namespace {

using xdrtest::decode;
using xdrtest::encode;
using xdrtest::EncodeBuffer;

// A job as the library makes it in this process, with steps whose
// notification settings are given.
KxJob* make_job(const char* host, int number, std::vector<int> notifications = {}) {
    // The cast is valid only while the factory makes KxJob objects. The fixture's daemon installs
    // that factory, so it must exist before this is called.
    auto* job = static_cast<KxJob*>(Job::_allocFcn());
    job->setScheddHost(host);
    job->setNumber(number);
    job->setName("records");
    for (size_t i = 0; i < notifications.size(); ++i) {
        Step* s = Step::_allocFcn();
        s->setNumber(static_cast<int>(i));
        // Steps are numbered from 0 by position, one for each setting; an empty list gives a job
        // without steps.
        s->stepVars().notification = notifications[i];
        job->addStep(s);
    }
    return job;
}

class RecordsJobTest : public ::testing::Test {
protected:
    // The daemon object installs the job factory.
    KxDaemon daemon;
};

TEST_F(RecordsJobTest, EveryJobOfTheProcessIsAKxJob) {
    Job* j = Job::_allocFcn();
    // make_job uses an unchecked static_cast on what the factory returns; this is the test that
    // checks the type behind it.
    ASSERT_NE(dynamic_cast<KxJob*>(j), nullptr);
    EXPECT_EQ(static_cast<KxJob*>(j)->clusterFileFlags.load(), 0u);
    delete j;
}

TEST_F(RecordsJobTest, TheWordIsFetchedAndInsertedAsA64BitValue) {
    std::unique_ptr<KxJob> job(make_job("hostA", 3));
    Element* e = job->fetch(WQ_JOB_CLUSTER_FILE_FLAGS);
    ASSERT_NE(e, nullptr);
    // Starts at -1 so that the 0 expected below must come from the element and not from the
    // variable's first value.
    long long v = -1;
    EXPECT_TRUE(e->to_int64(v));
    EXPECT_EQ(v, 0);
    // The element from fetch is the caller's to give back, and that is done with deallocate and
    // not with delete.
    e->deallocate();

    EXPECT_EQ(job->insert(WQ_JOB_CLUSTER_FILE_FLAGS, Element::allocate_int64(0x7)), 1);
    EXPECT_EQ(job->clusterFileFlags.load(), 0x7u);
    // Other numbers go to the job; the answer is 1 whatever it did.
    EXPECT_EQ(job->insert(static_cast<WQ_Specification>(60999), Element::allocate_int(1)), 1);
}

TEST_F(RecordsJobTest, OnlyTheStoreStreamCarriesTheWord) {
    std::unique_ptr<KxJob> job(make_job("hostA", 42, {StepVars::NOTIFY_NEVER}));
    // A value other than 0 is needed, because a new KxJob starts with 0 and a lost word would look
    // the same as one that was carried.
    job->clusterFileFlags.store(0x5);

    // The store stream: the word comes back.
    Element* back = decode(encode(*job, KxJobStructure::kStoreRouteFlag));
    auto* kx = dynamic_cast<KxJob*>(back);
    ASSERT_NE(kx, nullptr);
    EXPECT_EQ(kx->clusterFileFlags.load(), 0x5u);
    EXPECT_EQ(kx->number(), 42);
    EXPECT_EQ(kx->stepCount(), 1);
    delete kx;

    // The history file's stream: exactly what a plain job writes.
    std::unique_ptr<Job> plain(new Job);
    plain->setScheddHost("hostA");
    plain->setNumber(42);
    plain->setName("records");
    Step* s = Step::_allocFcn();
    s->setNumber(0);
    s->stepVars().notification = StepVars::NOTIFY_NEVER;
    plain->addStep(s);
    EXPECT_EQ(encode(*job, 0x27000000), encode(*plain, 0x27000000));
    Element* again = decode(encode(*job, 0x27000000));
    ASSERT_NE(dynamic_cast<KxJob*>(again), nullptr);
    // The word was 0x5 when the job was encoded. Reading 0 here shows that the decoder left the
    // new job's own value alone and did not look for a word that the stream does not carry.
    EXPECT_EQ(static_cast<KxJob*>(again)->clusterFileFlags.load(), 0u);
    delete again;
}

TEST_F(RecordsJobTest, TheWordSurvivesTheJobQueueStore) {
    // The store and the job each declare their own constant. If the two came apart, the store
    // would write its jobs without the word.
    EXPECT_EQ(JobQueue::kRouteFlag, KxJobStructure::kStoreRouteFlag);
    char dir[] = "/tmp/wq-kxjob-store-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    String path = String(dir) + "/job_queue";
    {
        // The block ends the first queue before the second one opens the same file, so the word
        // must come back from disk and not from memory.
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0600);
        std::unique_ptr<KxJob> job(make_job("hostA", 44, {StepVars::NOTIFY_NEVER}));
        job->clusterFileFlags.store(0x6);
        ASSERT_GE(q.store(*job, 1), 0);
    }
    {
        JobQueue q(path.c_str(), O_RDWR, 0600);
        // The key is the job's id, made of the schedd host and the job number.
        std::unique_ptr<Job> back(q.fetch("hostA.44"));
        auto* kx = dynamic_cast<KxJob*>(back.get());
        ASSERT_NE(kx, nullptr);
        EXPECT_EQ(kx->clusterFileFlags.load(), 0x6u);
    }
    std::filesystem::remove_all(dir);
}

TEST_F(RecordsJobTest, AWordThatCannotBeWrittenFailsTheEncodingWithItsLine) {
    std::unique_ptr<KxJob> job(make_job("hostA", 43, {StepVars::NOTIFY_NEVER}));
    // Room for exactly what a plain job needs: the word does not fit.
    size_t plain = encode(*job, 0x27000000).size();
    LogCapture log(D_ALWAYS);
    EncodeBuffer buf(plain);
    // The route has to be on the stream before encode runs, since it decides whether the word is
    // written at all.
    StreamRoute route(buf.stream(), KxJobStructure::kStoreRouteFlag);
    EXPECT_EQ(job->encode(buf.stream()), 0);
    EXPECT_EQ(log.count("(22022) in virtual int KxJobStructure::encode(WqStream&)"), 1);
}

// Each case lists one notification setting per step; expected is 1 when mail is to be sent and 0
// when not.
struct NotificationCase {
    const char* name;
    std::vector<int> steps;
    int expected;
};

class NotificationTest : public RecordsJobTest, public ::testing::WithParamInterface<NotificationCase> {};

TEST_P(NotificationTest, MailUnlessEveryStepSaysErrorOrNever) {
    std::unique_ptr<KxJob> job(make_job("hostA", 1, GetParam().steps));
    // One step with a setting other than error or never is enough for 1, wherever it stands in the
    // list. A value outside the known ones, such as 5, counts as a wish for mail, while a job
    // without steps gives 0.
    EXPECT_EQ(job->jobNotification(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, NotificationTest,
    ::testing::Values(
        NotificationCase{"NoSteps", {}, 0},
        NotificationCase{"ErrorAndNever", {StepVars::NOTIFY_ERROR, StepVars::NOTIFY_NEVER}, 0},
        NotificationCase{"OneComplete", {StepVars::NOTIFY_ERROR, StepVars::NOTIFY_COMPLETE, StepVars::NOTIFY_NEVER}, 1},
        NotificationCase{"Always", {StepVars::NOTIFY_ALWAYS}, 1},
        NotificationCase{"Start", {StepVars::NOTIFY_NEVER, StepVars::NOTIFY_START}, 1},
        NotificationCase{"BeyondTheKnownValues", {5}, 1}),
    [](const ::testing::TestParamInfo<NotificationCase>& p) { return std::string(p.param.name); });

TEST_F(RecordsJobTest, ALocalJobHasNoClusterFilesToCopy) {
    std::unique_ptr<KxJob> job(make_job("hostA", 1, {StepVars::NOTIFY_NEVER}));
    String error("untouched");
    // With no flag set the three calls have nothing to do. They must answer 0 and leave both the
    // error text and the flags as they were.
    EXPECT_EQ(job->copyLocalClusterInputFiles(error), 0);
    EXPECT_EQ(job->copyLocalClusterOutputFiles(error), 0);
    EXPECT_EQ(job->deleteClusterFiles(error), 0);
    EXPECT_EQ(std::string(error.c_str()), "untouched");
    EXPECT_EQ(job->clusterFileFlags.load(), 0u);
}

// A job whose destruction the test can see.
class WatchedJob : public KxJob {
public:
    // The counter belongs to the test and must outlive the job, so the tests declare it before
    // they create one.
    explicit WatchedJob(std::atomic<int>* gone) : gone_(gone) {}
    ~WatchedJob() override { ++*gone_; }

private:
    std::atomic<int>* gone_;
};

TEST_F(RecordsJobTest, TheLastReleaseDestroysTheRecordAndItsJob) {
    std::atomic<int> gone{0};
    auto* job = new WatchedJob(&gone);
    job->setScheddHost("hostA");
    job->setNumber(7);
    auto* sj = new ScheddJob(job);
    // A new record starts with no references, so its maker must take one before sharing it. The
    // count then goes 0, 1, 2, 1, 0, and the last release destroys the record together with its
    // job; neither pointer may be used after that.
    EXPECT_EQ(sj->display_ref(), 0);
    EXPECT_EQ(sj->job(), job);
    EXPECT_EQ(sj->stepCount(), 0);
    EXPECT_EQ(sj->heartbeat(), nullptr);
    EXPECT_EQ(sj->get_ref("test"), 1);
    EXPECT_EQ(sj->get_ref("test"), 2);
    EXPECT_EQ(sj->rel_ref("test"), 1);
    EXPECT_EQ(gone.load(), 0);
    EXPECT_EQ(sj->rel_ref("test"), 0);
    EXPECT_EQ(gone.load(), 1);
}

TEST(RecordsJobDeathTest, AReleaseBelowZeroAbortsTheDaemon) {
    // In this style googletest runs the test program again for the child process instead of only
    // forking, which matters where other threads may exist. The record is created inside the
    // statement, so it exists in the child alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto* sj = new ScheddJob(new KxJob);
            sj->rel_ref("test");
        },
        "");
}

TEST_F(RecordsJobTest, TheReleaseHelperLogsTheThreeForms) {
    LogCapture log(D_ALWAYS | D_LOCKING);
    auto* sj = new ScheddJob(make_job("hostA", 8));
    sj->get_ref("test");
    sj->get_ref("test");
    EXPECT_EQ(rel_job_ref_logged(sj, "who"), 1);
    EXPECT_EQ(log.count("who: Job hostA.8, jobRef count decremented to 1."), 1);
    EXPECT_EQ(log.count("Job deleted."), 0);
    EXPECT_EQ(rel_job_ref_logged(sj, "who"), 0);
    // The last line still names the job, although the release has destroyed it. The helper
    // therefore has to take the id before it lets go of the reference.
    EXPECT_EQ(log.count("who: Job hostA.8, jobRef count decremented to 0. Job deleted."), 1);
}

TEST_F(RecordsJobTest, ConcurrentHoldersNeverLoseACount) {
    std::atomic<int> gone{0};
    auto* job = new WatchedJob(&gone);
    job->setScheddHost("hostA");
    job->setNumber(9);
    auto* sj = new ScheddJob(job);
    // This reference keeps the count at 1 or more while the threads run. Without it a worker's
    // release could reach 0 and destroy the record under the others. After 8 times 500 pairs the
    // count must be back at exactly 1.
    sj->get_ref("owner");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([sj] {
            for (int i = 0; i < 500; ++i) {
                sj->get_ref("worker");
                sj->rel_ref("worker");
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(sj->display_ref(), 1);
    EXPECT_EQ(gone.load(), 0);
    sj->rel_ref("owner");
    EXPECT_EQ(gone.load(), 1);
}

TEST_F(RecordsJobTest, TheJobLockTracesItsName) {
    LogCapture log(D_ALWAYS | D_LOCKING);
    auto* sj = new ScheddJob(make_job("hostA", 10));
    sj->get_ref("test");
    // The traced value is 1 while the lock is free and 0 while it is held. One shared holder also
    // shows 0, and the same unlock call ends both kinds of hold.
    sj->lock("caller");
    sj->unlock("caller");
    sj->lockShared("reader");
    sj->unlock("reader");
    EXPECT_EQ(log.count("caller: Attempting to get ScheddJob lock, value = 1"), 1);
    EXPECT_EQ(log.count("caller: Got ScheddJob lock, value = 0"), 1);
    EXPECT_EQ(log.count("caller: Releasing ScheddJob lock, value = 0"), 1);
    EXPECT_EQ(log.count("reader: Getting share of ScheddJob lock, value = 1"), 1);
    EXPECT_EQ(log.count("reader: Got share of ScheddJob lock, value = 0"), 1);
    EXPECT_EQ(log.count("reader: Releasing ScheddJob lock, value = 0"), 1);
    sj->rel_ref("test");
}

TEST_F(RecordsJobTest, SharedHoldersOfTheJobLockRunTogether) {
    auto* sj = new ScheddJob(make_job("hostA", 11));
    sj->get_ref("test");
    sj->lockShared("first");
    std::atomic<bool> second{false};
    // The second share is taken while the main thread still has the first. If sharing did not
    // work, the flag would not be set before the first holder lets go.
    std::thread t([&] {
        sj->lockShared("second");
        second = true;
        sj->unlock("second");
    });
    EXPECT_TRUE(eventually([&] { return second.load(); }));
    t.join();
    sj->unlock("first");
    sj->rel_ref("test");
}

TEST_F(RecordsJobTest, TheEndedStepCountReachesTheStepCountOnce) {
    // Three entries are given to get three steps; their value plays no part in this test.
    auto* sj = new ScheddJob(make_job("hostA", 12, {3, 3, 3}));
    sj->get_ref("test");
    EXPECT_EQ(sj->stepCount(), 3);
    std::atomic<int> reached{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            // The answer is true for the one call that brings the ended count up to the step
            // count. With three threads the calls see 1, 2 and 3 in some order, so just one thread
            // may start the job's termination.
            if (sj->countEndedStep()) ++reached;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(reached.load(), 1);
    EXPECT_EQ(sj->endedStepCount(), 3);
    // The completing flag goes from 0 to 1 once.
    EXPECT_EQ(sj->setCompleting(), 1);
    EXPECT_EQ(sj->setCompleting(), 0);
    EXPECT_EQ(sj->completing(), 1);
    sj->rel_ref("test");
}

// An API job's record with and without a machine record for its
// submitting host: either way the timer and the job go with the record.
class ApiJobTest : public RecordsJobTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ApiJobTest, HasAHeartbeatThatGoesWithTheRecord) {
    std::string host = GetParam();
    if (host != "nohost.invalid") {
        // Asking for the machine creates its record, which gives the second case a submitting host
        // that the daemon knows. The first host is left without a record on purpose.
        ASSERT_NE(Machine::get_machine(host.c_str()), nullptr);
    }
    std::atomic<int> gone{0};
    auto* job = new WatchedJob(&gone);
    job->setScheddHost("hostA");
    job->setSubmitHost(host.c_str());
    job->setApiPort(40123);
    job->setNumber(13);
    // The job type, port and submitting host are set before the record is made, because the
    // heartbeat is already expected right after construction. A plain job's record has none.
    job->setJobType(Job::INTERACTIVE_JOB);
    auto* sj = new ScheddJob(job);
    ASSERT_NE(sj->heartbeat(), nullptr);
    EXPECT_EQ(sj->heartbeat()->interval(), ScheddJob::kHeartbeatMs);
    EXPECT_EQ(sj->heartbeat()->job(), sj);
    sj->get_ref("test");
    // The count goes from 0 to 1 and back to 0. A timer that kept a reference of its own would
    // keep the job alive, and the check below would fail.
    sj->rel_ref("test");
    EXPECT_EQ(gone.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(SubmitHosts, ApiJobTest, ::testing::Values("nohost.invalid", "records-api.example"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             // The names are chosen by index because the host names contain dots
                             // and a hyphen, which googletest does not accept in test names. The
                             // order must match the values above.
                             return std::string(p.index == 0 ? "NoMachineRecord" : "KnownMachine");
                         });

}  // namespace
