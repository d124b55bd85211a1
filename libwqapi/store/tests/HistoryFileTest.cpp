// The job and reservation history files: records and fragments on disk, the
// mode, re-creation, the read-out, an append waiting for a read-out, and
// failed appends that are cut back and switch accounting off.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RecordsTestUtil.h"
#include "StoreTestUtil.h"
#include "store/HistoryFile.h"
#include "xdr/FileDesc.h"

namespace {

// Opens in binary mode and copies the raw bytes, so no whitespace or zero byte is lost. A file
// that cannot be opened gives an empty string, the same as an empty file, so callers that must
// tell the two apart use stat.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The record structure of a file of XDR records: fragment lengths per
// record; empty when the bytes are not whole records.
std::vector<std::vector<uint32_t>> records_of(const std::string& bytes, bool* whole) {
    std::vector<std::vector<uint32_t>> out;
    // Holds the fragment lengths of the record still being read. If it is not empty when the bytes
    // run out, the last record never got its closing fragment, and `whole` becomes false even
    // though every fragment was complete.
    std::vector<uint32_t> cur;
    size_t at = 0;
    *whole = true;
    while (at < bytes.size()) {
        if (bytes.size() - at < 4) {
            *whole = false;
            return out;
        }
        // The cast through unsigned char matters: a plain char of 0x80 may be negative and would
        // widen to 0xffffff80, spoiling the upper bits of the mark.
        auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
        // A fragment starts with a 4-byte big-endian mark: the top bit says "last fragment of the
        // record", the low 31 bits give the length. Bytes 80 00 00 0c therefore mean a closing
        // fragment of 12 bytes.
        uint32_t mark = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
        uint32_t len = mark & 0x7fffffffu;
        at += 4;
        // Compares with the bytes that remain rather than testing at + len, so a huge length in a
        // damaged mark cannot wrap the sum on a narrow size_t.
        if (bytes.size() - at < len) {
            *whole = false;
            return out;
        }
        at += len;
        cur.push_back(len);
        if (mark & 0x80000000u) {
            out.push_back(cur);
            cur.clear();
        }
    }
    *whole = cur.empty();
    return out;
}

// Stands in for the daemon around the history files. The tests change its settings while writer
// threads may be appending, so the settings are atomics and the list of failures has a mutex.
class TestEnv : public HistoryFile::Environment {
public:
    unsigned accountingFlags() override { return flags.load(); }
    void clearAccounting(unsigned bits) override { flags.fetch_and(~bits); }
    bool shuttingDown() override { return shutting.load(); }
    int historyMode() override { return mode.load(); }
    void appendFailed(const HistoryFile::Failure& f) override {
        std::lock_guard<std::mutex> g(m);
        failures.push_back(f);
    }
    // Returns a copy under the lock and does not empty the list, so a size check counts every
    // failure since the test began.
    std::vector<HistoryFile::Failure> taken() {
        std::lock_guard<std::mutex> g(m);
        return failures;
    }

    std::atomic<unsigned> flags{HistoryFile::JOB_ACCOUNTING | HistoryFile::RESERVATION_ACCOUNTING};
    std::atomic<bool> shutting{false};
    std::atomic<int> mode{0660};
    std::mutex m;
    std::vector<HistoryFile::Failure> failures;
};

class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The umask belongs to the whole process. It is set to 0 so that modes seen by the tests
        // do not depend on the shell that started them, and the old value is kept for TearDown.
        old_umask = umask(0);
        HistoryFile::setEnvironment(&env);
    }
    void TearDown() override {
        // Unset here because env dies with the fixture. History files declared in a test body are
        // already destroyed by now, so their destructors still ran with env in place.
        HistoryFile::setEnvironment(nullptr);
        umask(old_umask);
    }
    std::string path() const { return dir.file("history"); }

    TempDir dir;
    TestEnv env;
    mode_t old_umask = 0;
};

