// The job and reservation stores: writes, store order, fetches, the number
// counter across reopening and compression, sizes, the process's own
// classes from a scan, and the ways an open fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "RecordsTestUtil.h"
#include "StoreTestUtil.h"
#include "store/JobQueue.h"

namespace {

// Runs JobQueue and ReservationQueue against real files in a temporary directory. Most tests write
// through one queue object, let its scope end so that the store is closed, then open another
// object on the same path, so that the values checked come from disk. Jobs are read back with
// fetch by id or with a scan that collects them in a Scanned, which holds a reference to each one
// until it is destroyed. Some tests go around the queue, with SQL or stat on the files beside the
// base path, to check layout, mode and size.
constexpr int kCreate = O_RDWR | O_CREAT;

// Every job of the store, in scan order, with references held.
struct Scanned {
    // Each pointer here carries one reference taken by scan_all, so the jobs stay usable after the
    // scan and after later writes, but not after this object is gone.
    std::vector<Job*> jobs;
    // Gives back one reference for each entry. A copy of a Scanned would give them back twice, so
    // it is handed around by reference.
    ~Scanned() {
        for (Job* j : jobs) j->rel_ref("test");
    }
    std::vector<int> numbers() const {
        std::vector<int> n;
        for (Job* j : jobs) n.push_back(j->number());
        return n;
    }
};

// Returns void because ASSERT_GE needs it. A failure here leaves only this helper and the calling
// test goes on, so callers still check how many jobs arrived. Jobs are appended: a second scan
// needs a fresh Scanned.
void scan_all(JobQueue& q, Scanned& out) {
    ASSERT_GE(q.scan([&](Job* j) {
        // Taken inside the callback, before the pointer is kept, so that the job outlives the
        // call.
        j->get_ref("test");
        out.jobs.push_back(j);
        return 0;
    }),
              0);
}

class JobQueueTest : public ::testing::Test {
protected:
    // The base name without a suffix; the store adds .pag and .dir to it.
    std::string path() const { return dir.file("job_queue"); }
    TempDir dir;
};

TEST_F(JobQueueTest, StoredJobComesBackWholeAfterReopen) {
    Held<Job> job(make_sample_job());
    {
        // The inner scope closes this queue before the next one opens the files, so nothing can be
        // answered from the first object's memory.
        JobQueue q(path().c_str(), kCreate, 0660);
        ASSERT_EQ(q.store(*job.p, 1), 0);
    }
    JobQueue q(path().c_str(), kCreate, 0660);
    Scanned s;
    scan_all(q, s);
    ASSERT_EQ(s.jobs.size(), 1u);
    EXPECT_EQ(difference(job.p, s.jobs[0]), "");
    ASSERT_EQ(s.jobs[0]->stepCount(), 3);
    for (int i = 0; i < 3; ++i) {
        // A step read back must point to the job that was read with it, not to none or to the
        // source job.
        EXPECT_EQ(s.jobs[0]->step(i)->job(), s.jobs[0]);
        EXPECT_EQ(s.jobs[0]->step(i)->id(), String::format("sched.example.com.42.%d", i));
    }
    Held<Job> fetched(q.fetch("sched.example.com.42"));
    ASSERT_NE(fetched.p, nullptr);
    EXPECT_EQ(difference(job.p, fetched.p), "");
    // An id that is not stored yields null; it is not a failure of the store.
    EXPECT_EQ(q.fetch("sched.example.com.43"), nullptr);
}

TEST_F(JobQueueTest, ScanFollowsStoreOrderAndReplacementKeepsThePlace) {
    JobQueue q(path().c_str(), kCreate, 0660);
    // The numbers are out of numeric order on purpose, so a scan sorted by number would not pass.
    for (int n : {5, 3, 9}) {
        Held<Job> j(make_job(n, 1));
        ASSERT_EQ(q.store(*j.p, 1), 0);
    }
    Held<Job> again(make_job(3, 2));
    again->setName("replaced");
    EXPECT_EQ(q.store(*again.p, 1), 0);
    Held<Job> refused(make_job(9, 1));
    refused->setName("not stored");
    // With 0 as second argument an existing job is left as it is and 1 comes back; with 1, as
    // above, it is replaced.
    EXPECT_EQ(q.store(*refused.p, 0), 1);
    Held<Job> five(make_job(5, 1));
    EXPECT_EQ(q.terminate(*five.p), 0);
    // Removing a job that is no longer there returns 1, not a negative error.
    EXPECT_EQ(q.terminate(*five.p), 1);
    // Job 5 is gone by now, so even the form that does not replace accepts it, as a new job at the
    // end.
    EXPECT_EQ(q.store(*five.p, 0), 0);

    Scanned s;
    scan_all(q, s);
    // Stored as 5, 3, 9; replacing 3 keeps its place, removing 5 leaves 3, 9, and storing 5 again
    // appends it: 3, 9, 5.
    EXPECT_EQ(s.numbers(), (std::vector<int>{3, 9, 5}));
    EXPECT_EQ(s.jobs[0]->name(), String("replaced"));
    EXPECT_EQ(s.jobs[0]->stepCount(), 2);
    EXPECT_EQ(s.jobs[1]->name(), String("job9"));
    EXPECT_EQ(q.count(), 3);
}

TEST_F(JobQueueTest, StepUpdateWritesThatStepAlone) {
    JobQueue q(path().c_str(), kCreate, 0660);
    Held<Job> job(make_job(7, 3));
    ASSERT_EQ(q.store(*job.p), 0);
    job->step(1)->setState(Step::RUNNING);
    job->step(1)->completionCode = 17;
    job->step(2)->setState(Step::COMPLETED);  // changed, not written
    EXPECT_EQ(q.update(*job->step(1)), 0);

    Held<Job> back(q.fetch(job->id()));
    ASSERT_NE(back.p, nullptr);
    ASSERT_EQ(back->stepCount(), 3);
    EXPECT_EQ(back->step(1)->state(), Step::RUNNING);
    // The state before the change is stored with the step too, not only the new one.
    EXPECT_EQ(back->step(1)->prevState(), Step::IDLE);
    EXPECT_EQ(back->step(1)->completionCode, 17);
    EXPECT_EQ(back->step(2)->state(), Step::IDLE);

    // fetch(Step&) reads the stored form back into the object.
    job->step(1)->completionCode = 99;
    EXPECT_EQ(q.fetch(*job->step(1)), 0);
    EXPECT_EQ(job->step(1)->completionCode, 17);

    // update(Job&) writes everything.
    job->setName("renamed");
    EXPECT_EQ(q.update(*job.p), 0);
    Held<Job> all(q.fetch(job->id()));
    EXPECT_EQ(all->name(), String("renamed"));
    // Step 2 was changed in memory long before; only this write of the whole job carries it to the
    // store.
    EXPECT_EQ(all->step(2)->state(), Step::COMPLETED);
}

// Runs SQL on the store's database file directly; the text of the first
// row's first column, if any.
std::string sql_on(const std::string& pag, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string out;
    EXPECT_EQ(sqlite3_open(pag.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    const char* tail = sql.c_str();
    // sqlite3_prepare_v2 compiles one statement and moves tail past it, so one string may hold
    // several statements, run in turn.
    while (*tail) {
        EXPECT_EQ(sqlite3_prepare_v2(db, tail, -1, &st, &tail), SQLITE_OK) << sqlite3_errmsg(db);
        // No statement comes back for trailing blanks or after a compile error; stepping a null
        // one would be wrong, and the loop could not go on.
        if (!st) break;
        int rc;
        // Steps until no row is left, even once the text is found, so that each statement runs to
        // its end. The text kept is the first that is not empty.
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            if (out.empty() && sqlite3_column_text(st, 0))
                out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
        // An unfinalized statement would make sqlite3_close refuse with SQLITE_BUSY and leave the
        // database open.
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

off_t file_size(const std::string& f) {
    struct stat sb;
    // A missing file gives -1, which differs from an empty one.
    return stat(f.c_str(), &sb) == 0 ? sb.st_size : -1;
}

// A step of a few KiB, updated, rewrites one page of the log: its own leaf.
TEST_F(JobQueueTest, StepUpdateLogsOnePage) {
    JobQueue q(path().c_str(), kCreate, 0660);
    for (int payload : {0, 2400}) {
        SCOPED_TRACE(payload);
        // The payload is part of the number, giving jobs 20 and 2420, so the second round adds a
        // job and does not replace the first.
        Held<Job> job(make_job(20 + payload, 3, payload));
        ASSERT_EQ(q.store(*job.p), 0);
        const std::string wal = path() + ".pag-wal";
        for (int state : {Step::PENDING, Step::RUNNING, Step::COMPLETED}) {
            job->step(1)->setState(state);
            job->step(1)->completionCode = state;
            // Measured after the store call, so the log and its file header exist already and only
            // the update's frames are counted.
            const off_t before = file_size(wal);
            ASSERT_EQ(q.update(*job->step(1)), 0);
            // A frame in the write-ahead log is a 4096-byte page and a 24-byte header, so one page
            // adds 4120 bytes and gives 1. This counts growth of the file, so it relies on the log
            // being appended to and not restarted between the two sizes.
            const off_t frames = (file_size(wal) - before) / (4096 + 24);
            EXPECT_EQ(frames, 1);
        }
        Held<Job> back(q.fetch(job->id()));
        ASSERT_NE(back.p, nullptr);
        EXPECT_EQ(back->step(1)->state(), Step::COMPLETED);
        EXPECT_EQ(back->step(1)->completionCode, Step::COMPLETED);
    }
}

// A store of the first format (steps in a table keyed by job and position
// alone) is read as it is, and rebuilt when it is opened for writing.
TEST_F(JobQueueTest, FirstFormatStoreIsReadAndRebuiltForWriting) {
    const std::string pag = path() + ".pag";
    long long data = 0;
    String second;
    {
        JobQueue q(path().c_str(), kCreate, 0660);
        for (int n : {1, 2}) {
            Held<Job> job(make_job(n, 3, 2400));
            // Marks the jobs 41 and 42, so that a step attached to the wrong job after the rebuild
            // would show.
            job->step(2)->completionCode = 40 + n;
            ASSERT_EQ(q.store(*job.p), 0);
            // Ends up as the id of the last job stored, number 2.
            second = job->id();
        }
        data = q.dataSize();
    }
    // Turns the closed store back into the first format: the rows move to a table keyed by rec and
    // pos without a rowid, which takes over the name parts, and the recorded format becomes 1.
    sql_on(pag,
           "CREATE TABLE old(rec INTEGER NOT NULL, pos INTEGER NOT NULL, body BLOB NOT NULL,"
           " PRIMARY KEY(rec, pos)) WITHOUT ROWID;"
           "INSERT INTO old SELECT rec, pos, body FROM parts; DROP TABLE parts; ALTER TABLE old RENAME TO parts;"
           "UPDATE meta SET value = 1 WHERE name = 'format'");
    // sqlite_master keeps the text of each CREATE TABLE, so this proves that the old layout is in
    // place before the test relies on it.
    ASSERT_NE(sql_on(pag, "SELECT sql FROM sqlite_master WHERE name = 'parts'").find("WITHOUT ROWID"),
              std::string::npos);

    auto check = [&](JobQueue& q) {
        Scanned s;
        scan_all(q, s);
        ASSERT_EQ(s.numbers(), (std::vector<int>{1, 2}));
        for (Job* j : s.jobs) {
            ASSERT_EQ(j->stepCount(), 3);
            EXPECT_EQ(j->step(2)->completionCode, 40 + j->number());
        }
        // The data size must be the same in both formats, since it was taken before the table was
        // changed.
        EXPECT_EQ(q.dataSize(), data);
    };
    {
        JobQueue q(path().c_str(), O_RDONLY, 0);
        check(q);
    }
    // Opening for reading must not convert anything: the format is still 1.
    EXPECT_EQ(sql_on(pag, "SELECT value FROM meta WHERE name = 'format'"), "1");
    {
        // Without O_CREAT: write access to an existing store is enough to start the rebuild.
        JobQueue q(path().c_str(), O_RDWR, 0);
        check(q);
        Held<Job> job(q.fetch(second));
        ASSERT_NE(job.p, nullptr);
        job->step(0)->completionCode = 7;
        EXPECT_EQ(q.update(*job->step(0)), 0);
    }
    EXPECT_EQ(sql_on(pag, "SELECT value FROM meta WHERE name = 'format'"), "2");
    EXPECT_EQ(sql_on(pag, "SELECT sql FROM sqlite_master WHERE name = 'parts'").find("WITHOUT ROWID"),
              std::string::npos);
    std::string dirLine;
    {
        std::ifstream in(path() + ".dir");
        std::getline(in, dirLine);
    }
    EXPECT_NE(dirLine.find("format 2"), std::string::npos) << dirLine;
    JobQueue q(path().c_str(), O_RDONLY, 0);
    Held<Job> job(q.fetch(second));
    ASSERT_NE(job.p, nullptr);
    EXPECT_EQ(job->step(0)->completionCode, 7);
    // 40 + 2, written before the conversion: updating step 0 left step 2 alone.
    EXPECT_EQ(job->step(2)->completionCode, 42);
}

TEST_F(JobQueueTest, StepOfAJobNotStoredIsRefused) {
    JobQueue q(path().c_str(), kCreate, 0660);
    Held<Job> job(make_job(8, 1));
    EXPECT_LT(q.update(*job->step(0)), 0);
    EXPECT_LT(q.store(*job->step(0)), 0);
    // A step that belongs to no job at all, unlike the one above, whose job exists but is not
    // stored.
    Held<Step> orphan(Step::_allocFcn());
    EXPECT_LT(q.update(*orphan.p), 0);
    EXPECT_LT(q.fetch(*orphan.p), 0);
    // The refused calls must leave nothing behind, not even an empty job.
    EXPECT_EQ(q.count(), 0);
    // update(Job&) of a job not yet stored stores it.
    EXPECT_EQ(q.update(*job.p), 0);
    EXPECT_EQ(q.count(), 1);
}

TEST_F(JobQueueTest, CounterNeverRepeatsAcrossReopenAndCompress) {
    std::vector<int> seen;
    {
        JobQueue q(path().c_str(), kCreate, 0660);
        seen.push_back(q.getCluster());
        seen.push_back(q.getCluster());
    }
    {
        JobQueue q(path().c_str(), kCreate, 0660);
        seen.push_back(q.getCluster());
        // Stores and removes 50 jobs so that compress has dead space to drop. Their numbers, 0 to
        // 49, do not move the counter: the next number is still 4.
        for (int n = 0; n < 50; ++n) {
            Held<Job> j(make_job(n, 1, 500));
            q.store(*j.p);
            q.terminate(*j.p);
        }
        ASSERT_EQ(q.compress(), 0);
        seen.push_back(q.getCluster());
        // Sets the last number given, so the next one is 101.
        EXPECT_EQ(q.setCluster(100), 0);
        seen.push_back(q.getCluster());
        EXPECT_EQ(q.setCluster(50), 0);  // never lowers
        seen.push_back(q.getCluster());
    }
    JobQueue q(path().c_str(), kCreate, 0660);
    seen.push_back(q.getCluster());
    // 1 and 2, then 3 after reopening, 4 after compression, 101 after setting 100, 102 because
    // setting 50 changes nothing, and 103 after the last reopening.
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 101, 102, 103}));
}

TEST_F(JobQueueTest, ExhaustedCounterFailsInsteadOfWrapping) {
    JobQueue q(path().c_str(), kCreate, 0660);
    ASSERT_EQ(q.setCluster(INT_MAX - 1), 0);
    // The last number that can be given. After it each call returns -1 and the counter stays where
    // it is.
    EXPECT_EQ(q.getCluster(), INT_MAX);
    EXPECT_EQ(q.getCluster(), -1);
    EXPECT_EQ(q.getCluster(), -1);
}

TEST_F(JobQueueTest, SizesFollowTheDataAndCompressionReclaimsDeadSpace) {
    JobQueue q(path().c_str(), kCreate, 0660);
    EXPECT_EQ(q.dataSize(), 0);
    EXPECT_EQ(q.efficiency(), 100);
    std::vector<Job*> jobs;
    for (int n = 1; n <= 200; ++n) {
        jobs.push_back(make_job(n, 2, 2000));
        // Held by hand because the jobs are needed again for terminate; the loop at the end of the
        // test gives the references back.
        jobs.back()->get_ref("test");
        ASSERT_EQ(q.store(*jobs.back()), 0);
    }
    int full = q.dataSize();
    // Two steps of 2000 bytes make 4000 a job, 800,000 for the 200 jobs, before any other fields.
    EXPECT_GT(full, 200 * 4000);
    int big = q.fileSize();
    EXPECT_GE(big, full);
    // Terminating all but 20 jobs leaves most of the file dead.
    for (int n = 0; n < 180; ++n) ASSERT_EQ(q.terminate(*jobs[static_cast<size_t>(n)]), 0);
    // 20 of 200 equal jobs remain, a tenth of the data, within one percent of the full size.
    EXPECT_NEAR(q.dataSize(), full / 10, full / 100);
    EXPECT_LT(q.efficiency(), 50);
    // Removing jobs only frees space inside the file; compress is what shrinks it.
    EXPECT_EQ(q.fileSize(), big);

    ASSERT_EQ(q.compress(), 0);
    EXPECT_LT(q.fileSize(), big / 5);
    EXPECT_GE(q.efficiency(), 95);
    EXPECT_NEAR(q.dataSize(), full / 10, full / 100);
    Scanned s;
    scan_all(q, s);
    ASSERT_EQ(s.jobs.size(), 20u);
    // Entries 0 to 179 were removed, which are the numbers 1 to 180.
    EXPECT_EQ(s.jobs.front()->number(), 181);
    EXPECT_EQ(s.jobs.back()->number(), 200);
    // Store order stays after compression.
    Held<Job> late(make_job(1000, 1));
    ASSERT_EQ(q.store(*late.p), 0);
    Scanned t;
    scan_all(q, t);
    EXPECT_EQ(t.jobs.back()->number(), 1000);
    for (Job* j : jobs) j->rel_ref("test");
}

TEST_F(JobQueueTest, DataSizeSurvivesReopen) {
    int size = 0;
    {
        JobQueue q(path().c_str(), kCreate, 0660);
        Held<Job> j(make_job(1, 3, 100));
        q.store(*j.p);
        size = q.dataSize();
        EXPECT_GT(size, 0);
    }
    JobQueue q(path().c_str(), kCreate, 0660);
    EXPECT_EQ(q.dataSize(), size);
}

// A daemon's own classes, installed through the factories.
class DaemonJob : public Job {
public:
    static Job* create() { return new DaemonJob; }
};
class DaemonStep : public Step {
public:
    static Step* create() { return new DaemonStep; }
};

TEST_F(JobQueueTest, ScanMakesTheProcessOwnClasses) {
    {
        JobQueue q(path().c_str(), kCreate, 0660);
        Held<Job> j(make_job(1, 2));
        q.store(*j.p);
    }
    // The factories are shared by the whole process. They are saved here and put back right after
    // the scan, ahead of the assertions that could leave the test early.
    auto old_job = Job::_allocFcn.get();
    auto old_step = Step::_allocFcn.get();
    Job::_allocFcn = &DaemonJob::create;
    Step::_allocFcn = &DaemonStep::create;
    JobQueue q(path().c_str(), kCreate, 0660);
    Scanned s;
    scan_all(q, s);
    Job::_allocFcn = old_job;
    Step::_allocFcn = old_step;
    ASSERT_EQ(s.jobs.size(), 1u);
    // The files were written from plain jobs, so the class comes from the factory in force at the
    // scan and not from the stored data.
    EXPECT_NE(dynamic_cast<DaemonJob*>(s.jobs[0]), nullptr);
    ASSERT_EQ(s.jobs[0]->stepCount(), 2);
    EXPECT_NE(dynamic_cast<DaemonStep*>(s.jobs[0]->step(0)), nullptr);
}

TEST_F(JobQueueTest, ScanCallbackMayWriteToTheStore) {
    JobQueue q(path().c_str(), kCreate, 0660);
    for (int n = 1; n <= 100; ++n) {
        Held<Job> j(make_job(n, 1));
        q.store(*j.p);
    }
    // The result counts the jobs visited: 100, although the callback removes half of them on the
    // way.
    int seen = q.scan([&](Job* j) {
        Held<Job> h(j);
        j->step(0)->prio = 1000 + j->number();
        EXPECT_EQ(q.update(*j->step(0)), 0);
        if (j->number() % 2) {
            EXPECT_EQ(q.terminate(*j), 0);
        }
        return 0;
    });
    EXPECT_EQ(seen, 100);
    EXPECT_EQ(q.count(), 50);
    Held<Job> two(q.fetch("sched.test.2"));
    ASSERT_NE(two.p, nullptr);
    EXPECT_EQ(two->step(0)->prio, 1002);
}

TEST_F(JobQueueTest, FilesArePairedAndGetTheMode) {
    // With a umask of 0 the modes seen below are those the store asked for. It applies to the
    // whole process, so it is restored once the files exist.
    mode_t old = umask(0);
    struct stat sb;
    {
        JobQueue q(path().c_str(), kCreate, 0600);
        Held<Job> j(make_job(1, 1));
        ASSERT_EQ(q.store(*j.p), 0);
        // Writes go through a write-ahead log with the store's own mode.
        ASSERT_EQ(stat((path() + ".pag-wal").c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 0777, 0600u);
        ASSERT_EQ(q.terminate(*j.p), 0);
    }
    umask(old);
    ASSERT_EQ(stat((path() + ".pag").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((path() + ".dir").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    // Closed cleanly: the log was folded back.
    EXPECT_NE(stat((path() + ".pag-wal").c_str(), &sb), 0);

    // A renamed pair is the same store.
    ASSERT_EQ(rename((path() + ".dir").c_str(), dir.file("job_queue_in.dir").c_str()), 0);
    ASSERT_EQ(rename((path() + ".pag").c_str(), dir.file("job_queue_in.pag").c_str()), 0);
    JobQueue q(dir.file("job_queue_in").c_str(), O_RDONLY, 0);
    // The only job was terminated, so 0 is right; opening under the new name without a StoreError
    // is the main point.
    EXPECT_EQ(q.count(), 0);
}

TEST_F(JobQueueTest, ReadOnlyStoreReadsButRefusesWrites) {
    {
        JobQueue q(path().c_str(), kCreate, 0660);
        Held<Job> j(make_job(1, 1));
        q.store(*j.p);
    }
    JobQueue q(path().c_str(), O_RDONLY, 0);
    EXPECT_EQ(q.count(), 1);
    Held<Job> j(make_job(2, 1));
    EXPECT_LT(q.store(*j.p), 0);
    // Giving out a number means writing the counter, so a read-only store cannot do it.
    EXPECT_EQ(q.getCluster(), -1);
    EXPECT_LT(q.compress(), 0);
    EXPECT_EQ(q.count(), 1);
}

enum class Broken { Missing, Garbage, OtherKind, NoDirectory, EmptyPath };

std::string broken_name(const ::testing::TestParamInfo<Broken>& info) {
    // Indexed by the enum's value, so the order must match Broken.
    static const char* const kNames[] = {"Missing", "Garbage", "OtherKind", "NoDirectory", "EmptyPath"};
    return kNames[static_cast<int>(info.param)];
}

class OpenFailure : public ::testing::TestWithParam<Broken> {};

TEST_P(OpenFailure, ThrowsAndLeavesFilesAlone) {
    TempDir dir;
    std::string path = dir.file("job_queue");
    int flags = kCreate;
    switch (GetParam()) {
        case Broken::Missing:
            // With O_CREAT a missing store would simply be made, so this case alone opens for
            // reading.
            flags = O_RDONLY;
            break;
        case Broken::Garbage: {
            // The temporary stream is closed at the end of the statement, so all 8192 bytes are on
            // disk before the open.
            std::ofstream(path + ".pag") << std::string(8192, 'g');
            break;
        }
        case Broken::OtherKind: {
            // Makes a valid store of reservations at the path and closes it when the block ends.
            ReservationQueue r(path.c_str(), kCreate, 0660);
            break;
        }
        case Broken::NoDirectory:
            path = dir.file("none/job_queue");
            break;
        case Broken::EmptyPath:
            path = "";
            break;
    }
    std::string before;
    if (GetParam() == Broken::Garbage) before = std::string(8192, 'g');
    EXPECT_THROW(JobQueue(path.c_str(), flags, 0660), StoreError);
    // The constructor threw and left no object to ask, so the reason is read through the class.
    EXPECT_FALSE(JobQueue::err().text().empty());
    if (GetParam() == Broken::Missing) {
        struct stat sb;
        EXPECT_NE(stat((path + ".pag").c_str(), &sb), 0);
    }
    if (GetParam() == Broken::Garbage) {
        std::ifstream in(path + ".pag");
        std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(now, before);
    }
    if (GetParam() == Broken::OtherKind) {
        // The refused open must not have harmed the other store: it still opens as its own kind.
        EXPECT_NO_THROW(ReservationQueue(path.c_str(), kCreate, 0660));
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, OpenFailure,
                         ::testing::Values(Broken::Missing, Broken::Garbage, Broken::OtherKind, Broken::NoDirectory,
                                           Broken::EmptyPath),
                         &broken_name);

TEST(ReservationQueueTest, StoreUpdateEliminateScanAndCounter) {
    TempDir dir;
    std::string path = dir.file("reservation_queue");
    {
        ReservationQueue q(path.c_str(), kCreate, 0660);
        for (const char* id : {"sched.test.r.2", "sched.test.r.1", "sched.test.r.3"}) {
            Held<Reservation> r(make_reservation(id, 60));
            ASSERT_EQ(q.store(*r.p), 0);
        }
        // A separate object with the same id: update finds the reservation by id and keeps its
        // place in the order.
        Held<Reservation> changed(make_reservation("sched.test.r.1", 120));
        EXPECT_EQ(q.update(*changed.p), 0);
        Held<Reservation> gone(make_reservation("sched.test.r.3", 0));
        EXPECT_EQ(q.eliminate(*gone.p), 0);
        EXPECT_EQ(q.eliminate(*gone.p), 1);
        Held<Reservation> unnamed(make_reservation("", 1));
        // The id is the key, so an empty one is refused.
        EXPECT_LT(q.store(*unnamed.p), 0);
        EXPECT_EQ(q.getCluster(), 1);
        EXPECT_EQ(q.setCluster(41), 0);
    }
    ReservationQueue q(path.c_str(), kCreate, 0660);
    std::vector<std::string> ids;
    std::vector<int> durations;
    EXPECT_EQ(q.scan([&](Reservation* r) {
        Held<Reservation> h(r);
        // Copies the text, as the reservation may be gone after the callback.
        ids.push_back(r->reservation_id.c_str());
        durations.push_back(r->duration);
        return 0;
    }),
              2);
    EXPECT_EQ(ids, (std::vector<std::string>{"sched.test.r.2", "sched.test.r.1"}));
    EXPECT_EQ(durations, (std::vector<int>{60, 120}));
    // The counter was set to 41 before the close, so the first number after reopening is 42.
    EXPECT_EQ(q.getCluster(), 42);
    Held<Reservation> one(q.fetch("sched.test.r.1"));
    ASSERT_NE(one.p, nullptr);
    EXPECT_EQ(one->owner, String("alice"));
    EXPECT_EQ(one->reserved_nodes.size(), 1);
    EXPECT_GT(q.dataSize(), 0);
    EXPECT_GT(q.fileSize(), q.dataSize());
    EXPECT_EQ(q.compress(), 0);
    EXPECT_EQ(q.count(), 2);
}

}  // namespace
