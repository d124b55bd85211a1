// Reference counts and factories under concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ModelTestUtil.h"

namespace {

TEST(RefCountConcurrency, CountsStayExactAndTheLastReleaseDeletes) {
    int live = g_live_records.load();
    auto* m = new TestMachine;
    m->get_ref("owner");
    constexpr int kThreads = 8;
    constexpr int kRounds = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([m] {
            for (int i = 0; i < kRounds; ++i) {
                m->get_ref("worker");
                m->rel_ref("worker");
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(m->display_ref(), 1);
    EXPECT_EQ(g_live_records.load(), live + 1);
    EXPECT_EQ(m->rel_ref("owner"), 0);
    EXPECT_EQ(g_live_records.load(), live);
}

// Threads that set, copy and let go of the same few shared texts: each
// reads what it set, and no text outlives its last holder.
TEST(RefCountConcurrency, SharedTextsSetAndReleasedFromManyThreads) {
    const int before = SharedString::sharedCount();
    constexpr int kThreads = 8;
    constexpr int kRounds = 3000;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < kRounds; ++i) {
                const String want = String::format("concurrent text %d", (i + t) % 4);
                SharedString a = want;
                SharedString b = a;
                SharedString c;
                c = b;
                a = "";
                if (b != want || c != want || !a.empty()) wrong.fetch_add(1);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(SharedString::sharedCount(), before);
}

TEST(RefCountConcurrency, SharedRecordReleasedFromManyThreads) {
    // Each thread holds one reference and lets go at once: exactly one of
    // them deletes the record.
    int live = g_live_records.load();
    constexpr int kThreads = 8;
    for (int round = 0; round < 200; ++round) {
        auto* m = new TestMachine;
        for (int t = 0; t < kThreads; ++t) m->get_ref("holder");
        std::vector<std::thread> threads;
        std::atomic<int> zeros{0};
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([m, &zeros] {
                if (m->rel_ref("holder") == 0) ++zeros;
            });
        for (auto& th : threads) th.join();
        EXPECT_EQ(zeros.load(), 1);
    }
    EXPECT_EQ(g_live_records.load(), live);
}

TEST(RefCountConcurrency, ConcurrentDecodersShareTheFactoryTable) {
    int live = g_live_records.load();
    // libtirpc's xdr_opaque reads the padding of a text into one static
    // scratch array, which ThreadSanitizer reports across threads; the texts
    // here are whole XDR words, so the test looks at this module's sharing.
    auto* job = new TestJob;
    job->number = 42;
    job->name = "name";
    job->hosts.insert("host");
    for (const char* id : {"id.0", "id.1"}) {
        auto* s = new TestStep;
        s->id = id;
        auto* m = new TestMachine;
        m->name = "node";
        s->machine.reset(m);
        job->steps.insert(s);
    }
    job->get_ref();
    EncodeBuffer enc;
    ASSERT_EQ(job->route(enc.stream()), 1);
    std::vector<uint8_t> bytes = enc.bytes();
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                DecodeBuffer dec(bytes);
                Element* e = nullptr;
                if (!Element::route_decode(dec.stream(), e)) continue;
                auto* back = static_cast<TestJob*>(e);
                back->get_ref();
                if (back->steps.size() == 2 && back->number == 42) ++ok;
                back->rel_ref();
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 6 * 200);
    job->rel_ref();
    EXPECT_EQ(g_live_records.load(), live);
}

}  // namespace