std::vector<Job*> read_back(const std::string& path, int* n) {
    std::vector<Job*> jobs;
    *n = JobHistoryFile::read(path.c_str(), [&](Job* j) {
        // The reference keeps the job alive after the callback returns. Each job in the returned
        // vector carries one, and the caller has to give it back through release().
        j->get_ref("test");
        jobs.push_back(j);
        return 0;
    });
    return jobs;
}

// Drops the references that read_back took, under the same "test" label, and empties the vector so
// that no pointer to a freed job stays behind.
void release(std::vector<Job*>& jobs) {
    for (Job* j : jobs) j->rel_ref("test");
    jobs.clear();
}

TEST_F(HistoryTest, EachJobIsOneRecordEndingWithTheLastFragment) {
    Capture log(D_ALWAYS);
    Held<Job> first(make_sample_job());
    Held<Job> second(make_job(7, 1));
    {
        // The inner scope destroys the history file before the checks, so what is read back is
        // what remains on disk once the writer is gone.
        JobHistoryFile h(path().c_str());
        h.append(first.p);
        h.append(second.p);
    }
    // This message is logged even though the mode checked below is the configured 0660, so the log
    // line alone does not show that the file has a wrong mode.
    EXPECT_TRUE(log.contains("7831-031 Cannot change mode on file"));
    struct stat sb;
    ASSERT_EQ(stat(path().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0660u);
    bool whole = false;
    auto recs = records_of(slurp(path()), &whole);
    EXPECT_TRUE(whole);
    ASSERT_EQ(recs.size(), 2u);
    int n = 0;
    auto jobs = read_back(path(), &n);
    EXPECT_EQ(n, 2);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(difference(first.p, jobs[0]), "");
    EXPECT_EQ(difference(second.p, jobs[1]), "");
    release(jobs);
}

TEST_F(HistoryTest, RecordLongerThanOneFragmentReadsBack) {
    Held<Job> big(make_job(9, 3, 6000));
    {
        JobHistoryFile h(path().c_str());
        h.append(big.p);
        Held<Job> small(make_job(10, 1));
        h.append(small.p);
    }
    bool whole = false;
    auto recs = records_of(slurp(path()), &whole);
    ASSERT_TRUE(whole);
    ASSERT_EQ(recs.size(), 2u);
    ASSERT_GE(recs[0].size(), 4u);
    // Every fragment but the last must be full: 4092 data bytes and the 4-byte mark make 4096.
    // Writing the bound as i + 1 < size leaves out the last fragment, whose length is whatever
    // remains.
    for (size_t i = 0; i + 1 < recs[0].size(); ++i) EXPECT_EQ(recs[0][i], 4092u);
    int n = 0;
    auto jobs = read_back(path(), &n);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(difference(big.p, jobs[0]), "");
    EXPECT_EQ(jobs[1]->number(), 10);
    release(jobs);
}

// The daemons run with a umask that takes the group's write bit (022 and
// 027 are usual): the file they make still gets the configured mode.
TEST_F(HistoryTest, ANewFileGetsTheConfiguredModeWhateverTheUmask) {
    for (mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}}) {
        // Each pass needs a file that does not exist yet, because the umask only acts on creation.
        // On the first pass there is nothing to remove and the failed call is ignored.
        SCOPED_TRACE(mask);
        ::unlink(path().c_str());
        // Creation with 0660 alone would give 0640 under 022 and 027, and 0600 under 077. Finding
        // 0660 each time shows that the mode is also set explicitly.
        umask(mask);
        {
            JobHistoryFile h(path().c_str());
            Held<Job> j(make_job(1, 1));
            h.append(j.p);
        }
        umask(0);
        struct stat sb;
        ASSERT_EQ(stat(path().c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 0777, 0660u);
    }
}

