// Child processes. A Process object stands for one child: it is started
// with an argument vector and an explicit environment (never through a
// shell), with up to three pipes for its standard input, output and error,
// a working directory and a process group. Between fork and exec the child
// runs the object's initialize() hook (where a subclass switches the
// credentials), then every descriptor above 2 is closed and the program is
// executed. A child that cannot be set up or executed tells the parent the
// errno through a close-on-exec pipe, so the start call fails with that
// errno instead of reporting success.
//
// The end of a child is noticed by the reaper of the process manager, which
// runs on the signal thread when SIGCHLD arrives (ProcessMgr::init registers
// Process::handle). For each child it stores the wait status and the
// resource usage, calls terminated(), posts the exit event and then wakes
// wait(), each exactly once. Any of them may delete the Process:
// terminated() itself, a waiter woken by the event or by wait(); the
// destructor waits for a delivery still under way on another thread. An
// exit event that is a member of a Process subclass is safe as long as the
// object is deleted after wait() returned, not merely after the event.
//
// Deleting a Process whose child still runs gives up its end notification;
// the child is still reaped, quietly, so it leaves no zombie.
//
// In a child created with fork() only async-signal-safe work may follow
// (other threads' locks are copied in whatever state they were): exec or
// _exit, never another start through the process manager.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/String.h"
#include "thread/ProcessMgr.h"

class FileDesc;
class SynchronizationEvent;

// What a child is started with.
struct SpawnOptions {
    // Where each of the child's descriptors 0, 1 and 2 comes from.
    enum Stdio {
        kNull,     // "/dev/null"
        kPipe,     // a new pipe; the parent's end goes to the start call's pipes array
        kInherit,  // the parent's own descriptor of that number
        kFd,       // the descriptor in stdioFd (the parent keeps its copy)
    };
    // The PATH a clean environment carries.
    static constexpr const char* kCleanPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

    // Program to execute, used as given (no search of PATH).
    String path;
    // The argument vector, argv[0] included; empty means { path }.
    std::vector<String> argv;
    // NAME=value entries: exactly the child's environment unless
    // inheritEnv is set. Clean by default: only kCleanPath.
    std::vector<String> env{kCleanPath};
    bool inheritEnv = false;
    // Working directory of the child; empty keeps the parent's.
    String directory;
    Stdio stdio[3] = {kNull, kNull, kNull};
    int stdioFd[3] = {-1, -1, -1};
    // 0 the parent's process group, 1 a group of its own (the child leads
    // it), 2 a new session.
    int processGroup = 0;
    // The child runs none of the Process's hooks before its exec: it is then
    // started in the parent's memory (clone with CLONE_VM and CLONE_VFORK,
    // on a stack the spawning thread keeps), which the child borrows until
    // the exec instead of copying a large daemon's page tables (a mail
    // program run for every ended job, a starter for every step). Hooks of a
    // subclass are not called.
    bool noHooks = false;
    // With noHooks: the child's effective uid and gid become its real ones
    // (a daemon run as root starts it as root whatever effective ids one of
    // its threads has switched to meanwhile).
    bool resetIds = false;
};

class Process {
public:
    // A process of the manager ChildProcessMgr::instance().
    Process();
    // The same, for another manager (the manager must outlive the object).
    explicit Process(ProcessMgr* mgr);
    virtual ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Hooks, in slot order after the destructor.
    // Child: initialize() returned nonzero; the child then ends.
    virtual void init_failure() {}
    // Child, after fork and descriptor set-up, before exec. Nonzero ends
    // the child and fails the start (with errno, or EPERM when errno is 0).
    virtual int initialize() { return 0; }
    // Child: the exec failed (errno tells why); the child ends with 127
    // afterwards unless this ends it first.
    virtual void exec_failure() {}
    // Parent, once, when the child has been reaped, before the exit event
    // is posted. May delete this.
    virtual int terminated() { return 0; }

