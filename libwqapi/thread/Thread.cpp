// Threads, the run control and the signal thread (see thread/Thread.h).
//
// The library's process-wide state is allocated once and never freed:
// detached threads may still run while the process exits, after static
// destructors would have run.
#include "thread/Thread.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "internal/Control.h"
#include "log/Debug.h"

namespace {

// Started threads, for numbering, counting and synchronize().
struct Registry {
    std::mutex m;
    std::condition_variable cv;
    // Raised before the thread is created and lowered again if creation fails, always under m.
    long started = 0;  // threads whose creation succeeded or is under way
    // Never lowered, so it is a running total that synchronize() compares with started, not a
    // count of live threads.
    long entered = 0;  // threads that have reached their function
    int next_number = 1;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Raised before pthread_create and lowered once the thread's function has returned, or at once if
// creation fails.
std::atomic<int> g_running{0};

std::mutex& control_mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
// Read without the mutex on every gainControl(), so a process that leaves the control off never
// touches control_mutex().
std::atomic<bool> g_control_enabled{false};
// Records whether this very thread holds control_mutex(). Only its own thread reads or writes it,
// so it needs no synchronization.
thread_local bool tl_has_control = false;

thread_local Thread* tl_current = nullptr;
// Owns the object current() makes for a thread not started here, and frees it when that thread
// ends.
thread_local std::unique_ptr<Thread> tl_adopted;

// Signals 1 to 31 can be registered. The realtime ones are left alone: the
// C library uses the first of them for its own thread operations (setuid
// across threads among them), which the signal thread must never swallow.
constexpr int kMaxSignal = 31;

// Both the registration and the signal thread's wait set go through this test, so any signal that
// can be registered is also one that is waited for. For example 15 passes, while 9 (SIGKILL), 0
// and 32 are refused.
bool signal_allowed(int sig) {
    if (sig < 1 || sig > kMaxSignal) return false;
    switch (sig) {
        case SIGKILL:
        case SIGSTOP:
        case SIGSEGV:
        case SIGBUS:
        case SIGFPE:
        case SIGILL:
        case SIGTRAP:
        case SIGABRT:
        case SIGSYS:
            return false;
        default:
            return true;
    }
}

struct SignalState {
    std::mutex m;
    // Indexed by signal number, so slot 0 stays unused. Read and written under m.
    void (*handlers[kMaxSignal + 1])(int) = {};
    bool thread_started = false;
    std::condition_variable ready_cv;
};

SignalState& signal_state() {
    static SignalState* s = new SignalState;
    return *s;
}

// Registered signals as bits; read without a lock by thread starts and by a
// forked child.
std::atomic<unsigned> g_registered{0};
// Signals ignored through ignore_signal, for the same child.
std::atomic<unsigned> g_ignored{0};
std::atomic<bool> g_signal_thread_ready{false};
pthread_t g_signal_thread;

// Turns the bit mask into a signal set: with signals 1 and 15 registered the mask is 0x8002, and
// the set holds exactly those two. Bit 31 is the highest and still fits the 32-bit unsigned value.
sigset_t registered_set() {
    sigset_t set;
    sigemptyset(&set);
    unsigned bits = g_registered.load(std::memory_order_acquire);
    for (int sig = 1; sig <= kMaxSignal; ++sig)
        if (bits & (1u << sig)) sigaddset(&set, sig);
    return set;
}

// Runs on a thread that does not block a registered signal: hand the
// delivery to the signal thread, which blocks it and so finds it pending.
extern "C" void forward_signal(int sig) {
    // The handler interrupts arbitrary code, which may be about to read errno, so the value is put
    // back before returning.
    int saved = errno;
    if (g_signal_thread_ready.load(std::memory_order_acquire)) pthread_kill(g_signal_thread, sig);
    errno = saved;
}

void signal_thread_main(void*) {
    {
        SignalState& s = signal_state();
        std::lock_guard<std::mutex> g(s.m);
        // The handle is written before the flag is stored with release order. forward_signal loads
        // the flag with acquire order, so once it sees true it also sees a valid handle.
        g_signal_thread = pthread_self();
        g_signal_thread_ready.store(true, std::memory_order_release);
        s.ready_cv.notify_all();
    }
    sigset_t waitset;
    sigemptyset(&waitset);
    // Waits for every signal that may be registered, not just those registered now, so a later
    // registration needs no change to a wait already under way.
    for (int sig = 1; sig <= kMaxSignal; ++sig)
        if (signal_allowed(sig)) sigaddset(&waitset, sig);
    for (;;) {
        int sig = 0;
        if (sigwait(&waitset, &sig) != 0) continue;
        if (sig < 1 || sig > kMaxSignal) continue;
        void (*handler)(int) = nullptr;
        bool registered = (g_registered.load(std::memory_order_acquire) & (1u << sig)) != 0;
        {
            // The lock covers only the copy of the pointer. It is free again while the handler
            // runs, so a handler may itself call register_signal_handler().
            std::lock_guard<std::mutex> g(signal_state().m);
            handler = signal_state().handlers[sig];
        }
        if (!registered) {
            // Every thread blocks it, yet nobody asked for it: drop it.
            if (dprintf_flag_is_set(D_THREAD)) dprintfx(D_THREAD, "Signal thread: signal %d is not handled\n", sig);
            continue;
        }
        // Registered with a null handler: sigwait() has already taken the signal off the pending
        // set, so nothing more is needed to consume it.
        if (!handler) continue;
        Thread::gainControl();
        handler(sig);
        Thread::loseControl();
    }
}

const char* error_text(int err, char* buf, size_t len) {
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    // The GNU variant returns the text and may leave buf untouched, so callers must use the
    // returned pointer and not buf.
    return strerror_r(err, buf, len);
#else
    if (strerror_r(err, buf, len) != 0) snprintf(buf, len, "error %d", err);
    return buf;
#endif
}

}  // namespace

// What a new thread needs to run its function.
struct ThreadStart {
    Thread* thread;
    void (*fn1)(void*);
    // Exactly one of fn1 and fn2 is set. The trampoline tests this one first and otherwise calls
    // fn1 with arg1 alone.
    void (*fn2)(void*, void*);
    void* arg1;
    void* arg2;
    int control;
    bool joinable;