TEST_F(HistoryTest, ConfiguredModeIsAppliedAtEveryOpenAndARemovedFileComesBack) {
    JobHistoryFile h(path().c_str());
    Held<Job> j(make_job(1, 1));
    h.append(j.p);
    // Changed while h is in use, and the file already exists with 0660. The next append has to
    // bring it to 0640 without a new JobHistoryFile.
    env.mode.store(0640);
    h.append(j.p);
    struct stat sb;
    ASSERT_EQ(stat(path().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0640u);
    ASSERT_EQ(unlink(path().c_str()), 0);
    // The two earlier records went with the unlinked file. Had h kept writing to its old
    // descriptor, nothing would appear at the path; a count of 1 shows that it made a new file.
    h.append(j.p);
    int n = 0;
    auto jobs = read_back(path(), &n);
    EXPECT_EQ(n, 1);
    release(jobs);
}

TEST_F(HistoryTest, ReadOutGivesSizeAndTruncates) {
    JobHistoryFile h(path().c_str());
    // An empty file gives -1, but the read-out has still begun and holds the file. Every init,
    // whatever it returns, is paired with a complete.
    EXPECT_EQ(h.init(), -1);  // empty
    h.complete(0);
    Held<Job> j(make_job(1, 1));
    h.append(j.p);
    off_t size = static_cast<off_t>(slurp(path()).size());
    EXPECT_EQ(h.init(), size);
    ASSERT_NE(h.descriptor(), nullptr);
    // Seeking by 0 from the current position only reports it: the caller can read from the start
    // of the file without rewinding.
    EXPECT_EQ(h.descriptor()->lseek(0, SEEK_CUR), 0);
    // A non-zero argument empties the file, while 0 ends the read-out and keeps the contents.
    h.complete(1);
    EXPECT_EQ(slurp(path()).size(), 0u);
    h.append(j.p);
    // The same size as before shows that the append started at offset 0. Writing on at the old
    // position would leave a hole and give twice the size.
    EXPECT_EQ(static_cast<off_t>(slurp(path()).size()), size);
    // With job accounting off, complete closes the file.
    env.flags.store(HistoryFile::RESERVATION_ACCOUNTING);
    EXPECT_EQ(h.init(), size);
    h.complete(0);
    EXPECT_EQ(h.descriptor(), nullptr);
}

TEST_F(HistoryTest, NoFileGivesMinusTwoAndStillReleases) {
    JobHistoryFile h(dir.file("none/history").c_str());
    EXPECT_EQ(h.init(), -2);
    h.complete(1);
    // A second init can only return if the complete before it released the lock, even though no
    // file had been opened.
    EXPECT_EQ(h.init(), -2);
    h.complete(0);
}

TEST_F(HistoryTest, AppendDuringReadOutWaits) {
    Capture log(D_LOCKING);
    JobHistoryFile h(path().c_str());
    Held<Job> j(make_job(1, 1));
    h.append(j.p);
    int size = h.init();
    ASSERT_GT(size, 0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        h.append(j.p);
        done.store(true);
    });
    // Wait until the writer asks for the lock, then it must stay blocked.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The first append above already logged this line once, so the second occurrence is the writer
    // thread asking for the lock. The deadline keeps a missing message from hanging the test.
    while (log.count("(virtual void JobHistoryFile::append(Context*)) Attempting to lock History File Lock") < 2 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(log.count("(virtual void JobHistoryFile::append(Context*)) Attempting to lock History File Lock"), 2);
    EXPECT_FALSE(done.load());
    EXPECT_EQ(static_cast<int>(slurp(path()).size()), size);
    h.complete(0);
    writer.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(static_cast<int>(slurp(path()).size()), 2 * size);
}

TEST_F(HistoryTest, AppendWhileShuttingDownFailsWithError2) {
    Capture log(D_ALWAYS);
    JobHistoryFile h(path().c_str());
    // An append during shutdown is refused with the fixed code 2. It is reported as a failure, but
    // both accounting bits stay set.
    env.shutting.store(true);
    Held<Job> j(make_job(3, 1));
    // The %s in the name checks that job names are treated as data: it has to come out unchanged
    // in the log line and in the mail text.
    j->setName("odd%sname");
    EXPECT_EQ(h.appendJob(j.p), 2);
    auto f = env.taken();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].kind, HistoryFile::Failure::JOB);
    EXPECT_EQ(f[0].error, 2);
    EXPECT_EQ(env.flags.load(),
              static_cast<unsigned>(HistoryFile::JOB_ACCOUNTING | HistoryFile::RESERVATION_ACCOUNTING));
    EXPECT_TRUE(log.contains("Writing sched.test.3[odd%sname] to history file FAILED, errno = 2."));

    String subject;
    std::vector<String> lines;
    HistoryFile::failureMail(f[0], "Waveq_schedd", "node1", subject, lines);
    EXPECT_EQ(subject, String("Waveq_schedd: Problem with history file."));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], String("Waveq_schedd: Error appending job odd%sname to the history file, errno = 2.\n"));
    EXPECT_EQ(lines[1], String("Waveq_schedd: Jobs that end on machine node1 stay in the job queue until their "
                               "history records are written; writing is retried every 10 seconds and at every start "
                               "of the daemon.\n"));
}

