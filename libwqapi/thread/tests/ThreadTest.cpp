/*
 * Covers the life of threads made by Thread: starting by number, spawning an object to join, the
 * running count, the start log lines and the control calls. Thread bodies get a pointer to a
 * struct on the test's stack, report through its fields and signal through an Event or an atomic
 * counter. The running count is shared by the whole process and threads of earlier tests may still
 * be leaving it, so it is compared with bounds and not with exact values.
 */
#include "thread/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "thread/Event.h"

namespace {

// How the log spells the overload whose function takes one argument; the tests below search for
// this text, so it must follow any change to that declaration.
const char kStartSignature[] = "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)";

struct Gate {
    Event open;
    std::atomic<int> entered{0};
    std::atomic<int> number{-1};
    std::string name;
};

void waitAtGate(void* p) {
    auto* g = static_cast<Gate*>(p);
    ++g->entered;
    g->open.wait();
}

TEST(Thread, StartCountsRunningThreadsUntilTheirFunctionsReturn) {
    // Threads of other tests may still be ending, which only lowers the
    // count; nothing else starts threads meanwhile.
    int before = Thread::running_threads();
    Gate gate;
    std::set<int> numbers;
    for (int i = 0; i < 3; ++i) {
        int n = Thread::start(Thread::default_attrs, waitAtGate, &gate, 1, "gate");
        ASSERT_GE(n, 1);
        numbers.insert(n);
    }
    EXPECT_EQ(numbers.size(), 3u);
    // Three waiters mean that all three are inside their function, so none can have left the count
    // yet.
    ASSERT_TRUE(eventually([&] { return gate.open.waiters() == 3; }));
    int during = Thread::running_threads();
    EXPECT_GE(during, 3);
    // If before was 1, during may be 4, or 3 when that older thread has ended meanwhile.
    EXPECT_LE(during, before + 3);
    gate.open.post(0);
    // All three leave the count once their functions return.
    EXPECT_TRUE(eventually([&] { return Thread::running_threads() <= during - 3; }));
}

struct Who {
    Event done;
    std::atomic<int> number{-1};
    std::string name;
    void* second = nullptr;
};

void recordSelf(void* p, void* q) {
    auto* w = static_cast<Who*>(p);
    w->number = Thread::current()->number();
    w->name = Thread::current()->name();
    w->second = q;
    // Posted last: name and second are plain fields, and the test reads them only after its wait
    // returns.
    w->done.post(0);
}

TEST(Thread, TheStartedThreadKnowsItsNumberAndNameAndGetsBothArguments) {
    Who w;
    int marker = 0;
    int n = Thread::start(Thread::default_attrs, recordSelf, &w, &marker, 0, "recordSelf");
    ASSERT_GE(n, 1);
    w.done.wait();
    EXPECT_EQ(w.number.load(), n);
    EXPECT_EQ(w.name, "recordSelf");
    EXPECT_EQ(w.second, &marker);
}

TEST(Thread, OriginThreadIsTheMainThread) {
    ASSERT_NE(Thread::origin_thread, nullptr);
    EXPECT_EQ(Thread::current(), Thread::origin_thread);
    EXPECT_EQ(Thread::origin_thread->number(), 0);
}

struct LogCase {
    uint64_t flags;
    int lines;
};

class ThreadStartLog : public ::testing::TestWithParam<LogCase> {};

void nothing(void*) {}

TEST_P(ThreadStartLog, AllocatedLineOnlyWithThreadTracing) {
    LogCapture log(GetParam().flags);
    // The line is counted right after start() returns, without waiting for the new thread.
    ASSERT_GE(Thread::start(Thread::default_attrs, nothing, nullptr, 0, "nothing"), 1);
    EXPECT_EQ(log.count(std::string(kStartSignature) + ": Allocated new thread, running thread count = "),
              GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(Flags, ThreadStartLog, ::testing::Values(LogCase{D_ALWAYS, 0}, LogCase{D_THREAD, 1}));

TEST(Thread, AFailedStartReturnsTheNegatedErrorAndSaysWhy) {
    LogCapture log(D_ALWAYS);
    int before = Thread::running_threads();
    ThreadAttrs tiny;
    tiny.stack_size = 1;  // below any system's minimum
    int rc = Thread::start(tiny, nothing, nullptr, 0, "tiny");
    EXPECT_EQ(rc, -EINVAL);
    // Nothing was counted (other tests' threads may still be ending).
    EXPECT_LE(Thread::running_threads(), before);
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    std::string prefix = std::string(kStartSignature) + ": Unable to allocate thread, running thread count = ";
    size_t at = lines[0].find(prefix);
    ASSERT_NE(at, std::string::npos) << lines[0];
    // What follows the prefix looks like "2.  Reason is ..."; the text before the first dot is the
    // count and the remainder must match exactly.
    std::string rest = lines[0].substr(at + prefix.size());
    size_t dot = rest.find('.');
    ASSERT_NE(dot, std::string::npos);
    EXPECT_LE(std::stoi(rest.substr(0, dot)), before);
    EXPECT_EQ(rest.substr(dot), std::string(".  Reason is ") + strerror(EINVAL) + "\n");
    // A missing function is refused with the same code as the bad stack size.
    EXPECT_EQ(Thread::start(Thread::default_attrs, static_cast<void (*)(void*)>(nullptr), nullptr, 0, "none"), -EINVAL);
}

TEST(Thread, SpawnedThreadIsJoinedByItsOwner) {
    Gate gate;
    int err = 0;
    // Unlike start(), which returns a number, spawn() hands back an object that the caller joins
    // and then deletes.
    Thread* t = Thread::spawn(waitAtGate, &gate, 0, "spawned", &err);
    ASSERT_NE(t, nullptr);
    EXPECT_GE(t->number(), 1);
    EXPECT_STREQ(t->name(), "spawned");
    ASSERT_TRUE(eventually([&] { return gate.open.waiters() == 1; }));
    gate.open.post(0);
    EXPECT_EQ(t->join(), 0);
    // A second join reports EINVAL instead of blocking, as does joining the origin thread.
    EXPECT_EQ(t->join(), EINVAL);
    delete t;
    EXPECT_EQ(Thread::origin_thread->join(), EINVAL);
}

TEST(Thread, SynchronizeReturnsOnceStartedThreadsRun) {
    Gate gate;
    ASSERT_GE(Thread::start(Thread::default_attrs, waitAtGate, &gate, 0, "sync"), 1);
    Thread::synchronize();
    // Still polled, because a thread that is running may not have reached its wait yet.
    EXPECT_TRUE(eventually([&] { return gate.open.waiters() == 1; }));
    gate.open.post(0);
}

TEST(Thread, ControlCallsDoNothingWhileTheControlIsOff) {
    ASSERT_FALSE(Thread::controlEnabled());
    // Returns 0 although no control is gained, as the next check shows.
    EXPECT_EQ(Thread::gainControl(), 0);
    EXPECT_FALSE(Thread::hasControl());
    EXPECT_EQ(Thread::loseControl(), 0);
}

// Two threads that each wait, without a library wait, until both are in
// their function: that only ends if the control flag serialises nothing.
struct Meeting {
    std::atomic<int> inside{0};
    std::atomic<int> met{0};
    std::atomic<int> held{0};
    std::atomic<int> done{0};
};

void meet(void* p) {
    auto* m = static_cast<Meeting*>(p);
    // Sampled on entry, so held counts the threads that were started with control in hand.
    if (Thread::hasControl()) m->held++;
    m->inside++;
    // If the threads ran one after the other, the first would time out with inside at 1 and only
    // the second would see 2, leaving met at 1.
    if (eventually([&] { return m->inside.load() >= 2; }, 10000)) m->met++;
    m->done++;
}

TEST(Thread, ThreadsStartedWithTheControlFlagRunSideBySideWhileTheControlIsOff) {
    ASSERT_FALSE(Thread::controlEnabled());
    Meeting m;
    for (int i = 0; i < 2; ++i) ASSERT_GE(Thread::start(Thread::default_attrs, meet, &m, 1, "meet"), 1);
    // Allows longer than the 10000 limit inside meet(), so a thread that gives up there can still
    // report itself done.
    ASSERT_TRUE(eventually([&] { return m.done.load() == 2; }, 20000));
    EXPECT_EQ(m.met.load(), 2);
    EXPECT_EQ(m.held.load(), 0);
}

}  // namespace