    // Starts the child as `opts` say; `pipes`, when given, receives the
    // parent's ends of the kPipe descriptors (index 0 writes to the child's
    // standard input, 1 and 2 read its output and error; null for the
    // others), owned by the caller. `ended` (may be null) is posted when the
    // child has ended: an Event with the wait status (-1 when it was lost),
    // any other SynchronizationEvent through post_ready(). Returns 0, or -1
    // with errno when the fork failed (`ended` is then posted at once with
    // -1) or the child reported that its set-up or exec failed (the child
    // ends and is reaped as any other, `ended` is posted then). After a
    // failed start terminated() is not called: the caller has the result.
    int spawn(const SpawnOptions& opts, SynchronizationEvent* ended = nullptr, FileDesc** pipes = nullptr);

    // The child with three pipes (standard input, output and error, their
    // parent ends into pipes[0..2]) and a clean environment. 0 or -1.
    int open(SynchronizationEvent* ended, FileDesc** pipes, const char* path, char* const* argv);
    // With a descriptor map: fds[i] becomes the child's descriptor i for i
    // below nfds (at most 3; a null entry gives "/dev/null", a missing one
    // too); nfds -1 or fds null leaves 0 to 2 as the parent has them. These
    // inherit the parent's environment; spawnve gives its own.
    int spawnv(SynchronizationEvent* ended, int nfds, FileDesc** fds, const char* path, char* const* argv);
    int spawnve(SynchronizationEvent* ended, int nfds, FileDesc** fds, const char* path, char* const* argv,
                char* const* envp);
    // The arguments as a list ending with a null pointer.
    int spawnl(SynchronizationEvent* ended, int nfds, FileDesc** fds, const char* path, const char* arg0, ...);
    // Forks without executing: 0 in the child (which must exec or _exit;
    // its signal mask and dispositions are reset already), the child's pid
    // in the parent, -1 with errno on failure (`ended` posted with -1).
    int fork(SynchronizationEvent* ended = nullptr);
    // As fork(), but the child is made by `launch(arg)`, which does the
    // child's whole set-up itself (for instance with clone(CLONE_VM |
    // CLONE_VFORK), the child running only system calls up to its exec) and
    // returns its pid, or -1 with errno. Nothing returns in a child here:
    // the child's pid, or -1 with errno (`ended` posted with -1). It is
    // registered and reaped as fork()'s child is.
    int forkWith(pid_t (*launch)(void*), void* arg, SynchronizationEvent* ended = nullptr);

    // Child side: fds[i] (i below n, at most 3) becomes descriptor i; a null
    // entry gives "/dev/null". 0, or -1 with errno. Async-signal-safe.
    static int set_up_fds(int n, FileDesc** fds);
    // Child side: closes every descriptor from `low` upwards except `keep`
    // (-1 for none). Async-signal-safe.
    static void close_descriptors_from(int low, int keep = -1);
    // The top of the stack that the calling thread lends the children it
    // starts in its own memory (clone(CLONE_VM | CLONE_VFORK)) until their
    // exec: mapped once, with a guard page below, and kept for the
    // thread's life. Null when it cannot be mapped. One child at a time.
    static char* spawn_stack_top();

    // What the child has written to `err` (its standard error) so far,
    // without waiting for more: with `into` 1 the text is appended to
    // `text`, with 0 each line is logged with `caller`. At most kMaxReport
    // bytes a call. Returns the byte count, or -1 when the read failed.
    static constexpr int kMaxReport = 64 * 1024;
    static int reportStdErr(FileDesc* err, const char* caller, int into, String& text);

    pid_t pid() const;
    // The child's process group once it leads one (processGroup 1 or 2),
    // else the parent's.
    pid_t pgid() const;
    // Started and not yet reaped.
    bool running() const;
    // Reaped (or never started because the fork failed): the status is
    // known.
    bool ended() const;
    // The wait status once ended; -1 when it was lost (another part of the
    // program reaped the child) or the fork failed.
    int waitStatus() const;
    // The exit code, or -1 when the child did not exit normally.
    int exitCode() const;
    // The child's resource usage (zero until it ended).
    struct rusage usage() const;
    // Blocks until the child's end has been delivered completely
    // (terminated() and the event); returns the wait status.
    int wait();
    // Waits up to timeout_ms: 1 (with the status in *status when given)
    // once ended, 0 on timeout.
    int wait_for(int timeout_ms, int* status = nullptr);
    // Sends sig to the child (kill) or to its process group (killpg) while
    // it has not been reaped: 0, or -1 with errno (ESRCH once reaped).
    int kill(int sig);
    int killpg(int sig);