// A descriptor that takes `budget` bytes and then fails with ENOSPC.
class FailingDesc : public FileDesc {
public:
    FailingDesc(int fd, long budget) : FileDesc(fd), budget_(budget) {}
    // Passes on what the budget allows and then fails, so a failed write can leave bytes in the
    // file. With a budget of 5000, two writes of 4096 go like this: the first succeeds and leaves
    // 904, the second puts 904 bytes on disk and returns -1 with ENOSPC.
    ssize_t write(const void* buf, size_t len, int timeout_ms = -1) override {
        if (budget_ <= 0) {
            errno = ENOSPC;
            return -1;
        }
        size_t n = std::min(len, static_cast<size_t>(budget_));
        ssize_t w = FileDesc::write(buf, n, timeout_ms);
        budget_ -= static_cast<long>(n);
        if (n < len) {
            errno = ENOSPC;
            return -1;
        }
        return w;
    }

private:
    long budget_;
};

class FailingJobHistory : public JobHistoryFile {
public:
    explicit FailingJobHistory(const String& p) : JobHistoryFile(p) {}
    // Read only when streamDesc wraps a newly opened file. A descriptor that is already open keeps
    // the budget it was made with, which is why tests call close() after changing this.
    long budget = -1;  // -1: no failure

protected:
    FileDesc* streamDesc(int fd) override {
        if (budget < 0) return JobHistoryFile::streamDesc(fd);
        // The wrapper gets a duplicate, so it has a descriptor number of its own apart from fd.
        // Both share one open file and one file position.
        return new FailingDesc(::fcntl(fd, F_DUPFD_CLOEXEC, 0), budget);
    }
};

class FailedJobAppend : public HistoryTest, public ::testing::WithParamInterface<long> {};

TEST_P(FailedJobAppend, IsCutBackAndLeavesJobAccountingOn) {
    FailingJobHistory h(path().c_str());
    Held<Job> a(make_job(1, 2, 3000));
    h.append(a.p);
    std::string before = slurp(path());
    h.budget = GetParam();
    h.close();  // the file stays open between appends: the next one opens it with the budget
    Held<Job> b(make_job(2, 2, 3000));
    EXPECT_EQ(h.appendJob(b.p), ENOSPC);
    // Compares every byte, so part of the failed record left behind would show up, as would damage
    // to the first record.
    EXPECT_EQ(slurp(path()), before);
    auto f = env.taken();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].error, ENOSPC);
    EXPECT_EQ(f[0].id, String("sched.test.2"));
    // The caller keeps the job and appends it again: accounting stays on.
    EXPECT_EQ(env.flags.load(),
              static_cast<unsigned>(HistoryFile::JOB_ACCOUNTING | HistoryFile::RESERVATION_ACCOUNTING));
    // The file still reads, and a later append after the fault lands whole.
    h.budget = -1;
    // No close() is needed this time. The failing descriptor's budget is used up, so success here
    // means that the failed append made the next one open the file afresh.
    EXPECT_EQ(h.appendJob(b.p), 0);
    int n = 0;
    auto jobs = read_back(path(), &n);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(jobs[0]->number(), 1);
    EXPECT_EQ(jobs[1]->number(), 2);
    release(jobs);
}

