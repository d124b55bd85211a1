// The checkpoint time-limit queues and the step's checkpoint timers
// (CkptTimers.h).
#include "checkpoints/CkptTimers.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "checkpoints/CkptTransactions.h"
#include "core/Startd.h"
#include "log/Debug.h"
#include "records/Job.h"
#include "records/Step.h"
#include "starters/StartdStep.h"
#include "starters/StepStatus.h"
#include "trans/BodiesStarter.h"

namespace startd {

namespace {

int date_of(CkptQueue::Kind kind, StartdStep* s) {
    switch (kind) {
        case CkptQueue::kHard:
            return s->ckptHardDate.load();
        case CkptQueue::kSoft:
            return s->ckptSoftDate.load();
        default:
            return s->ckptIntervalTime.load();
    }
}

// Earlier dates first; equal dates in the byte order of the step ids.
int compare_by(CkptQueue::Kind kind, void* a, void* b) {
    StartdStep* x = CkptQueue::step_of(static_cast<Context*>(a));
    StartdStep* y = CkptQueue::step_of(static_cast<Context*>(b));
    if (!x || !y) return (x != nullptr) - (y != nullptr);
    const int dx = date_of(kind, x);
    const int dy = date_of(kind, y);
    if (dx != dy) return dx < dy ? -1 : 1;
    const int c = std::strcmp(x->id().c_str(), y->id().c_str());
    return (c > 0) - (c < 0);
}

int ckptHardDateCompare(void* a, void* b) {
    return compare_by(CkptQueue::kHard, a, b);
}
int ckptSoftDateCompare(void* a, void* b) {
    return compare_by(CkptQueue::kSoft, a, b);
}
int ckptIntervalCompare(void* a, void* b) {
    return compare_by(CkptQueue::kInterval, a, b);
}

TimeDelayQueue::Compare compare_of(CkptQueue::Kind kind) {
    switch (kind) {
        case CkptQueue::kHard:
            return &ckptHardDateCompare;
        case CkptQueue::kSoft:
            return &ckptSoftDateCompare;
        default:
            return &ckptIntervalCompare;
    }
}

const char* const kIntervalFn = "virtual int CkptIntervalQueue::process(Context*)";

bool on_primary_node(StartdStep* step) {
    Startd* d = Startd::theStartd;
    return d && is_primary_node(step, d->machineName());
}

}  // namespace

CkptQueue::CkptQueue(Kind kind) : TimeDelayQueue(compare_of(kind)), kind_(kind) {}

StartdStep* CkptQueue::step_of(Context* element) {
    auto* job = dynamic_cast<Job*>(element);
    Step* first = job && job->stepCount() > 0 ? job->step(0) : nullptr;
    return dynamic_cast<StartdStep*>(first);
}

time_t CkptQueue::get_timestamp(Context* element) {
    StartdStep* s = step_of(element);
    return s ? date_of(kind_, s) : 0;
}

int CkptQueue::insert(StartdStep* step) {
    Job* job = step ? step->job() : nullptr;
    if (!job) return 0;
    // The order compares ids under the queue's lock: the id is made now,
    // before that lock is held (making it takes a lock of its own).
    if (step->id().empty()) return 0;
    job->get_ref("CkptQueue");
    if (enqueue(job) == 1) {
        // The timer runs while something waits.
        if (interval() == 0) update_interval(1000);
        return 1;
    }
    job->rel_ref("CkptQueue");
    return 0;
}

int CkptQueue::remove(StartdStep* step) {
    Job* job = step ? step->job() : nullptr;
    if (!job || step->id().empty() || dequeue(job) != 1) return 0;
    job->rel_ref("CkptQueue");
    return 1;
}

int CkptQueue::process(Context* element) {
    StartdStep* step = step_of(element);
    auto* job = dynamic_cast<Job*>(element);
    if (!step || !job) return 0;
    // The queue's reference is ours once the job is out; another thread
    // may have taken it out just before.
    if (dequeue(job) != 1) return 0;
    if (kind_ == kInterval) {
        step->lockStep(kIntervalFn);
        dprintfx(D_CKPT, "Checkpoint interval occured for step %s.\n", step->id().c_str());
        int rc = 2;
        if (step->checkpointing.load() == 1) {
            dprintfx(D_CKPT, "Checkpoint interval for step %s is ignored, checkpoint is already in progress.\n",
                     step->id().c_str());
        } else if (gang_scheduler() && (rc = can_checkpoint_with_gang(step, 3)) != 2) {
            dprintfx(D_CKPT, "Checkpoint interval for step %s is ignored, can_checkpoint_with_gang return code = %d.\n",
                     step->id().c_str(), rc);
        } else {
            step->checkpointing.store(1);
            auto* order = new StartdCkptParms;
            order->get_ref(kIntervalFn);
            order->stepId = step->id();
            order->type = CkptParms::CKPT_AND_CONTINUE;
            order->ckptTimeLimit = step->ckptTimeLimit;
            if (step->job()) order->scheddHost = step->job()->scheddHost();
            send_ckpt_order(step, order);
            order->rel_ref(kIntervalFn);
        }
        step->unlockStep(kIntervalFn);
        job->rel_ref("CkptQueue");
        return 0;
    }
    // A limit reached: the starter decides what the checkpoint does. The
    // step is only read here.
    const char* fn = kind_ == kHard ? "virtual int CkptHardLimitQueue::process(Context*)"
                                    : "virtual int CkptSoftLimitQueue::process(Context*)";
    const bool hard = kind_ == kHard;
    step->lockStep(fn);
    const WqLimit limit = step->ckptTimeLimit;
    const long long value = static_cast<long long>(static_cast<int32_t>(hard ? limit.hard() : limit.soft()));
    if (!step->isTerminated() && step->starterPid() > 0) {
        dprintfx(D_ALWAYS, "Step %s: the starter's children exceeded the %s CHECKPOINT TIME limit of %lld seconds.\n",
                 step->id().c_str(), hard ? "hard" : "soft", value);
        send_job_limit(step, hard ? wq::JobLimitBody::kCkptTimeHard : wq::JobLimitBody::kCkptTimeSoft,
                       WqLimit::CKPT_TIME, limit.hard(), limit.soft());
    }
    step->unlockStep(fn);
    job->rel_ref("CkptQueue");
    return 0;
}

CkptQueue& ckpt_hard_queue() {
    static CkptQueue* q = new CkptQueue(CkptQueue::kHard);
    return *q;
}

CkptQueue& ckpt_soft_queue() {
    static CkptQueue* q = new CkptQueue(CkptQueue::kSoft);
    return *q;
}

CkptQueue& ckpt_interval_queue() {
    static CkptQueue* q = new CkptQueue(CkptQueue::kInterval);
    return *q;
}

int deadline_after(long long now, long long seconds) {
    const long long sum = now + seconds;
    return sum > INT_MAX ? INT_MAX : static_cast<int>(sum);
}

namespace {

// A limit of 0 or below is none: it is not timed.
long long low_word(long long v) {
    return static_cast<long long>(static_cast<int32_t>(v));
}

}  // namespace

void start_ckpt_timers(StartdStep* step) {
    if (!on_primary_node(step)) return;
    const long long now = TimeDelayQueue::now();
    const long long hard = low_word(step->ckptTimeLimit.hard());
    const long long soft = low_word(step->ckptTimeLimit.soft());
    // Timed again from now: off the queues first, as a date changes only
    // while its step is off them.
    ckpt_hard_queue().remove(step);
    ckpt_soft_queue().remove(step);
    step->ckptHardDate.store(0);
    step->ckptSoftDate.store(0);
    if (hard > 0) {
        step->ckptHardDate.store(deadline_after(now, hard));
        ckpt_hard_queue().insert(step);
        dprintfx(D_CKPT, "%s Timer for hard checkpoint time limit started, hard limit = %d.\n", step->id().c_str(),
                 static_cast<int>(hard));
    }
    if (soft > 0 && (hard <= 0 || soft < hard)) {
        step->ckptSoftDate.store(deadline_after(now, soft));
        ckpt_soft_queue().insert(step);
        dprintfx(D_CKPT, "%s Timer for soft checkpoint time limit started, soft limit = %d.\n", step->id().c_str(),
                 static_cast<int>(soft));
    }
}

void suspend_ckpt_timers(StartdStep* step) {
    if (!on_primary_node(step)) return;
    const long long now = TimeDelayQueue::now();
    if (step->ckptHardDate.load() > 0 && ckpt_hard_queue().remove(step)) {
        step->ckptHardLeft = static_cast<int>(step->ckptHardDate.load() - now);
        dprintfx(D_CKPT, "Ckpt hard limit timer suspended for step %s, hard limit left = %d.\n", step->id().c_str(),
                 step->ckptHardLeft);
    }
    if (step->ckptSoftDate.load() > 0 && ckpt_soft_queue().remove(step)) {
        step->ckptSoftLeft = static_cast<int>(step->ckptSoftDate.load() - now);
        dprintfx(D_CKPT, "Ckpt soft limit timer suspended for step %s, soft limit left = %d.\n", step->id().c_str(),
                 step->ckptSoftLeft);
    }
}

void resume_ckpt_timers(StartdStep* step) {
    if (!on_primary_node(step)) return;
    if (step->ckptHardDate.load() == 0 && step->ckptSoftDate.load() == 0) {
        start_ckpt_timers(step);
        return;
    }
    const long long now = TimeDelayQueue::now();
    if (step->ckptHardDate.load() > 0) {
        ckpt_hard_queue().remove(step);
        step->ckptHardDate.store(deadline_after(now, step->ckptHardLeft));
        ckpt_hard_queue().insert(step);
        dprintfx(D_CKPT, "Ckpt hard limit timer resumed for step %s, hard limit left = %d.\n", step->id().c_str(),
                 step->ckptHardLeft);
    }
    if (step->ckptSoftDate.load() > 0) {
        ckpt_soft_queue().remove(step);
        step->ckptSoftDate.store(deadline_after(now, step->ckptSoftLeft));
        ckpt_soft_queue().insert(step);
        dprintfx(D_CKPT, "Ckpt soft limit timer resumed for step %s, soft limit left = %d.\n", step->id().c_str(),
                 step->ckptSoftLeft);
    }
}

void stop_ckpt_timers(StartdStep* step) {
    if (!on_primary_node(step)) return;
    if (ckpt_hard_queue().remove(step))
        dprintfx(D_CKPT, "Step %s removed from ckpt hard limit queue.\n", step->id().c_str());
    if (ckpt_soft_queue().remove(step))
        dprintfx(D_CKPT, "Step %s removed from ckpt soft limit queue.\n", step->id().c_str());
    step->ckptHardDate.store(0);
    step->ckptSoftDate.store(0);
    step->ckptHardLeft = 0;
    step->ckptSoftLeft = 0;
    step->ckptTimeLimit = step->stepVars().ckptTimeLimit;
}

void forget_ckpt_timers(StartdStep* step) {
    ckpt_hard_queue().remove(step);
    ckpt_soft_queue().remove(step);
    ckpt_interval_queue().remove(step);
}

void start_ckpt_interval(StartdStep*) {}
void stop_ckpt_interval(StartdStep*) {}

}  // namespace startd
