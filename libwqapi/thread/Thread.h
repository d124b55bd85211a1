// Threads of the process, the process-wide run control, and signals.
//
// Run control. The process has one run-control lock, off by default. Only
// a process with one thread of work turns it on: the single-threaded frame
// (the starter and the commands, fwork/NetProcess.h) enables it before it
// starts anything and holds it except while it waits, so that a signal
// handler (run on the signal thread under the control, below) never runs in
// the middle of one of the frame's callbacks. The multi-threaded daemons
// leave it off: their listener, queue and timer threads run side by side,
// and whatever they share is guarded by a lock of its own (the
// configuration lock, the record, tree and queue locks, the daemons'
// mutexes), never by the control. There gainControl() and loseControl() do
// nothing and report 0, so a transaction's set_thread_control(), whether it
// takes the control (the default) or gives it up, changes nothing about
// what runs beside its handler.
//
// While the control is on, system code holds it while it runs: a thread
// started with a nonzero control flag takes it before its function and
// gives it up when the function returns; transaction handlers take it with
// gainControl(). Every blocking wait of this library (Semaphore::p/pr when
// the lock is busy, Event::wait, IntervalTimer::wait_till_inactive,
// Timer::cancel while the timer's post runs, Thread::join,
// Thread::synchronize, the framework's socket reads and writes) gives the
// control up while it waits and takes it back before it returns, so a
// holder that blocks never stalls the others. Code that blocks elsewhere
// (child processes, sleeps, a mutex another holder may need) brackets the
// wait itself with loseControl() and gainControl().
//
// The control is held or not, it is not counted: gainControl() by a holder
// does nothing, and one loseControl() gives it up however often it was
// gained. Turn it on only before the process starts threads of its own:
// threads already running would go on without it.
//
// Signals. register_signal_handler(sig, fn) blocks `sig` in the calling
// thread and in every thread Thread starts afterwards, and starts (once) the
// signal thread, which waits for the signals with sigwait() and runs the
// handler there, on an ordinary thread, taking the run control around it
// (which holds only where the control is on): a handler may take locks, log
// and start threads. A thread that does not block the signal (one started
// before the registration, or not by Thread) passes a delivery on to the
// signal thread. Send a registered signal to the process (kill(getpid(),
// sig)); raise() aims it at the calling thread, where it stays pending
// while that thread blocks it.
//
// A forked child inherits the blocked signals: call
// Thread::reset_signals_for_exec() in the child before exec.
#pragma once

#include <pthread.h>

#include <cstddef>

struct ThreadAttrs {
    // Stack size in bytes; 0 takes the system's default.
    size_t stack_size = 0;
};

class Thread {
public:
    // Result of a start that queued the function instead of starting it.
    // Neither a failure nor logged; this library does not return it today.
    static constexpr int START_DEFERRED = -99;

    static ThreadAttrs default_attrs;
    // The process's main thread (the one that loaded the library).
    static Thread* origin_thread;

    // Starts a detached thread running fn(arg) and returns the thread's
    // number (1 or more), or the negated error number when no thread could
    // be started. A nonzero `control` makes the thread run fn under the run
    // control. Logs "Unable to allocate thread" (always) on failure and
    // "Allocated new thread" under D_THREAD on success. The thread object
    // belongs to the thread and goes when fn returns.
    static int start(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int control, const char* name);
    // The same with two arguments: fn(arg1, arg2).
    static int start(ThreadAttrs& attrs, void (*fn)(void*, void*), void* arg1, void* arg2, int control,
                     const char* name);

    // Starts a joinable thread that the caller owns: join() it, or delete
    // it, which joins. Null (with the error in *error when given) on failure.
    static Thread* spawn(void (*fn)(void*), void* arg, int control, const char* name, int* error = nullptr);

    // The calling thread's object; a thread not started here gets one (number
    // -1, name "foreign") on its first call.
    static Thread* current();

    // Threads started with start() or spawn() whose function has not
    // returned yet.
    static int running_threads();

    // Waits until every thread started so far has begun running its
    // function.
    static void synchronize();

    // Run control (see above). gainControl returns 1 when it took the
    // control, 0 when the thread held it already or the control is off;
    // loseControl returns 1 when it gave the control up, else 0.
    // enableControl(true) belongs to a single-threaded process's start.
    static int gainControl();
    static int loseControl();
    static bool hasControl();
    static void enableControl(bool on);
    static bool controlEnabled();

    // Handler of `sig`, run on the signal thread. Returns 0, or -1 for a
    // signal that cannot be handled this way (SIGKILL, SIGSTOP, the fault
    // signals, numbers out of range). A null handler consumes the signal.
    static int register_signal_handler(int sig, void (*handler)(int));
    // The handler now registered for `sig`, null when none.
    static void (*signal_handler(int sig))(int);
    // In a forked child before exec: unblocks every signal and gives the
    // registered and the ignored signals their default action back (an
    // ignored signal stays ignored across exec). Async-signal-safe.
    static void reset_signals_for_exec();

    // Makes the process ignore `sig` (the daemons hand SIGPIPE to the origin
    // thread, so writes to closed sockets fail instead of ending them).
    int ignore_signal(int sig);

    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Number 0 is the origin thread; started threads count up from 1.
    int number() const { return number_; }
    const char* name() const { return name_; }
    // Waits for a spawned thread to end. 0, or an error number (EINVAL for
    // a thread that cannot be joined, EDEADLK for the calling thread).
    int join();

private:
    friend struct ThreadStart;
    Thread(int number, const char* name);

    int number_;
    char name_[64];
    pthread_t handle_{};
    bool joinable_ = false;
    bool joined_ = false;
};
