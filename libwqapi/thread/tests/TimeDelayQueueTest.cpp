/*
 * Tests TimeDelayQueue through a subclass that records what each timed pass processes. Elements
 * are Items owned by the tests and passed as Context pointers; the comparison function files them
 * by due time and then by id. Setting an interval starts the passes on another thread, so the
 * tests poll the recorded results and call stop() before comparing final counts. Hooks that change
 * the queue during a pass are set before the interval is.
 */
#include "thread/TimeDelayQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "LogCapture.h"

namespace {

// Queue elements of the tests. The queue only stores and hands back the
// pointers, so any object can stand in for a context.
struct Item {
    int id = 0;
    time_t due = 0;
    bool keep_stamp = true;  // false: set_timestamp stamps now + delay
};

Context* ctx(Item* i) {
    return reinterpret_cast<Context*>(i);
}
Item* item(Context* c) {
    return reinterpret_cast<Item*>(c);
}

// Returns 0 only when both due and id match, which is what the queue treats as a duplicate.
// Subtracting two comparisons yields -1, 0 or 1 and cannot overflow as subtracting the ids could.
int byDueThenId(void* a, void* b) {
    auto* x = static_cast<Item*>(a);
    auto* y = static_cast<Item*>(b);
    if (x->due != y->due) return x->due < y->due ? -1 : 1;
    return (x->id > y->id) - (x->id < y->id);
}

// Copies of the values at processing time, with the pass they belong to, so that order can be
// judged pass by pass.
struct Processed {
    int id;
    time_t due;
    int pass;
};

class TestQueue : public TimeDelayQueue {
public:
    TestQueue() : TimeDelayQueue(byDueThenId) {}
    // Stops the passes while this class is still whole: they call its overrides and use its
    // members, which are gone by the time the base destructor runs.
    ~TestQueue() override { stop(); }

    void set_timestamp(Context* c) override {
        if (!item(c)->keep_stamp) item(c)->due = now() + delay();
    }
    time_t get_timestamp(Context* c) override { return item(c)->due; }
    // Records the element first, then runs the hook, then takes the element out of the queue. The
    // mutex is released after recording, so the hook and dequeue() run without it.
    int process(Context* c) override {
        {
            std::lock_guard<std::mutex> g(m);
            done.push_back({item(c)->id, item(c)->due, pass.load()});
        }
        if (on_process) on_process(item(c));
        dequeue(c);
        return 0;
    }
    void IntervalAction() override {
        // Raised before the base call, so elements handled in it carry the new number and the
        // first pass is 1.
        ++pass;
        TimeDelayQueue::IntervalAction();
    }

    std::vector<Processed> processed() {
        std::lock_guard<std::mutex> g(m);
        return done;
    }
    int processedCount() {
        std::lock_guard<std::mutex> g(m);
        return static_cast<int>(done.size());
    }
    // Gives the pass that first processed the id, or -1 if none has. It searches a copy, so a
    // running pass may go on adding.
    int passOf(int id) {
        for (const auto& p : processed())
            if (p.id == id) return p.pass;
        return -1;
    }