// A record that cannot be written is not reported written: the caller's
// `after` (dropping the job) does not run, and a later call writes it.
TEST_F(HistoryTest, AppendOnceThatFailsLeavesTheJobToTheCaller) {
    FailingJobHistory h(path().c_str());
    h.budget = 100;
    h.close();
    Held<Job> j(make_job(4, 1, 3000));
    int after = 0, error = 0;
    auto mark = [&](const Job::HistoryMark& m) { j->setHistoryMark(m); };
    EXPECT_EQ(h.appendOnce(
                  j.p, mark, [&] { ++after; }, &error),
              HistoryFile::FAILED);
    EXPECT_EQ(error, ENOSPC);
    EXPECT_EQ(after, 0);
    EXPECT_EQ(slurp(path()), std::string());
    h.budget = -1;
    // The job still carries the mark set by the failed attempt. The record is not found from that
    // mark, so it is written now and `after` runs for the first time.
    EXPECT_EQ(h.appendOnce(
                  j.p, mark, [&] { ++after; }, &error),
              HistoryFile::WRITTEN);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(after, 1);
    int n = 0;
    auto jobs = read_back(path(), &n);
    EXPECT_EQ(n, 1);
    release(jobs);
}

// Fails before the first byte, inside the first fragment, and after whole
// fragments were written.
INSTANTIATE_TEST_SUITE_P(Budgets, FailedJobAppend, ::testing::Values(0L, 100L, 5000L));

// The numbers of the jobs whose records the file holds, in file order.
std::vector<int> numbers_in(const std::string& path) {
    int n = 0;
    // The count is not passed on: for a damaged file the result is just the numbers read before
    // the damage.
    auto jobs = read_back(path, &n);
    std::vector<int> out;
    for (Job* j : jobs) out.push_back(j->number());
    release(jobs);
    return out;
}