    static void* trampoline(void* p);
    // Returns the thread's number, or a negated error number. out is written only for a joinable
    // thread that was created, so detached starts may pass null.
    static int launch(const ThreadAttrs& attrs, void (*fn1)(void*), void (*fn2)(void*, void*), void* arg1, void* arg2,
                      int control, const char* name, bool joinable, Thread** out);
    // The object of the thread that loads the library; never freed.
    static Thread* origin() {
        auto* t = new Thread(0, "main");
        t->handle_ = pthread_self();
        // Makes current() on the loading thread return this object instead of adopting the thread
        // as a foreign one.
        tl_current = t;
        return t;
    }
};

void* ThreadStart::trampoline(void* p) {
    // The new thread owns the start record from here on and frees it when this function returns;
    // launch() deletes it only when creation failed.
    std::unique_ptr<ThreadStart> s(static_cast<ThreadStart*>(p));
    Thread* t = s->thread;
    tl_current = t;
    sigset_t blocked = registered_set();
    // Adds to the mask inherited from the creator and removes nothing, so the signal thread,
    // created with everything blocked, stays that way.
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    // The system keeps 15 characters of a thread's name.
    char shortname[16];
    // pthread_setname_np refuses a longer name instead of cutting it, so the cut is made here.
    // "signal thread" has 13 characters and is kept whole.
    size_t n = strnlen(t->name(), sizeof shortname - 1);
    memcpy(shortname, t->name(), n);
    shortname[n] = '\0';
    pthread_setname_np(pthread_self(), shortname);
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.m);
        // Counted before the control is taken, so synchronize() does not depend on when this
        // thread gets its turn at the control.
        ++r.entered;
        r.cv.notify_all();
    }
    if (s->control) Thread::gainControl();
    if (s->fn2)
        s->fn2(s->arg1, s->arg2);
    else
        s->fn1(s->arg1);
    // A thread must not end holding the control: nobody could take it again.
    Thread::loseControl();
    g_running.fetch_sub(1);
    tl_current = nullptr;
    if (!s->joinable) delete t;
    return nullptr;
}

