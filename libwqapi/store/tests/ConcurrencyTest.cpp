// Sixteen threads writing to one store at once: every write lands, numbers
// from the counter are unique, and reads in between see whole jobs.
#include <fcntl.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../internal/StoreEngine.h"
#include "StoreTestUtil.h"
#include "store/JobQueue.h"

namespace {

constexpr int kThreads = 16;
constexpr int kJobsPerThread = 12;
constexpr int kUpdatesPerJob = 4;

TEST(StoreThreads, SixteenWritersAtOnce) {
    TempDir dir;
    JobQueue q(dir.file("job_queue").c_str(), O_RDWR | O_CREAT, 0660);
    std::vector<std::vector<int>> numbers(kThreads);
    std::atomic<int> failures{0};
    std::atomic<bool> writing{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kJobsPerThread; ++k) {
                Held<Job> job(make_job(t * 100 + k, 2, 64));
                if (q.store(*job.p) != 0) ++failures;
                for (int u = 1; u <= kUpdatesPerJob; ++u) {
                    Step* s = job->step(u % 2);
                    s->prio = u;
                    if (q.update(*s) != 0) ++failures;
                }
                // Every third job leaves again.
                if (k % 3 == 2 && q.terminate(*job.p) != 0) ++failures;
                numbers[static_cast<size_t>(t)].push_back(q.getCluster());
            }
        });
    }
    // A reader meanwhile: every job it sees is whole.
    std::thread reader([&] {
        while (writing.load()) {
            q.scan([&](Job* j) {
                Held<Job> h(j);
                if (j->stepCount() != 2) ++failures;
                return 0;
            });
            q.dataSize();
            q.fileSize();
            q.efficiency();
        }
    });
    for (auto& th : threads) th.join();
    writing.store(false);
    reader.join();
    EXPECT_EQ(failures.load(), 0);

    std::set<int> unique;
    for (const auto& v : numbers)
        for (int n : v) unique.insert(n);
    EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kJobsPerThread));
    EXPECT_EQ(*unique.begin(), 1);
    EXPECT_EQ(*unique.rbegin(), kThreads * kJobsPerThread);

    int seen = 0;
    q.scan([&](Job* j) {
        Held<Job> h(j);
        ++seen;
        EXPECT_NE(j->number() % 100 % 3, 2) << j->id().c_str();
        EXPECT_EQ(j->step(0)->prio, kUpdatesPerJob);
        EXPECT_EQ(j->step(1)->prio, kUpdatesPerJob - 1);
        return 0;
    });
    EXPECT_EQ(seen, kThreads * (kJobsPerThread - kJobsPerThread / 3));
}

// The log is folded back beside the writers, not by their commits: with
// writers busy the engine's thread folds it, no commit does, the log starts
// over after each folding (so it stays near the folding size instead of
// growing with every commit), and every record is there after a reopen.
TEST(StoreThreads, TheLogIsFoldedBackBesideTheWriters) {
    TempDir dir;
    const std::string path = dir.file("job_queue");
    constexpr int kWriters = 8;
    constexpr int kPerWriter = 400;
    const std::string body(2000, 'x');
    {
        wq::store::Engine e(path.c_str(), O_RDWR | O_CREAT, 0660, "job_queue");
        std::atomic<int> failures{0};
        std::vector<std::thread> writers;
        for (int t = 0; t < kWriters; ++t)
            writers.emplace_back([&, t] {
                for (int k = 0; k < kPerWriter; ++k) {
                    wq::store::Write w;
                    w.key = "r" + std::to_string(t) + "." + std::to_string(k);
                    w.body = body;
                    if (e.submit(w) != 0) ++failures;
                }
            });
        for (auto& th : writers) th.join();
        EXPECT_EQ(failures.load(), 0);
        // 3,200 records of 2 KB are well over a thousand pages of log.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (e.backgroundCheckpoints() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GE(e.backgroundCheckpoints(), 1);
        EXPECT_EQ(e.inlineCheckpoints(), 0);
        struct stat sb;
        ASSERT_EQ(stat((path + ".pag-wal").c_str(), &sb), 0);
        // Far more was written than that: some 3,200 commits of a page or more.
        EXPECT_LT(sb.st_size, static_cast<off_t>(4 * wq::store::Engine::kCheckpointPages) * 4200);
        EXPECT_EQ(e.count(), kWriters * kPerWriter);
    }
    wq::store::Engine again(path.c_str(), O_RDWR, 0660, "job_queue");
    EXPECT_EQ(again.count(), kWriters * kPerWriter);
    wq::store::Engine::Row row;
    EXPECT_EQ(again.readOne("r7.399", row), 1);
    EXPECT_EQ(row.body, body);
}

}  // namespace