// Appends that come while the file is busy go together; each returns only
// once its own record is in the file, whole, and every record is there once.
TEST_F(HistoryTest, AppendsThatWaitTogetherEachReturnWithTheirRecordInTheFile) {
    JobHistoryFile h(path().c_str());
    Held<Job> first(make_job(100, 1));
    h.append(first.p);
    constexpr int kWriters = 12;
    std::vector<std::unique_ptr<Held<Job>>> jobs;
    for (int i = 0; i < kWriters; ++i) jobs.push_back(std::make_unique<Held<Job>>(make_job(i + 1, 1, 500)));
    // A read-out holds the file while the writers queue up behind it.
    ASSERT_GT(h.init(), 0);
    std::atomic<int> missing{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i)
        writers.emplace_back([&, i] {
            h.append(jobs[i]->p);
            std::vector<int> now = numbers_in(path());
            // Each writer looks for its own number right after append returns, while others may
            // still be writing, so an append that returned too early is counted as missing.
            if (std::find(now.begin(), now.end(), i + 1) == now.end()) missing.fetch_add(1);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Holds however many writers have reached the lock by now, since the read-out keeps all of
    // them out. The sleep only makes it likely that they queue up together.
    EXPECT_EQ(numbers_in(path()), std::vector<int>{100});
    h.complete(0);
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(missing.load(), 0);
    bool whole = false;
    EXPECT_EQ(records_of(slurp(path()), &whole).size(), static_cast<size_t>(kWriters + 1));
    EXPECT_TRUE(whole);
    std::vector<int> got = numbers_in(path());
    // The order in which waiting threads get their turn is not fixed, so only the set of numbers
    // is compared.
    std::sort(got.begin(), got.end());
    std::vector<int> want;
    for (int i = 1; i <= kWriters; ++i) want.push_back(i);
    want.push_back(100);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(env.taken().empty());
}

// A record that fails among appends that went together is cut back alone:
// the records written before it and after it stay whole, and only its job
// is reported.
TEST_F(HistoryTest, AFailedRecordAmongAppendsThatWentTogetherIsCutBackAlone) {
    FailingJobHistory h(path().c_str());
    Held<Job> probe(make_job(50, 1, 3000));
    h.append(probe.p);
    const long one = static_cast<long>(slurp(path()).size());
    ASSERT_EQ(::truncate(path().c_str(), 0), 0);
    // Each descriptor takes one record and a part of the next.
    h.budget = one + 100;
    Held<Job> a(make_job(1, 1, 3000)), b(make_job(2, 1, 3000)), c(make_job(3, 1, 3000));
    ASSERT_EQ(h.init(), -1);  // the read-out opens the file with the budget and holds it
    std::vector<std::thread> writers;
    for (Job* j : {a.p, b.p, c.p}) writers.emplace_back([&h, j] { h.append(j); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    h.complete(0);
    for (std::thread& t : writers) t.join();
    bool whole = false;
    EXPECT_EQ(records_of(slurp(path()), &whole).size(), 2u);
    EXPECT_TRUE(whole);
    auto f = env.taken();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].error, ENOSPC);
    std::vector<int> got = numbers_in(path());
    // Which job fails depends on thread order. Adding the reported number to those in the file
    // must give 1, 2, 3, so no job is lost and none is both written and reported.
    got.push_back(f[0].id == String("sched.test.1") ? 1 : f[0].id == String("sched.test.2") ? 2 : 3);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(env.flags.load(),
              static_cast<unsigned>(HistoryFile::JOB_ACCOUNTING | HistoryFile::RESERVATION_ACCOUNTING));
}

class FailingReservationHistory : public ReservationHistoryFile {
public:
    explicit FailingReservationHistory(const String& p) : ReservationHistoryFile(p) {}
    long budget = -1;

protected:
    // Here the file open itself is replaced, not the stream descriptor as for jobs. A failed open
    // still gives nullptr, as the caller expects to see.
    FileDesc* openFile(const char* p, int flags, int mode) override {
        if (budget < 0) return ReservationHistoryFile::openFile(p, flags, mode);
        int fd = ::open(p, flags | O_CLOEXEC, mode);
        return fd < 0 ? nullptr : new FailingDesc(fd, budget);
    }
};

TEST_F(HistoryTest, ReservationTextsFollowEachOtherAndAFailureIsCutBack) {
    FailingReservationHistory h(dir.file("reservation_history").c_str());
    Held<Reservation> r1(make_reservation("sched.test.r.1", 60));
    Held<Reservation> r2(make_reservation("sched.test.r.2", 90));
    // "!" separates the fields of a reservation line, so an owner containing it must not reach the
    // file as it is, or the fields after it would shift.
    r2->owner = "bob!x";
    h.append(r1.p);
    h.append(r2.p);
    std::string want = std::string(ReservationHistoryFile::reservationHistoryText(*r1.p).c_str()) +
                       ReservationHistoryFile::reservationHistoryText(*r2.p).c_str();
    std::string got = slurp(dir.file("reservation_history"));
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.find("bob!x"), std::string::npos);
    EXPECT_EQ(std::string(ReservationHistoryFile::reservationHistoryText(*r1.p).c_str()),
              "sched.test.r.1!alice!staff!!0!0!0!1700000000!0!60!0!0!!0!m1.example.com!!!\n");

    // Ten bytes would leave just "sched.test" from the start of the line, which the comparison
    // below would catch if it were not cut back.
    h.budget = 10;
    h.close();
    h.append(r1.p);
    EXPECT_EQ(slurp(dir.file("reservation_history")), want);
    auto f = env.taken();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].kind, HistoryFile::Failure::RESERVATION);
    EXPECT_EQ(f[0].id, String("sched.test.r.1"));
    // Unlike a failed job append, a failed reservation append switches its own accounting off. The
    // job bit is left alone, and the mail gets an extra line for this.
    EXPECT_EQ(env.flags.load(), static_cast<unsigned>(HistoryFile::JOB_ACCOUNTING));

    String subject;
    std::vector<String> lines;
    HistoryFile::failureMail(f[0], "Waveq_schedd", "node1", subject, lines);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], String("Waveq_schedd: Error appending reservation sched.test.r.1 to the reservation "
                               "history file, errno = 28.\n"));
    EXPECT_EQ(lines[1], String("Waveq_schedd: Accounting for reservations has been disabled on machine: node1.\n"));
}

