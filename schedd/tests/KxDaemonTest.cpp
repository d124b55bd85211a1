// The schedule daemon object in-process: ports without a configuration,
// the two stores in the spool, the switch table index and the notices'
// retry rules.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/CentralManagerTransactions.h"
#include "core/KxDaemon.h"
#include "net/TransactionCodes.h"
#include "records/Job.h"
#include "records/Step.h"

namespace {

// Drives the daemon object, its notices to the central manager and two static helpers by direct
// calls. The store tests set the spool directory before creating a store, because the store files
// are placed under it. The notice tests hold their own reference on a heap-allocated transaction
// and call its retry and cancel methods by hand, so a notice's end can be chosen and observed. The
// last tests pass hand-made counters and a hand-built job to static functions. TempDir supplies a
// scratch spool and deletes the store files by name before removing the directory.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/wqschedd.XXXXXX";
        const char* d = mkdtemp(tmpl);
        // When mkdtemp fails the path stays empty, which the destructor and the store test both
        // check.
        if (d) path_ = d;
    }
    ~TempDir() {
        if (path_.empty()) return;
        // These base names must match the daemon's store files: rmdir refuses a directory that
        // still holds anything, so a store file not covered here would leave the directory behind.
        std::string cmd[] = {"job_queue", "reservation_queue"};
        for (const std::string& s : cmd)
            for (const char* ext : {".dir", ".pag", ".pag-wal", ".pag-shm"}) ::unlink((path_ + "/" + s + ext).c_str());
        ::rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class KxDaemonTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so counters and store pointers start fresh.
    KxDaemon daemon;
};

TEST_F(KxDaemonTest, IsTheProcessObjectWithTheScheddNames) {
    EXPECT_EQ(KxDaemon::theKxDaemon, &daemon);
    EXPECT_STREQ(daemon.myName(), scheddName);
    EXPECT_STREQ(daemon.netprocessService(), ScheddService);
    EXPECT_STREQ(daemon.myDebugName(), "schedd_debug");
    EXPECT_EQ(daemon.netprocessDgramPort(), 0);
    EXPECT_EQ(daemon.netprocessUnixPath(), nullptr);
}

TEST_F(KxDaemonTest, WithoutConfigurationUsesTheDefaultPorts) {
    EXPECT_EQ(daemon.netprocessStreamPort(), 9605);
    EXPECT_EQ(daemon.statusPort(), 9606);
}

TEST_F(KxDaemonTest, CreatesBothStoresInTheSpoolWithMode0660) {
    // Being local to the test body, the directory is removed before the fixture's daemon is
    // destroyed. POSIX lets a file be unlinked even while it is open.
    TempDir spool;
    ASSERT_FALSE(spool.path().empty());
    daemon.setSpoolDirectory(spool.path().c_str());
    // A mask of 022 would turn a requested 0660 into 0640, so the mode check below can tell
    // whether the mask was set aside during creation.
    mode_t old = ::umask(022);
    EXPECT_EQ(std::string(daemon.createReservationQueue().c_str()), "");
    EXPECT_EQ(std::string(daemon.createJobQueue().c_str()), "");
    ::umask(old);
    EXPECT_EQ(std::string(daemon.jobQueueFile().c_str()), spool.path() + "/job_queue");
    EXPECT_EQ(std::string(daemon.reservationQueueFile().c_str()), spool.path() + "/reservation_queue");
    ASSERT_NE(daemon.jobQueueStore(), nullptr);
    ASSERT_NE(daemon.reservationQueueStore(), nullptr);
    EXPECT_EQ(daemon.jobQueueStore()->count(), 0);
    for (const char* f : {"/job_queue.pag", "/reservation_queue.pag"}) {
        struct stat st;
        ASSERT_EQ(::stat((spool.path() + f).c_str(), &st), 0) << f;
        // The umask is set aside while a store is made.
        EXPECT_EQ(st.st_mode & 0777, 0660u) << f;
    }
    // The umask is back.
    mode_t now = ::umask(022);
    EXPECT_EQ(now, 022u);
}

struct StoreFailureCase {
    const char* name;
    bool reservation;
    const char* text;
};

class StoreFailureTest : public ::testing::TestWithParam<StoreFailureCase> {};

