// Child-process manager of the thread library. init() runs once per object:
// it registers the child-ended handler for SIGCHLD (17) with
// Thread::register_signal_handler, so children's ends are handled on the
// signal thread. The process layer installs its handler with
// set_child_handler() before the first lock(); spawn, fork and post are
// supplied by a derived manager of that layer (here they fail with ENOSYS).
#pragma once

#include <atomic>

class Process;

class ProcessMgr {
public:
    ProcessMgr() = default;
    ProcessMgr(const ProcessMgr&) = delete;
    ProcessMgr& operator=(const ProcessMgr&) = delete;

    // Virtual operations in slot order; the destructor comes after them.
    virtual void init();
    virtual void lock() { init(); }
    virtual void unlock() {}
    virtual void ready() {}
    virtual int initial_code() { return 0; }
    virtual int spawn(Process*);
    virtual int fork(Process*);
    virtual int post(Process*);
    virtual ~ProcessMgr() = default;

    int initialized() const { return initialized_.load(); }

    // The handler init() registers for SIGCHLD (null: the signal is consumed).
    static void set_child_handler(void (*handler)(int));
    static void (*child_handler())(int);

private:
    // Set once; an atomic so that two threads calling lock() at once still
    // register only once.
    std::atomic<int> initialized_{0};
};