    // The manager's slot of this object (ProcessMgr::initial_code).
    int code() const { return code_; }
    ProcessMgr* manager() const { return mgr_; }
    const SpawnOptions& options() const { return opts_; }
    SynchronizationEvent* endEvent() const { return ended_; }

    // The SIGCHLD handler that ProcessMgr::init registers: reaps for
    // ChildProcessMgr::instance().
    static void handle(int sig);

private:
    // Looks for ended children now, as the SIGCHLD handler does.
    void reapNow();
    friend class ChildProcessMgr;
    enum State { kNew, kRunning, kEnded };

    // Delivers the end the reaper stored: terminated(), the event, then
    // the waiters of wait(). Runs inside a delivery mark of the manager.
    void deliver();
    static void post_end(SynchronizationEvent* ev, int status);

    ProcessMgr* mgr_;
    int code_;
    SpawnOptions opts_;
    SynchronizationEvent* ended_ = nullptr;
    FileDesc** pipes_ = nullptr;
    bool forkOnly_ = false;
    // forkWith's launcher, for the manager's fork (null: fork(2)).
    pid_t (*launch_)(void*) = nullptr;
    void* launch_arg_ = nullptr;

    mutable std::mutex m_;
    std::condition_variable cv_;
    State state_ = kNew;
    pid_t pid_ = -1;
    pid_t pgid_ = -1;
    int status_ = -1;
    struct rusage usage_ {};
    bool reaped_ = false;    // the reaper stored status_ and usage_
    bool starting_ = false;  // spawn has not yet read the child's report
    bool deferred_ = false;  // reaped while starting: spawn delivers
    bool failed_ = false;    // the start failed: no terminated()
};

// The process manager of this library: it starts children for Process
// objects, keeps the table of running ones and reaps them.
class ChildProcessMgr : public ProcessMgr {
public:
    ChildProcessMgr();
    ~ChildProcessMgr() override;

    // The manager every Process uses unless given another.
    static ChildProcessMgr& instance();

    // Installs Process::handle as the SIGCHLD handler and registers it.
    void init() override;
    // A new slot number for a Process.
    int initial_code() override;
    // Starts p with the options stored in it (Process::spawn stores them).
    int spawn(Process* p) override;
    // Forks for p: as fork(2), with p registered in the parent.
    int fork(Process* p) override;
    // Delivers p's end, which the reaper has stored in p: terminated()
    // runs, the exit event is posted, wait() returns. Called once per
    // child, on the reaping thread. 0, or -1 for a process not reaped yet.
    int post(Process* p) override;

    // Reaps every registered child that has ended and delivers each end.
    // Returns the number reaped. The SIGCHLD handler calls it; a program
    // without the signal thread may call it itself.
    int reap();
    // Children started and not yet reaped.
    int running() const;

private:
    friend class Process;
    // Registers a started child and looks once whether it ended before it
    // was registered (its SIGCHLD may have been handled already).
    void enter(Process* p);
    // Takes p out (its destructor); a running child is kept for quiet reaping.
    void forget(Process* p);
    // Posts each reaped process and then drops its delivery mark.
    void deliver_all(const std::vector<Process*>& reaped);
    // Delivers p inside a delivery mark of this thread.
    void deliver_marked(Process* p);
    void unmark(Process* p);
    // True when p was deleted by its own terminated() during the delivery
    // on this thread.
    bool deleted_in_delivery(Process* p);

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<Process*> table_;
    std::vector<pid_t> orphans_;
    // Processes whose end is being delivered, with the delivering thread.
    struct Delivery {
        Process* p;
        std::thread::id thread;
        bool deleted;  // deleted by its own terminated()
    };
    std::vector<Delivery> posting_;
    int next_code_ = 0;
};