TEST_F(HistoryTest, DamagedFileStopsTheReaderAtTheDamage) {
    {
        JobHistoryFile h(path().c_str());
        Held<Job> j(make_job(1, 1));
        h.append(j.p);
        h.append(j.p);
    }
    std::string bytes = slurp(path());
    // Takes 10 bytes off the second record. The file is then read through the static read, without
    // a JobHistoryFile, because constructing one would cut the partial record off and hide the
    // damage.
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() - 10);
    int n = 0;
    auto jobs = read_back(path(), &n);
    // The result is -1 although the first job was already delivered, so a caller cannot take -1 to
    // mean that the callback never ran.
    EXPECT_EQ(n, -1);
    EXPECT_EQ(jobs.size(), 1u);
    release(jobs);
    EXPECT_EQ(JobHistoryFile::read(dir.file("missing").c_str(), nullptr), -1);
}

TEST_F(HistoryTest, TheOpenFileFollowsARotationAndAPartialRecordIsCutOffAtOpen) {
    Capture log(D_ALWAYS);
    Held<Job> one(make_job(1, 1));
    Held<Job> big(make_job(2, 3, 6000));
    {
        JobHistoryFile h(path().c_str());
        h.append(one.p);
        // Rotated away: the next record goes to a new file at the path.
        ASSERT_EQ(::rename(path().c_str(), (path() + ".1").c_str()), 0);
        // h still has the renamed file open. It has to notice that the path no longer leads there,
        // or this record would land in the ".1" file.
        h.append(one.p);
        h.append(big.p);
    }
    int n = 0;
    auto old = read_back(path() + ".1", &n);
    EXPECT_EQ(n, 1);
    release(old);
    const std::string bytes = slurp(path());
    bool whole = false;
    auto recs = records_of(bytes, &whole);
    ASSERT_TRUE(whole);
    ASSERT_EQ(recs.size(), 2u);
    // The small job fits in one fragment, so its record ends after the 4-byte mark and that one
    // length. The big record starts at this offset.
    const size_t first = 4 + recs[0][0];
    // A writer killed in the middle of the big record: whole fragments, or
    // a fragment cut short.
    for (size_t cut : {first + 4 + 4092, first + 4 + 4092 + 100, first + 2}) {
        // The leftovers are 4096 bytes (a full fragment without the closing one), 4196 (that plus
        // 100 bytes of the next) and 2 (half a mark). Each must be cut back to `first` as soon as
        // the file is constructed.
        SCOPED_TRACE(cut);
        std::ofstream(path(), std::ios::binary | std::ios::trunc) << bytes.substr(0, cut);
        {
            JobHistoryFile h(path().c_str());
            EXPECT_TRUE(log.contains("ends in a partial record of " + std::to_string(cut - first) + " bytes"));
            EXPECT_EQ(slurp(path()).size(), first);
            h.append(big.p);
        }
        auto jobs = read_back(path(), &n);
        EXPECT_EQ(n, 2);
        release(jobs);
    }
    // Bytes that are not this writer's records are left alone.
    static const char kForeign[] = "history records\0\1\2 of ended jobs\n";
    // The length is given explicitly because the text contains a zero byte where a plain C string
    // would end. Its first four bytes, "hist", read as a mark would announce a fragment of
    // 1751741300 bytes, which resembles a cut-off record but must not be truncated.
    const std::string foreign(kForeign, sizeof kForeign - 1);
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << foreign;
    { JobHistoryFile h(path().c_str()); }
    EXPECT_EQ(slurp(path()), foreign);
    EXPECT_TRUE(log.contains("is not a sequence of job records; it is left as it is."));
}

