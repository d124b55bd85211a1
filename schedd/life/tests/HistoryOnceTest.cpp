// A job's history record is written once although the daemon may be killed
// anywhere between marking the job in its job queue and removing it from
// there. Each case leaves the store and the history file as a daemon killed
// at that moment leaves them; the job is then read back from the store, as
// at a restart, and terminated again: the file holds one whole record of
// it, and the store no longer holds the job.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "records/Job.h"
#include "records/Step.h"
#include "store/HistoryFile.h"
#include "store/JobQueue.h"

namespace {

// Where the daemon was killed.
enum class Killed {
    AfterTheMark,    // the mark is stored, no byte of the record written
    DuringTheWrite,  // part of the record is in the file
    AfterTheRecord,  // the whole record is in the file, the job still stored
};

struct KillCase {
    const char* name;
    Killed at;
    bool othersAfter;  // records of other jobs follow in the file
};

class HistoryOnceTest : public ::testing::TestWithParam<KillCase> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/wqhistonce.XXXXXX";
        const char* d = mkdtemp(tmpl);
        ASSERT_NE(d, nullptr);
        dir = d;
        daemon.setSpoolDirectory(dir.c_str());
        ASSERT_EQ(std::string(daemon.createJobQueue().c_str()), "");
        std::string config = dir + "/Waveq_config";
        std::ofstream f(config);
        f << "SPOOL = " << dir << "\n";
        f << "HISTORY = " << history() << "\n";
        f << "ACCT = A_ON\n";
        f.close();
        ::setenv("WAVEQ_CONFIG", config.c_str(), 1);
        daemon.init_params();
        ASSERT_NE(daemon.jobHistory(), nullptr);
    }
    void TearDown() override {
        ::unsetenv("WAVEQ_CONFIG");
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string history() const { return dir + "/history"; }

    KxJob* make_job(int number) {
        auto* job = new KxJob;
        job->setScheddHost("hostH");
        job->setNumber(number);
        job->setName("once");
        job->setQueueTime(1700000000 + number);
        Step* s = Step::_allocFcn();
        s->setNumber(0);
        s->setState(Step::COMPLETED);
        job->addStep(s);
        return job;
    }
    // A job filed and stored as the arrival leaves it.
    KxJob* arrive(int number) {
        KxJob* job = make_job(number);
        EXPECT_EQ(daemon.jobQueueStore()->store(*job, 1), 0);
        EXPECT_EQ(daemon.insertJob(job, 1), 0);
        return job;
    }
    // The jobs of the history file, by identifier; *whole false when the
    // file does not end at a record's end.
    std::vector<std::string> records(bool* whole) {
        std::vector<std::string> ids;
        int n = JobHistoryFile::read(history().c_str(), [&](Job* j) {
            ids.push_back(j->id().c_str());
            j->get_ref("test");
            j->rel_ref("test");
            return 0;
        });
        *whole = n >= 0;
        return ids;
    }
    off_t size() {
        struct stat st;
        return ::stat(history().c_str(), &st) == 0 ? st.st_size : -1;
    }

    std::string dir;
    KxDaemon daemon;
};

TEST_P(HistoryOnceTest, TheRecordIsWrittenOnceAfterARestart) {
    const KillCase c = GetParam();
    LogCapture log(D_ALWAYS);
    KxJob* before = arrive(1);
    ASSERT_EQ(daemon.terminateJob(before), 0);  // an earlier job's record
    const off_t start = size();
    ASSERT_GT(start, 0);

    KxJob* job = arrive(2);
    String id = job->id();
    off_t recordSize = 0;
    if (c.at == Killed::AfterTheMark) {
        // What appendOnce hands over before it writes: the size and identity.
        struct stat st;
        ASSERT_EQ(::stat(history().c_str(), &st), 0);
        job->setHistoryMark(
            {static_cast<long long>(st.st_size), static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino)});
        ASSERT_EQ(daemon.jobQueueStore()->updateRecord(*job), 0);
    } else {
        // Marked and appended; the removal from the store never came.
        ASSERT_TRUE(daemon.appendJobHistory(job, [] {}));
        recordSize = size() - start;
        ASSERT_GT(recordSize, 8);
        if (c.at == Killed::DuringTheWrite) {
            ASSERT_EQ(::truncate(history().c_str(), start + recordSize / 2), 0);
        }
    }
    if (c.othersAfter) {
        ASSERT_EQ(daemon.terminateJob(arrive(3)), 0);
    }
    EXPECT_EQ(daemon.jobQueueStore()->count(), 1);

    // The restart: the trees are gone, the history file is opened again and
    // the job comes back from the store with its mark.
    daemon.deleteJob(job);
    daemon.init_params();
    if (c.at == Killed::DuringTheWrite) {
        EXPECT_EQ(size(), start);
        EXPECT_EQ(log.count("ends in a partial record of " + std::to_string(recordSize - recordSize / 2) + " bytes"),
                  1);
    }
    Job* stored = daemon.jobQueueStore()->fetch(id);
    ASSERT_NE(stored, nullptr);
    EXPECT_GE(stored->historyMark().offset, start);
    auto* again = dynamic_cast<KxJob*>(stored);
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(daemon.insertJob(again, 1), 0);
    EXPECT_EQ(daemon.terminateJob(again), 0);

    bool whole = false;
    std::vector<std::string> ids = records(&whole);
    EXPECT_TRUE(whole);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), std::string("hostH.2")), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), std::string("hostH.1")), 1);
    EXPECT_EQ(daemon.jobQueueStore()->count(), 0);
    const bool wasThere = c.at == Killed::AfterTheRecord;
    EXPECT_EQ(log.count("holds job hostH.2 already; it is not written again."), wasThere ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Kills, HistoryOnceTest,
                         ::testing::Values(KillCase{"AfterTheMark", Killed::AfterTheMark, false},
                                           KillCase{"AfterTheMarkOthersFollow", Killed::AfterTheMark, true},
                                           KillCase{"DuringTheWrite", Killed::DuringTheWrite, false},
                                           KillCase{"AfterTheRecord", Killed::AfterTheRecord, false},
                                           KillCase{"AfterTheRecordOthersFollow", Killed::AfterTheRecord, true}),
                         [](const ::testing::TestParamInfo<KillCase>& p) { return std::string(p.param.name); });

// The mark lives in the job queue only: the history record and what the
// other daemons receive carry none.
TEST_F(HistoryOnceTest, TheMarkIsNotInTheHistoryRecord) {
    KxJob* job = arrive(5);
    ASSERT_TRUE(daemon.appendJobHistory(job, [] {}));
    Job* stored = daemon.jobQueueStore()->fetch(String("hostH.5"));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->historyMark().offset, 0);
    stored->get_ref("test");
    stored->rel_ref("test");
    long long offset = 1;
    JobHistoryFile::read(history().c_str(), [&](Job* j) {
        offset = j->historyMark().offset;
        j->get_ref("test");
        j->rel_ref("test");
        return 0;
    });
    EXPECT_EQ(offset, -1);
    EXPECT_EQ(daemon.terminateJob(job), 0);
}

}  // namespace