int ThreadStart::launch(const ThreadAttrs& attrs, void (*fn1)(void*), void (*fn2)(void*, void*), void* arg1, void* arg2,
                        int control, const char* name, bool joinable, Thread** out) {
    Registry& r = registry();
    int number;
    {
        std::lock_guard<std::mutex> g(r.m);
        number = r.next_number;
        // Wraps from the largest int to 1, which keeps numbers positive: 0 stays with the origin
        // thread and negative results stay errors.
        r.next_number = r.next_number == 0x7fffffff ? 1 : r.next_number + 1;
        ++r.started;
    }
    // Takes back the count of a start that failed and wakes synchronize(), whose wait also looks
    // at started.
    auto undo_start = [&r] {
        std::lock_guard<std::mutex> g(r.m);
        --r.started;
        r.cv.notify_all();
    };

    pthread_attr_t pa;
    int rc = pthread_attr_init(&pa);
    if (rc != 0) {
        undo_start();
        return -rc;
    }
    if (attrs.stack_size != 0) rc = pthread_attr_setstacksize(&pa, attrs.stack_size);
    if (rc == 0) rc = pthread_attr_setdetachstate(&pa, joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
    if (rc != 0) {
        pthread_attr_destroy(&pa);
        undo_start();
        return -rc;
    }

    auto* t = new Thread(number, name);
    t->joinable_ = joinable;
    auto* s = new ThreadStart{t, fn1, fn2, arg1, arg2, control, joinable};
    // Must come before pthread_create: a short function could end first, and its decrement would
    // take the count below zero.
    g_running.fetch_add(1);
    pthread_t handle;
    rc = pthread_create(&handle, &pa, trampoline, s);
    pthread_attr_destroy(&pa);
    if (rc != 0) {
        g_running.fetch_sub(1);
        delete s;
        delete t;
        undo_start();
        return -rc;
    }
    // A detached thread owns its object and may already have deleted it.
    if (joinable) {
        t->handle_ = handle;
        *out = t;
    }
    return number;
}

ThreadAttrs Thread::default_attrs;

Thread* Thread::origin_thread = ThreadStart::origin();

Thread::Thread(int number, const char* name) : number_(number) {
    snprintf(name_, sizeof name_, "%s", name ? name : "");
}

Thread::~Thread() {
    // Detached, adopted and origin objects have joinable_ false, so deleting them waits for
    // nothing. A thread that deletes its own object is detached, since it cannot join itself.
    if (joinable_ && !joined_) {
        if (pthread_equal(handle_, pthread_self()))
            pthread_detach(handle_);
        else
            join();
    }
}

int Thread::join() {
    // A handle may be joined only once, so a second call after a successful one returns EINVAL
    // without touching it.
    if (!joinable_ || joined_) return EINVAL;
    if (pthread_equal(handle_, pthread_self())) return EDEADLK;
    // Gives up the control for the wait; otherwise a joined thread that needs the control could
    // never finish.
    ControlGap gap;
    int rc = pthread_join(handle_, nullptr);
    if (rc == 0) joined_ = true;
    return rc;
}

namespace {

int start_and_log(const char* signature, const ThreadAttrs& attrs, void (*fn1)(void*), void (*fn2)(void*, void*),
                  void* a1, void* a2, int control, const char* name) {
    int rc = ThreadStart::launch(attrs, fn1, fn2, a1, a2, control, name, false, nullptr);
    if (rc < 0 && rc != Thread::START_DEFERRED) {
        char buf[128];
        // launch() returns the error negated, so the sign is turned back before the text is looked
        // up.
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", signature,
                 Thread::running_threads(), error_text(-rc, buf, sizeof buf));
    } else if (rc >= 0 && dprintf_flag_is_set(D_THREAD)) {
        dprintfx(D_ALWAYS, "%s: Allocated new thread, running thread count = %d\n", signature,
                 Thread::running_threads());
    }
    return rc;
}

}  // namespace

int Thread::start(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int control, const char* name) {
    if (!fn) return -EINVAL;
    return start_and_log("static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)", attrs, fn,
                         nullptr, arg, nullptr, control, name);
}

int Thread::start(ThreadAttrs& attrs, void (*fn)(void*, void*), void* arg1, void* arg2, int control, const char* name) {
    if (!fn) return -EINVAL;
    return start_and_log("static int Thread::start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, char*)",
                         attrs, nullptr, fn, arg1, arg2, control, name);
}

Thread* Thread::spawn(void (*fn)(void*), void* arg, int control, const char* name, int* error) {
    if (!fn) {
        if (error) *error = EINVAL;
        return nullptr;
    }
    Thread* t = nullptr;
    int rc = ThreadStart::launch(default_attrs, fn, nullptr, arg, nullptr, control, name, true, &t);
    // Failures are handed to the caller only; unlike start(), this path writes no log message.
    if (rc < 0) {
        if (error) *error = -rc;
        return nullptr;
    }
    return t;
}

