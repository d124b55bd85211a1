// The checkpoint time-limit queues: their order (date, then step id),
// the reference each queued job holds, a due step taken off by its
// queue's pass; the deadline's cap; and the wall clock let run again after
// a checkpoint, the time it was held not counted; the starter's
// checkpoint records taken back by a rebuilt step.
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "checkpoints/CkptTimers.h"
#include "proc/StatusFile.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "starters/StartdStep.h"
#include "starters/StepStatus.h"
#include "thread/TimeDelayQueue.h"

namespace {

using startd::CkptQueue;

// A job of `host` numbered `number` with one start daemon step.
struct OneStep {
    Job* job = new Job;
    StartdStep* step = new StartdStep;
    OneStep(const char* host, int number) {
        job->get_ref("test");
        job->setNumber(number);
        job->setScheddHost(host);
        step->setName("0");
        step->setNumber(0);
        job->addStep(step);
    }
    ~OneStep() { job->rel_ref("test"); }
    // The job's references besides the test's own.
    int others() {
        const int n = job->get_ref("count");
        job->rel_ref("count");
        return n - 2;
    }
};

std::vector<std::string> order_of(CkptQueue& q) {
    std::vector<std::string> ids;
    q.scan(
        [](Context* e, void* out, void*) {
            StartdStep* s = CkptQueue::step_of(e);
            static_cast<std::vector<std::string>*>(out)->push_back(s ? s->id().c_str() : "?");
        },
        &ids, nullptr);
    return ids;
}

TEST(CkptQueues, StepsWaitInTheOrderOfTheirDatesThenOfTheirIds) {
    OneStep a("m", 2);
    OneStep b("m", 1);
    OneStep c("m", 3);
    for (CkptQueue::Kind kind : {CkptQueue::kHard, CkptQueue::kSoft, CkptQueue::kInterval}) {
        CkptQueue q(kind);
        for (OneStep* s : {&a, &b, &c}) {
            const int date = s == &c ? 1000 : 2000;
            s->step->ckptHardDate.store(kind == CkptQueue::kHard ? date : 1);
            s->step->ckptSoftDate.store(kind == CkptQueue::kSoft ? date : 1);
            s->step->ckptIntervalTime.store(kind == CkptQueue::kInterval ? date : 1);
        }
        EXPECT_EQ(q.insert(a.step), 1);
        EXPECT_EQ(q.insert(b.step), 1);
        EXPECT_EQ(q.insert(c.step), 1);
        // A step is queued once.
        EXPECT_EQ(q.insert(a.step), 0);
        EXPECT_EQ(order_of(q), (std::vector<std::string>{"m.3.0", "m.1.0", "m.2.0"})) << kind;
        EXPECT_EQ(q.get_timestamp(c.job), 1000);
        // Each queued job holds one reference, given back when it leaves.
        EXPECT_EQ(a.others(), 1);
        EXPECT_EQ(q.remove(a.step), 1);
        EXPECT_EQ(q.remove(a.step), 0);
        EXPECT_EQ(a.others(), 0);
        EXPECT_EQ(q.remove(b.step), 1);
        EXPECT_EQ(q.remove(c.step), 1);
        EXPECT_EQ(q.count(), 0);
    }
}

// A due step whose starter is gone: taken off, nothing more.
TEST(CkptQueues, ADueStepIsTakenOffItsQueue) {
    OneStep a("m", 5);
    CkptQueue q(CkptQueue::kSoft);
    a.step->ckptSoftDate.store(static_cast<int>(TimeDelayQueue::now()) - 1);
    ASSERT_EQ(q.insert(a.step), 1);
    // Its timer runs once something waits; one pass now.
    EXPECT_EQ(q.interval(), 1000);
    q.wakeup();
    for (int i = 0; i < 1000 && q.count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(q.count(), 0);
    EXPECT_EQ(a.others(), 0);
    // Taken off before: nothing to do.
    EXPECT_EQ(q.process(a.job), 0);
}

TEST(CkptQueues, ADeadlineThatWouldOverflowIsTheLargestInt) {
    EXPECT_EQ(startd::deadline_after(1000, 60), 1060);
    EXPECT_EQ(startd::deadline_after(INT_MAX - 5, 10), INT_MAX);
    EXPECT_EQ(startd::deadline_after(INT_MAX, LLONG_MAX / 2), INT_MAX);
}

// The wall clock held at `heldAt` with `started` then; a resume meanwhile
// moved `started` by `moved`; the step may be stopped again since
// `stoppedAt`. At `now` the clock runs again: `started` moves by `shift`.
TEST(CkptWallClock, TheTimeHeldForACheckpointDoesNotCount) {
    struct Case {
        const char* what;
        int moved;
        int stoppedAt;  // 0: not stopped now
        int shift;
    } cases[] = {
        {"held 30 seconds", 0, 0, 30},
        {"a resume took 10 of them off already", 10, 0, 20},
        {"stopped again 5 seconds after the hold", 0, 1005, 5},
        {"stopped before the hold", 0, 990, 0},
        {"a resume took more off than was held", 40, 0, 0},
    };
    for (const Case& k : cases) {
        StartdStep s;
        s.started.store(500 + k.moved);
        s.startedAtHold.store(500);
        s.wallClockHeld.store(true);
        s.wallClockHeldAt.store(1000);
        if (k.stoppedAt) {
            s.stopped.store(true);
            s.stoppedAt.store(k.stoppedAt);
        }
        startd::monitor_wall_clock(&s, 1030);
        EXPECT_EQ(s.started.load(), 500 + k.moved + k.shift) << k.what;
        EXPECT_FALSE(s.wallClockHeld.load()) << k.what;
        // Let run once only.
        startd::monitor_wall_clock(&s, 1090);
        EXPECT_EQ(s.started.load(), 500 + k.moved + k.shift) << k.what;
    }
}

// A step rebuilt after a restart takes back what its starter wrote of its
// checkpoints; a status file without those records leaves them unset.
TEST(CkptStatusFile, ARebuiltStepTakesBackTheStartersCheckpointRecords) {
    char tmpl[] = "/tmp/wqckptfile.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    struct Gone {
        std::string d;
        ~Gone() { std::filesystem::remove_all(d); }
    } gone{dir};
    for (bool written : {true, false}) {
        OneStep a("m", written ? 8 : 9);
        WqMachine* self = Machine::get_machine("ckptnode");
        a.step->addMachine(self);
        ASSERT_EQ(a.step->initialize(self, dir.c_str()), 0);
        StatusFile* f = a.step->statusFile();
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->create(), kSfOk);
        ASSERT_EQ(f->saveState(*a.step->status()), kSfOk);
        ASSERT_EQ(a.step->saveToFile(), kSfOk);
        ASSERT_EQ(f->save(StartdStep::kRecStarterPid, 4321), kSfOk);
        if (written) {
            ASSERT_EQ(f->save(StartdStep::kRecCkptState, 1), kSfOk);
            ASSERT_EQ(f->save(StartdStep::kRecCkptTime, 1700000500), kSfOk);
            ASSERT_EQ(f->save(StartdStep::kRecCkptEndTime, 1700000400), kSfOk);
            ASSERT_EQ(f->save(StartdStep::kRecCkptEndRc, -1), kSfOk);
        }
        ASSERT_EQ(a.step->restoreFromFile(), kSfOk);
        EXPECT_EQ(a.step->checkpointing.load(), written ? 1 : 0);
        EXPECT_EQ(a.step->ckptStarted.load(), written ? 1700000500 : 0);
        EXPECT_EQ(a.step->ckptEndTime.load(), written ? 1700000400 : 0);
        EXPECT_EQ(a.step->ckptEndRc.load(), written ? -1 : 0);
        a.step->delete_files();
    }
}

}  // namespace
