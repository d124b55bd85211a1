/*
 * Runs four writer threads and two reader threads against one keyed manager of jobs. Each writer
 * enqueues its own jobs, finds them again and dequeues the odd ones, while the readers look up
 * keys and walk the tree in order. The jobs count their references atomically, so once the threads
 * are joined the test can compare those counts, the tree's own check and a final scan with exact
 * expected numbers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "thread/BTreeManager.h"

namespace {

struct Job {
    explicit Job(const String& i) : id(i) {}
    String id;
    std::atomic<int> refs{0};
    void get_ref() { refs.fetch_add(1); }
    void rel_ref() { refs.fetch_sub(1); }
};

// Orders jobs by id text. The zero-padded "%05d" keeps text order equal to number order within a
// writer: "w0.00009" sorts before "w0.00010".
int cmp_job(void* key, void* elem) {
    return compare(*static_cast<String*>(key), static_cast<Job*>(elem)->id);
}

using Manager = BTreeManager<Job, String>;

TEST(BTreeManagerThreads, LockedOperationsFromSeveralThreads) {
    constexpr int kWriters = 4;
    constexpr int kPerWriter = 1500;
    // The jobs outlive the manager, which releases its references on them.
    std::vector<std::vector<std::unique_ptr<Job>>> jobs(kWriters);
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kPerWriter; ++i) jobs[w].push_back(std::make_unique<Job>(String::format("w%d.%05d", w, i)));
    Manager m(cmp_job);

    std::atomic<bool> writing{true};
    std::atomic<long> reader_hits{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kPerWriter; ++i) {
                Job* j = jobs[w][i].get();
                EXPECT_EQ(m.enqueue(j, &j->id), 1);
                Job* f = m.find(&j->id);
                EXPECT_EQ(f, j);
                // A successful find hands out a reference, so it is given back here. Without this
                // an even job would end with 2 references instead of the 1 held by the manager.
                if (f) f->rel_ref();
                // Every odd job leaves again.
                if (i % 2) {
                    EXPECT_EQ(m.dequeue(&j->id), 1);
                }
            }
        });
    }
    // Readers look jobs up with their own path stacks under the shared lock
    // and walk the whole tree while the writers change it.
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&, r] {
            Manager::Path path(0, 5);
            int i = 0;
            while (writing.load()) {
                // Steps of 7 share no factor with 1500, so the index passes through each job
                // number. For i = 300 and r = 1 the key is "w1.00600".
                String key = String::format("w%d.%05d", (i + r) % kWriters, (i * 7) % kPerWriter);
                if (Job* f = m.find(path, &key)) {
                    EXPECT_EQ(f->id, key);
                    f->rel_ref();
                    reader_hits.fetch_add(1);
                }
                // The lock is held over the whole walk, since a change to the tree between two
                // steps would make the path stale and end the walk early.
                m.lock().pr();
                String last;
                for (void* e = m.cursor().locate_first(path); e; e = m.cursor().locate_next(path)) {
                    const String& id = static_cast<Job*>(e)->id;
                    EXPECT_LT(last, id);
                    last = id;
                }
                m.lock().v();
                ++i;
            }
        });
    }
    for (int w = 0; w < kWriters; ++w) threads[static_cast<size_t>(w)].join();
    // Cleared after the writers are joined, so the readers keep running for as long as the tree is
    // changing.
    writing.store(false);
    for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();

    // Half of 4 * 1500 jobs stay, which is 3000.
    EXPECT_EQ(m.count(), kWriters * kPerWriter / 2);
    EXPECT_TRUE(m.tree().check());
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kPerWriter; ++i) EXPECT_EQ(jobs[w][i]->refs.load(), i % 2 ? 0 : 1);
    // The scan sees every remaining job once, in order.
    int seen = 0;
    m.scan([](Job* j, void* n, void*) { ++*static_cast<int*>(n); }, &seen, nullptr);
    EXPECT_EQ(seen, kWriters * kPerWriter / 2);
}

}  // namespace