Thread* Thread::current() {
    // Started threads and the origin thread have this set already, and an adopted thread has it
    // after its first call.
    if (tl_current) return tl_current;
    tl_adopted.reset(new Thread(-1, "foreign"));
    tl_adopted->handle_ = pthread_self();
    tl_current = tl_adopted.get();
    return tl_current;
}

int Thread::running_threads() {
    return g_running.load();
}

void Thread::synchronize() {
    Registry& r = registry();
    ControlGap gap;
    std::unique_lock<std::mutex> lk(r.m);
    // Read once, so threads started while this call waits do not raise the number it waits for.
    long target = r.started;
    r.cv.wait(lk, [&] { return r.entered >= target || r.started < target; });
}

int Thread::gainControl() {
    // The held test keeps a thread from locking the non-recursive mutex twice, which would be
    // undefined.
    if (tl_has_control || !g_control_enabled.load(std::memory_order_acquire)) return 0;
    control_mutex().lock();
    tl_has_control = true;
    return 1;
}

int Thread::loseControl() {
    // Looks only at this thread's own flag and not at whether the control is enabled, so a holder
    // can still release the mutex after the control was switched off.
    if (!tl_has_control) return 0;
    tl_has_control = false;
    control_mutex().unlock();
    return 1;
}

bool Thread::hasControl() {
    return tl_has_control;
}

void Thread::enableControl(bool on) {
    g_control_enabled.store(on, std::memory_order_release);
}

bool Thread::controlEnabled() {
    return g_control_enabled.load(std::memory_order_acquire);
}

int Thread::register_signal_handler(int sig, void (*handler)(int)) {
    if (!signal_allowed(sig)) return -1;
    SignalState& s = signal_state();
    std::unique_lock<std::mutex> lk(s.m);
    if (!s.thread_started) {
        // The signal thread must never run the forwarding handler itself:
        // it starts with every signal blocked.
        sigset_t all, old;
        sigfillset(&all);
        // A new thread inherits its creator's mask, so everything is blocked here just for the
        // creation and the caller's mask is restored right after, on failure too.
        pthread_sigmask(SIG_SETMASK, &all, &old);
        int rc = start(default_attrs, signal_thread_main, nullptr, 0, "signal thread");
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        // thread_started is still false here, so a later registration tries again.
        if (rc < 0) return -1;
        s.thread_started = true;
        // The wait releases s.m, which the signal thread needs in order to publish its handle and
        // set the flag.
        s.ready_cv.wait(lk, [] { return g_signal_thread_ready.load(std::memory_order_acquire); });
    }
    // Stored before the registered bit is set, so the signal thread does not find the bit without
    // its handler. Registering the signal again changes only this slot.
    s.handlers[sig] = handler;
    unsigned bit = 1u << sig;
    if (!(g_registered.load() & bit)) {
        g_registered.fetch_or(bit, std::memory_order_acq_rel);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_BLOCK, &one, nullptr);
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = forward_signal;
        // Blocks all other signals while forward_signal runs, so forwards do not nest on one
        // thread.
        sigfillset(&sa.sa_mask);
        // Lets restartable system calls carry on after a forwarded signal instead of failing with
        // EINTR.
        sa.sa_flags = SA_RESTART;
        sigaction(sig, &sa, nullptr);
    }
    return 0;
}

void (*Thread::signal_handler(int sig))(int) {
    if (sig < 1 || sig > kMaxSignal) return nullptr;
    std::lock_guard<std::mutex> g(signal_state().m);
    return signal_state().handlers[sig];
}

void Thread::reset_signals_for_exec() {
    // Uses only the atomic masks and no mutex: after a fork, a mutex may be held by a thread that
    // does not exist in the child.
    unsigned bits = g_registered.load(std::memory_order_acquire) | g_ignored.load(std::memory_order_acquire);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig = 1; sig <= kMaxSignal; ++sig)
        if (bits & (1u << sig)) sigaction(sig, &sa, nullptr);
    // Unblocking comes last, so a signal arriving in the child meets the default action and not
    // forward_signal, whose target thread is not there.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

int Thread::ignore_signal(int sig) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    if (sigaction(sig, &sa, nullptr) != 0) return -1;
    // Recorded only after sigaction() succeeded, and only for numbers that have a bit in the mask.
    if (sig >= 1 && sig <= kMaxSignal) g_ignored.fetch_or(1u << sig);
    return 0;
}