    std::function<void(Item*)> on_process;  // set before the timer starts
    std::atomic<int> pass{0};

private:
    std::mutex m;
    std::vector<Processed> done;
};

void collect(Context* c, void* a, void*) {
    static_cast<std::vector<int>*>(a)->push_back(item(c)->id);
}

// Returns the ids in the order in which scan() visits the elements.
std::vector<int> contents(TestQueue& q) {
    std::vector<int> ids;
    q.scan(collect, &ids, nullptr);
    return ids;
}

TEST(TimeDelayQueue, FilesElementsInOrderAndRefusesEqualOnes) {
    TestQueue q;
    // Far enough ahead that nothing comes due during the test.
    time_t t = TimeDelayQueue::now() + 1000;
    Item a{1, t + 30}, b{2, t + 10}, c{3, t + 20}, twin{2, t + 10}, never{9, t};
    EXPECT_EQ(q.enqueue(ctx(&a)), 1);
    EXPECT_EQ(q.enqueue(ctx(&b)), 1);
    EXPECT_EQ(q.enqueue(ctx(&c)), 1);
    EXPECT_EQ(q.enqueue(ctx(&twin)), 0);  // compares equal to b
    EXPECT_EQ(q.enqueue(ctx(&a)), 0);     // already queued
    EXPECT_EQ(q.enqueue(nullptr), 0);
    EXPECT_EQ(q.count(), 3);
    // Ids 2, 3 and 1 are due at t + 10, t + 20 and t + 30.
    EXPECT_EQ(contents(q), (std::vector<int>{2, 3, 1}));

    EXPECT_EQ(q.dequeue(ctx(&c)), 1);
    EXPECT_EQ(q.dequeue(ctx(&c)), 0);
    EXPECT_EQ(q.dequeue(ctx(&twin)), 0);  // equal to b, but not b
    EXPECT_EQ(q.dequeue(ctx(&never)), 0);
    EXPECT_EQ(q.dequeue(nullptr), 0);
    EXPECT_EQ(contents(q), (std::vector<int>{2, 1}));
}

TEST(TimeDelayQueue, StampsWithTheDelay) {
    TestQueue q;
    q.set_delay(30);
    Item fresh;
    fresh.id = 1;
    fresh.keep_stamp = false;
    time_t before = TimeDelayQueue::now();
    ASSERT_EQ(q.enqueue(ctx(&fresh)), 1);
    // The clock may tick during enqueue(), so the stamp is held between readings taken before and
    // after it.
    EXPECT_GE(fresh.due, before + 30);
    EXPECT_LE(fresh.due, TimeDelayQueue::now() + 30);
    // A queued element keeps its stamp when it is enqueued again.
    q.set_delay(300);
    time_t stamped = fresh.due;
    EXPECT_EQ(q.enqueue(ctx(&fresh)), 0);
    EXPECT_EQ(fresh.due, stamped);
}

TEST(TimeDelayQueue, DequeueFindsAnElementWhoseTimeChangedWhileQueued) {
    TestQueue q;
    time_t t = TimeDelayQueue::now() + 1000;
    Item x{1, t + 100}, y{2, t + 200};
    ASSERT_EQ(q.enqueue(ctx(&x)), 1);
    ASSERT_EQ(q.enqueue(ctx(&y)), 1);
    // x was filed ahead of y but its time now sorts behind it, so a search guided by the current
    // time alone would miss it.
    x.due = t + 300;
    EXPECT_EQ(q.dequeue(ctx(&x)), 1);
    EXPECT_EQ(contents(q), (std::vector<int>{2}));
}

// Several threads keep enqueueing due and future elements while the queue
// runs every 10 ms: every due element is processed once, in order within
// each pass, and no future one is.
TEST(TimeDelayQueue, ProcessesDueElementsInTimeOrderWhileOthersEnqueue) {
    constexpr int kThreads = 4, kDue = 60, kFuture = 10;
    TestQueue q;
    q.update_interval(10);
    // Sized in full at the start, because the queue keeps pointers to the items and growing a
    // vector would move them.
    std::vector<std::vector<Item>> items(kThreads, std::vector<Item>(kDue + kFuture));
    std::vector<std::thread> producers;
    time_t now = TimeDelayQueue::now();
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&, t] {
            for (int i = 0; i < kDue + kFuture; ++i) {
                Item& it = items[t][i];
                // Leaves i recoverable as id % 1000, since i stays below 70; thread 2's item 5 is
                // 2005.
                it.id = t * 1000 + i;
                // Due items lie 0 to 10 seconds back in mixed order: thread 0 uses 0, 7, 3 and so
                // on. Many share a time, so the id has to break ties. The others lie over an hour
                // ahead.
                it.due = i < kDue ? now - (i * 7 + t) % 11 : now + 3600 + i;
                EXPECT_EQ(q.enqueue(ctx(&it)), 1);
                if (i % 8 == 0) std::this_thread::yield();
            }
        });
    for (auto& p : producers) p.join();
    ASSERT_TRUE(eventually([&] { return q.processedCount() >= kThreads * kDue; }, 5000));
    q.stop();

    std::map<int, int> times;
    std::vector<Processed> done = q.processed();
    for (const auto& p : done) ++times[p.id];
    EXPECT_EQ(static_cast<int>(times.size()), kThreads * kDue);
    for (const auto& [id, n] : times) {
        EXPECT_EQ(n, 1) << id;
        EXPECT_LT(id % 1000, kDue) << "a future element was processed";
    }
    for (size_t i = 1; i < done.size(); ++i) {
        // Order holds only within a pass, as a producer may add an earlier item after a pass has
        // ended.
        if (done[i].pass != done[i - 1].pass) continue;
        EXPECT_TRUE(done[i - 1].due < done[i].due || (done[i - 1].due == done[i].due && done[i - 1].id < done[i].id))
            << "out of order within pass " << done[i].pass;
    }
    EXPECT_EQ(q.count(), kThreads * kFuture);
}

TEST(TimeDelayQueue, SkipsAnElementTakenOutAfterThePassNotedIt) {
    TestQueue q;
    time_t now = TimeDelayQueue::now();
    Item a{1, now - 2}, b{2, now - 1};
    // a is due one second before b, so it is processed first and its hook removes b before b's
    // turn comes.
    q.on_process = [&](Item* it) {
        if (it == &a) {
            EXPECT_EQ(q.dequeue(ctx(&b)), 1);
        }
    };
    ASSERT_EQ(q.enqueue(ctx(&a)), 1);
    ASSERT_EQ(q.enqueue(ctx(&b)), 1);
    // Set only now, so that both elements are already queued and due when the first pass runs.
    q.update_interval(10);
    ASSERT_TRUE(eventually([&] { return q.passOf(1) >= 0; }));
    int seen = q.pass.load();
    // pass is raised as a pass begins, so reaching seen + 2 means that pass seen + 1 has run to
    // its end and had its chance at b.
    ASSERT_TRUE(eventually([&] { return q.pass.load() >= seen + 2; }));
    q.stop();
    EXPECT_EQ(q.passOf(2), -1);
    EXPECT_EQ(q.count(), 0);
}

TEST(TimeDelayQueue, AnElementEnqueuedWhileProcessingWaitsForALaterPass) {
    TestQueue q;
    time_t now = TimeDelayQueue::now();
    Item a{1, now - 1}, late{2, now - 5};  // late sorts before a
    q.on_process = [&](Item* it) {
        if (it == &a) {
            EXPECT_EQ(q.enqueue(ctx(&late)), 1);
        }
    };
    ASSERT_EQ(q.enqueue(ctx(&a)), 1);
    q.update_interval(10);
    ASSERT_TRUE(eventually([&] { return q.passOf(2) >= 0; }));
    q.stop();
    // late sorts ahead of a, yet it must not join the pass that was already running when it was
    // added.
    EXPECT_GT(q.passOf(2), q.passOf(1));
    EXPECT_EQ(q.count(), 0);
}

TEST(TimeDelayQueue, DestroyingTheQueueLeavesTheElementsAlone) {
    auto* q = new TestQueue;
    Item a{1, TimeDelayQueue::now() + 100};
    ASSERT_EQ(q->enqueue(ctx(&a)), 1);
    q->update_interval(10);
    // Deleted with an interval set and an element still queued; the element lives on the test's
    // stack, so the queue must not free it.
    delete q;
    EXPECT_EQ(a.id, 1);
}

}  // namespace