// Runs without the fixture, so it makes its own daemon. A failed creation must both return the
// expected text, possibly with more around it, and leave the store pointer null.
TEST_P(StoreFailureTest, AMissingSpoolGivesTheErrorText) {
    KxDaemon daemon;
    daemon.setSpoolDirectory("/nonexistent/wq-spool");
    const StoreFailureCase& c = GetParam();
    String err = c.reservation ? daemon.createReservationQueue() : daemon.createJobQueue();
    std::string text = err.c_str();
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    // The two stores are cast to void* so that both branches of the conditional have one type.
    EXPECT_EQ(
        c.reservation ? static_cast<void*>(daemon.reservationQueueStore()) : static_cast<void*>(daemon.jobQueueStore()),
        nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, StoreFailureTest,
    ::testing::Values(StoreFailureCase{"reservation", true,
                                       "KxDaemon::createReservationQueue(): Cannot create reservation queue."},
                      StoreFailureCase{"job", false, "KxDaemon::createJobQueue(): Cannot create job queue."}),
    [](const ::testing::TestParamInfo<StoreFailureCase>& param) { return std::string(param.param.name); });

// Eight threads take 200 values each. Sorted together, the 1600 results must be exactly 0 to 1599,
// so a duplicate or a gap shows up as a mismatch at some position.
TEST_F(KxDaemonTest, SwitchTableIndexHandsOutDistinctConsecutiveValues) {
    constexpr int kThreads = 8;
    constexpr int kEach = 200;
    std::vector<std::vector<int>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread appends only to its own vector, and the outer vector is already full
            // size, so no lock is needed here. The index t is captured by value because the loop
            // goes on changing it.
            for (int i = 0; i < kEach; ++i) got[t].push_back(daemon.switchTableIndex());
        });
    for (auto& th : threads) th.join();
    std::vector<int> all;
    for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    for (int i = 0; i < kThreads * kEach; ++i) ASSERT_EQ(all[i], i);
}

TEST(CentralManagerNotices, ResetIsResentAfterEveryFailure) {
    auto* t = new ResetCMOutboundTransaction();
    t->get_ref(nullptr);
    EXPECT_EQ(t->code(), wq::TC_ScheddReset);
    EXPECT_EQ(t->code(), 22);
    EXPECT_EQ(t->socketType(), WQ_STREAM_SOCKET);
    for (int failures : {1, 2, 10, 1000}) EXPECT_EQ(t->reInit(failures), OutboundTransAction::REINIT_RESEND);
    t->rel_ref(nullptr);
}

// However the shutdown notice ends, its waiter is released, and a failed
// one is never resent.
enum class NoticeEnd { Failure, Cancel, Destroyed };

class ShutdownNoticeTest : public ::testing::TestWithParam<NoticeEnd> {};

TEST_P(ShutdownNoticeTest, ReleasesTheWaiter) {
    // Shared ownership lets the test query the wait after the transaction has gone.
    auto wait = std::make_shared<ShutdownNoticeWait>();
    auto* t = new ScheddShutdownOutboundTransaction(wait);
    t->get_ref(nullptr);
    EXPECT_EQ(t->code(), wq::TC_ScheddShutdown);
    EXPECT_EQ(t->code(), 24);
    EXPECT_FALSE(wait->posted());
    switch (GetParam()) {
        case NoticeEnd::Failure:
            // A single failure is enough to give up, unlike the reset notice, which asks to be
            // resent even after 1000.
            EXPECT_EQ(t->reInit(1), OutboundTransAction::REINIT_GIVE_UP);
            break;
        case NoticeEnd::Cancel:
            t->cancel();
            break;
        case NoticeEnd::Destroyed:
            break;
    }
    // In the Destroyed case nothing has ended the notice yet, so its release is checked only after
    // the reference is dropped. A zero timeout makes the wait a poll: it succeeds only if the post
    // has already happened.
    if (GetParam() != NoticeEnd::Destroyed) {
        EXPECT_TRUE(wait->wait(std::chrono::milliseconds(0)));
    }
    t->rel_ref(nullptr);
    // For Failure and Cancel this is a second successful wait, so a post stays in effect and is
    // not used up by the first waiter.
    EXPECT_TRUE(wait->wait(std::chrono::milliseconds(0)));
}

INSTANTIATE_TEST_SUITE_P(Ends, ShutdownNoticeTest,
                         ::testing::Values(NoticeEnd::Failure, NoticeEnd::Cancel, NoticeEnd::Destroyed));