TEST_F(HistoryTest, AppendOnceMarksFirstAndFindsItsRecordFromTheMark) {
    JobHistoryFile h(path().c_str());
    Held<Job> first(make_job(1, 1));
    h.append(first.p);
    const off_t before = static_cast<off_t>(slurp(path()).size());
    Held<Job> j(make_job(2, 1));
    j->setQueueTime(1234);
    Job::HistoryMark mark;
    int order = 0, persisted = 0, after = 0;
    EXPECT_TRUE(h.appendOnce(
        j.p,
        [&](const Job::HistoryMark& m) {
            mark = m;
            persisted = ++order;
            // The mark is handed over before any byte of the record is written. If the process
            // stops in between, the stored mark tells where to look for the record.
            EXPECT_EQ(static_cast<off_t>(slurp(path()).size()), before);
        },
        [&] { after = ++order; }));
    EXPECT_EQ(persisted, 1);
    EXPECT_EQ(after, 2);
    struct stat sb;
    ASSERT_EQ(stat(path().c_str(), &sb), 0);
    // The mark is the file's size before the append, which is where the record begins, together
    // with the inode, which tells this file from a rotated one.
    EXPECT_EQ(mark.offset, static_cast<long long>(before));
    EXPECT_EQ(mark.inode, static_cast<long long>(sb.st_ino));
    EXPECT_EQ(h.holds(*j.p, mark), 1);
    // Another submission of the same number is another job.
    Held<Job> other(make_job(2, 1));
    other->setQueueTime(99);
    // The job number matches the record but the queue time is 99 instead of 1234, so the number
    // alone does not identify a job.
    EXPECT_EQ(h.holds(*other.p, mark), 0);
    // Its record lies before this mark.
    Held<Job> later(make_job(1, 1));
    Job::HistoryMark end = mark;
    // Moves the start of the search to the end of the file, past the record of job 1 at offset 0.
    end.offset = sb.st_size;
    EXPECT_EQ(h.holds(*later.p, end), 0);

    // Marked again: found, nothing written, and `after` still runs.
    j->setHistoryMark(mark);
    after = 0;
    EXPECT_FALSE(h.appendOnce(
        j.p, [&](const Job::HistoryMark&) { ADD_FAILURE() << "marked twice"; }, [&] { after = 1; }));
    EXPECT_EQ(after, 1);
    int n = 0;
    auto jobs = read_back(path(), &n);
    EXPECT_EQ(n, 2);
    release(jobs);

    // Emptied by a read-out since: the whole (empty) file is searched.
    ASSERT_GT(h.init(), 0);
    h.complete(1);
    // The mark now points beyond the end of the emptied file. That must give a plain "not found"
    // so that the next appendOnce writes the record again, this time at offset 0.
    EXPECT_EQ(h.holds(*j.p, mark), 0);
    EXPECT_TRUE(h.appendOnce(j.p, [&](const Job::HistoryMark& m) { j->setHistoryMark(m); }));
    EXPECT_EQ(j->historyMark().offset, 0);
    EXPECT_EQ(h.holds(*j.p, j->historyMark()), 1);
}

}  // namespace
