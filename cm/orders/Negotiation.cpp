// The negotiation thread and the choice of scheduler.
//
// One thread, "negotiateThread", runs every cycle: it calls the scheduler's
// do_dispatching and then waits on negotiation_event, bounded by the two
// cycle delays of the settings (read afresh at every comparison):
//   Max_CM_cycle_delay  most time from the start of one cycle to the start
//                       of the next; 0: cycles run only when the event is
//                       posted directly
//   Min_CM_cycle_delay  least time from the end of a cycle to the start of
//                       a requested one, skipped while immediate steps wait
// Handlers ask for a cycle by setting negotiation_requested; the request is
// passed on by tapNegotiatorThread (the destructors of the handlers that
// change the queues run it). Timer queues, reconfiguration and the server
// path post the event directly.
//
// The loop reads the time through Clock and arms a one-shot Timer against
// the event, so a test moves a manual clock instead of waiting. The thread
// holds no lock of the daemon between cycles.
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/cm.h"
#include "log/Debug.h"
#include "scheduler/Scheduler.h"
#include "state/cmMachine.h"
#include "thread/Clock.h"
#include "thread/RankedMutex.h"
#include "thread/Thread.h"

bool cm::create_scheduler() {
    if (scheduler) return true;
    scheduler = make_scheduler(scheduler_kind_ < 0 ? Scheduler::HOLD_AND_DEFER : scheduler_kind_);
    if (!scheduler) {
        dprintfx(D_ALWAYS,
                 "%s: The %s scheduler (SCHEDULER_TYPE) is not available in this version; the central manager does "
                 "not start.\n",
                 myName(), wq::scheduler_kind_name(scheduler_kind_));
        return false;
    }
    // The API scheduler's set-up is never run; the default's does nothing.
    if (scheduler->type() != Scheduler::API) scheduler->scheduler_init();
    return true;
}

bool cm::scheduler_add_machine(int index, cmMachine& m) {
    if (!scheduler) return false;
    scheduler->addMachine(index, m);
    return true;
}

struct cm::NegotiationThread::Done {
    RankedMutex m{"negotiation thread end"};
    std::condition_variable_any cv;
    bool ended = false;
};

namespace {

struct ThreadArg {
    cm* daemon;
    std::shared_ptr<cm::NegotiationThread::Done> done;
};

}  // namespace

int cm::start_negotiation_thread() {
    if (negotiation_thread_.done) return 0;
    negotiation_thread_.stop.store(false);
    negotiation_thread_.done = std::make_shared<NegotiationThread::Done>();
    auto* arg = new ThreadArg{this, negotiation_thread_.done};
    const int rc = Thread::start(Thread::default_attrs, &cm::negotiateThread, arg, 1, "negotiateThread");
    if (rc < 0) {
        delete arg;
        negotiation_thread_.done.reset();
        if (rc != Thread::START_DEFERRED)
            dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                     "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)",
                     Thread::running_threads(), strerror(-rc));
        dprintfx(D_ALWAYS, "Cannot start new negotiation thread. rc = %d.\n", rc);
        return -1;
    }
    if (dprintf_flag_is_set(D_THREAD))
        dprintfx(D_ALWAYS, "%s: Allocated new thread, running thread count = %d\n",
                 "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)",
                 Thread::running_threads());
    return 0;
}

void cm::stop_negotiation(bool wait) {
    negotiation_thread_.stop.store(true);
    post_negotiation_event();
    std::shared_ptr<NegotiationThread::Done> done = negotiation_thread_.done;
    if (!wait || !done) return;
    std::unique_lock<RankedMutex> g(done->m);
    done->cv.wait(g, [&] { return done->ended; });
    g.unlock();
    negotiation_thread_.done.reset();
}

cm::NegotiationThread::~NegotiationThread() {
    if (owner) owner->stop_negotiation(true);
}

void cm::negotiateThread(void* p) {
    std::unique_ptr<ThreadArg> arg(static_cast<ThreadArg*>(p));
    arg->daemon->startNegotiations();
    std::lock_guard<RankedMutex> g(arg->done->m);
    arg->done->ended = true;
    arg->done->cv.notify_all();
}

void cm::post_negotiation_event() {
    negotiation_event.post(1);
}

void cm::tapNegotiatorThread() {
    if (negotiation_requested.exchange(0) == 0) return;
    dprintfx(D_NEGOTIATE, "cm::tapNegotiatorThread requests NEGOTIATOR CYCLE\n");
    // With interval 0 cycles run only on direct posts.
    if (settings().Max_CM_cycle_delay <= 0) return;
    post_negotiation_event();
}

namespace {

// Waits for the event and makes it reusable; the posted code (1 for a
// request, 0 for the timer).
int wait_and_rearm(Event& ev) {
    const int code = ev.wait();
    ev.semaphore().p();
    if (!ev.posted()) ev.do_post(0);
    ev.clear();
    ev.semaphore().v();
    return code;
}

// Arms the timer for `seconds` and waits; -1 when there was no wait (the
// time has passed), else the code the wait returned.
int timed_wait(Event& ev, Timer& timer, long long seconds) {
    dprintfx(D_NEGOTIATE, "Enabling dispatching timer for %d seconds.\n", static_cast<int>(seconds));
    const long long ms = seconds * 1000;
    if (timer.enable(ms > 2147483647LL ? 2147483647 : static_cast<int>(ms), &ev) <= 0) return -1;
    const int code = ev.wait();
    timer.cancel();
    ev.semaphore().p();
    if (!ev.posted()) ev.do_post(0);
    ev.clear();
    ev.semaphore().v();
    dprintfx(D_NEGOTIATE, "Dispatching event wait %s.\n", code ? "was interrupted" : "timed out");
    return code;
}

}  // namespace

void cm::startNegotiations() {
    Timer timer;
    long long last_orphan_check = 0;
    std::atomic<bool>& stop = negotiation_thread_.stop;
    while (!stop.load()) {
        if (settings().Max_CM_cycle_delay == 0) {
            wait_and_rearm(negotiation_event);
            if (stop.load()) break;
        }
        dprintfx(D_NEGOTIATE, "Dispatching.\n");
        const long long start = Clock::now();
        if (start - last_orphan_check >= settings().Max_CM_cycle_delay) {
            last_orphan_check = start;
            check_orphan();
        }
        if (scheduler) scheduler->do_dispatching();
        if (stop.load()) break;
        const int max_delay = settings().Max_CM_cycle_delay;
        if (max_delay <= 0) continue;
        const long long end = Clock::now();
        const long long remaining = max_delay - (end - start);
        if (remaining > settings().Min_CM_cycle_delay) {
            // The rest of the interval, or until a request.
            const int code = timed_wait(negotiation_event, timer, remaining);
            if (stop.load()) break;
            if (code <= 0) continue;
        }
        // The cycle delay from the end of the last cycle; every further
        // request looks again at the immediate steps.
        for (;;) {
            update_queues.pr();
            const int immediate = immediate_steps_list.count();
            update_queues.v();
            if (immediate > 0) break;
            const int code = timed_wait(negotiation_event, timer, settings().Min_CM_cycle_delay - (Clock::now() - end));
            if (stop.load() || code <= 0) break;
        }
    }
    dprintfx(D_NEGOTIATE, "The negotiation thread ends.\n");
}