TEST(CentralManagerNotices, WaitTimesOutWhenNothingPosts) {
    ShutdownNoticeWait wait;
    EXPECT_FALSE(wait.wait(std::chrono::milliseconds(20)));
    // The post may come before or after the next wait begins, and both orders must succeed. The 30
    // seconds are just an upper bound, and the join keeps the stack-held wait alive until the
    // poster is done.
    std::thread poster([&] { wait.post(); });
    EXPECT_TRUE(wait.wait(std::chrono::seconds(30)));
    poster.join();
}

// The machine record's steps in queue: what has not ended, each step once.
struct QueuedCase {
    const char* name;
    // Filled by position in the cases below, so a counter inserted or moved in the struct shifts
    // their meaning.
    KxDaemon::StepCounters counts;
    int queued;
};

class QueuedStepsTest : public ::testing::TestWithParam<QueuedCase> {};

TEST_P(QueuedStepsTest, CountsWhatHasNotEnded) {
    // Held steps are not added, since they already count as idle: 2 idle and 2 held give 2. In the
    // mixed case 1 running, 1 idle and 1 removePending give 3, while the held, removed, completed
    // and notRun counts add nothing.
    EXPECT_EQ(KxDaemon::queuedSteps(GetParam().counts), GetParam().queued);
}

// Fields: running, starting, pending, idle, unexpanded, held, removed,
// removePending, completed, notRun, preemptPending, preempted,
// resumePending, then the reports (never counted).
INSTANTIATE_TEST_SUITE_P(
    Counts, QueuedStepsTest,
    ::testing::Values(QueuedCase{"none", {}, 0},
                      QueuedCase{"ended_only", {0, 0, 0, 0, 0, 0, 3, 0, 5, 2, 0, 0, 0, 9, 5, 3, 0, 0}, 0},
                      QueuedCase{"every_live_state", {1, 2, 3, 4, 5, 0, 0, 6, 0, 0, 7, 8, 9, 0, 0, 0, 0, 0}, 45},
                      QueuedCase{"held_idle_once", {0, 0, 0, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2},
                      QueuedCase{"mixed", {1, 0, 0, 1, 0, 1, 4, 1, 10, 1, 0, 0, 0, 17, 10, 4, 0, 0}, 3}),
    [](const ::testing::TestParamInfo<QueuedCase>& param) { return std::string(param.param.name); });

// A moved job that arrives gets back each step's flags from before the
// move, the moving mark never among them; a job that was not moved keeps
// the flags it came with.
TEST(MovedFlags, AMovedJobsStepsGetBackTheirFlagsFromBeforeTheMove) {
    struct Case {
        const char* name;
        int moved;
        int before;
        unsigned flags;
        // Saved flags replace the arriving ones instead of being merged: with 0 saved, an arriving
        // MOVE_JOB_HOLD ends as 0. A MOVE_JOB_HOLD inside the saved value is masked out, leaving
        // USER_HOLD.
        unsigned expected;
    };
    const Case cases[] = {
        {"moved_plain", 1, 0, MOVE_JOB_HOLD, 0},
        {"moved_user_hold", 1, static_cast<int>(USER_HOLD), MOVE_JOB_HOLD, USER_HOLD},
        {"moved_mark_in_before", 1, static_cast<int>(MOVE_JOB_HOLD | USER_HOLD), MOVE_JOB_HOLD, USER_HOLD},
        {"not_moved", 0, static_cast<int>(USER_HOLD), SYSTEM_HOLD, SYSTEM_HOLD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Job* job = Job::_allocFcn();
        job->get_ref("test");
        Step* step = Step::_allocFcn();
        step->setNumber(0);
        step->setFlags(c.flags);
        step->stepVars().flagsBeforeMove = c.before;
        job->addStep(step);
        job->jobMoved = c.moved;
        KxDaemon::restoreMovedFlags(job);
        EXPECT_EQ(job->step(0)->flags(), c.expected);
        // Restoring also clears the saved value to 0; for a job that was not moved it is left as
        // it was.
        EXPECT_EQ(job->step(0)->stepVars().flagsBeforeMove, c.moved ? 0 : c.before);
        job->rel_ref("test");
    }
}

}  // namespace
