// Child processes and their manager (see proc/Process.h).
//
// Lock order: the manager's lock, then a process's own lock. The manager's
// lock is never held while an end is delivered (the event and terminated()
// may take any lock of the program).
#include "proc/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <string>

#include "log/Debug.h"
#include "thread/Event.h"
#include "thread/Semaphore.h"
#include "thread/Thread.h"
#include "xdr/FileDesc.h"

extern char** environ;

namespace {

// What a child that failed before or at exec writes to its report pipe.
struct ChildReport {
    int stage;  // 1 descriptors, 2 directory, 3 initialize, 4 exec
    int err;
};

const char* stage_name(int stage) {
    switch (stage) {
        case 1:
            return "descriptor set-up";
        case 2:
            return "working directory";
        case 3:
            return "child set-up";
        case 4:
            return "exec";
        default:
            return "start";
    }
}

// Writes the whole report; async-signal-safe.
void report_to_parent(int fd, int stage, int err) {
    if (fd < 0) return;
    ChildReport r{stage, err};
    const char* p = reinterpret_cast<const char*>(&r);
    size_t left = sizeof r;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Every catchable signal back to its default action, then nothing
// blocked: no handler of the parent can run in the child meanwhile.
void reset_all_signals() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        sigaction(sig, &sa, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Makes src[i] the descriptor i for i < n; -1 means "/dev/null", -2 keeps
// the descriptor as it is. Helper descriptors it opens are closed again.
// Async-signal-safe.
int install_stdio(int n, int* src) {
    // Lift sources that sit on 0..2 out of the way first, so that placing
    // one cannot overwrite another.
    int lifted[3] = {-1, -1, -1};
    for (int i = 0; i < n; ++i) {
        if (src[i] >= 0 && src[i] < 3) {
            int moved = fcntl(src[i], F_DUPFD, 3);
            if (moved < 0) return -1;
            src[i] = lifted[i] = moved;
        }
    }
    for (int i = 0; i < n; ++i) {
        if (src[i] == -2) continue;
        if (src[i] >= 0) {
            if (dup2(src[i], i) < 0) return -1;
            continue;
        }
        int fd = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
        if (fd < 0) return -1;
        if (fd == i) continue;
        if (dup2(fd, i) < 0) return -1;
        if (fd > 2) ::close(fd);
    }
    for (int fd : lifted)
        if (fd >= 0) ::close(fd);
    return 0;
}

// The child of a spawn without hooks, started with posix_spawn: the same
// descriptors, directory, process group and signals as the forked child
// gets. 0 and the child's pid, or the error number (no child is left then).
// src[i] as install_stdio takes it, none of them on 0..2.
int posix_spawn_child(pid_t& pid, const char* path, char* const* argv, char* const* envp, const char* dir,
                      const int* src, int pgroup, bool resetIds) {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    if (int rc = posix_spawn_file_actions_init(&fa)) return rc;
    if (int rc = posix_spawnattr_init(&attr)) {
        posix_spawn_file_actions_destroy(&fa);
        return rc;
    }
    int rc = 0;
    for (int i = 0; i < 3 && rc == 0; ++i) {
        if (src[i] >= 0)
            rc = posix_spawn_file_actions_adddup2(&fa, src[i], i);
        else if (src[i] == -1)
            rc = posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    if (rc == 0 && dir) rc = posix_spawn_file_actions_addchdir_np(&fa, dir);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    sigset_t all, none;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (pgroup == 1) flags |= POSIX_SPAWN_SETPGROUP;
    if (pgroup == 2) flags |= POSIX_SPAWN_SETSID;
    if (resetIds) flags |= POSIX_SPAWN_RESETIDS;
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0 && pgroup == 1) rc = posix_spawnattr_setpgroup(&attr, 0);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
    if (rc == 0) rc = posix_spawn(&pid, path, &fa, &attr, argv, envp);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return rc;
}

#if defined(__SANITIZE_THREAD__)
#define WQ_SPAWN_WITH_POSIX_SPAWN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WQ_SPAWN_WITH_POSIX_SPAWN 1
#endif
#endif

// The stack a spawning thread lends its children until their exec, kept
// for the thread's life: posix_spawn maps and unmaps one for every child,
// and in a process of many threads each unmapping interrupts the other
// processors to flush their address translations. One guard page below.
class SpawnStack {
public:
    static constexpr size_t kSize = 64 * 1024;
    ~SpawnStack() {
        if (base_) ::munmap(base_, kSize + guard());
    }
    // The top of the stack, or null when it cannot be mapped.
    char* top() {
        if (!base_) {
            void* m = ::mmap(nullptr, kSize + guard(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                             -1, 0);
            if (m == MAP_FAILED) return nullptr;
            if (::mprotect(m, guard(), PROT_NONE) != 0) {
                ::munmap(m, kSize + guard());
                return nullptr;
            }
            base_ = m;
        }
        return static_cast<char*>(base_) + guard() + kSize;
    }

private:
    static size_t guard() {
        const long page = ::sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<size_t>(page) : 4096;
    }
    void* base_ = nullptr;
};

thread_local SpawnStack t_spawn_stack;

#ifndef WQ_SPAWN_WITH_POSIX_SPAWN

// What the child of a spawn without hooks is given; it runs in the
// parent's memory until its exec, so it also leaves the errno of a step
// that failed here.
struct BareChild {
    const char* path;
    char* const* argv;
    char* const* envp;
    const char* dir;
    int src[3];
    int pgroup;
    bool resetIds;
    volatile int err;
};

// The child: the same set-up as posix_spawn's, in the same order, with
// system calls only (it shares the parent's memory, so nothing that locks
// or allocates; the ids change by raw calls, as the library's own calls
// would try to change every thread of the parent).
int bare_child(void* arg) {
    auto* c = static_cast<BareChild*>(arg);
    auto fail = [c](int e) {
        c->err = e ? e : EINVAL;
        _exit(127);
    };
    // No handler of the parent may run here (the parent blocked them all
    // before the clone).
    reset_all_signals();
    if (c->pgroup == 1 && ::setpgid(0, 0) != 0) fail(errno);
    if (c->pgroup == 2 && ::setsid() < 0) fail(errno);
    // The effective ids become the real ones: the user first, so that the
    // group may still change.
    if (c->resetIds) {
        if (::syscall(SYS_setresuid, -1, ::syscall(SYS_getuid), -1) != 0) fail(errno);
        if (::syscall(SYS_setresgid, -1, ::syscall(SYS_getgid), -1) != 0) fail(errno);
    }
    if (install_stdio(3, c->src) != 0) fail(errno);
    if (c->dir && ::chdir(c->dir) != 0) fail(errno);
    Process::close_descriptors_from(3);
    ::execve(c->path, c->argv, c->envp);
    fail(errno);
    return 127;
}
#endif

// The child of a spawn without hooks: clone(CLONE_VM | CLONE_VFORK) on the
// thread's kept stack, the caller waiting until the child has executed or
// ended; posix_spawn where no stack can be had (and under the thread
// sanitizer, which does not follow a child in its parent's memory). The
// same set-up, the same answer: 0 and the child's pid, or the error number
// with no child left.
int spawn_without_hooks(pid_t& pid, const char* path, char* const* argv, char* const* envp, const char* dir,
                        const int* src, int pgroup, bool resetIds) {
#ifndef WQ_SPAWN_WITH_POSIX_SPAWN
    if (char* top = Process::spawn_stack_top()) {
        BareChild c{path, argv, envp, dir, {src[0], src[1], src[2]}, pgroup, resetIds, 0};
        // Nothing is delivered to the child before its handlers are reset.
        sigset_t all, old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        const pid_t child = ::clone(&bare_child, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &c);
        const int e = errno;
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (child < 0) return e ? e : EAGAIN;
        if (c.err != 0) {
            // It ended before or at its exec: reaped here, as posix_spawn
            // does (it is nobody's registered child yet).
            int st;
            while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
            }
            return c.err;
        }
        pid = child;
        return 0;
    }
#endif
    return posix_spawn_child(pid, path, argv, envp, dir, src, pgroup, resetIds);
}

struct linux_dirent64_hdr {
    unsigned long long d_ino;
    long long d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

}  // namespace

// ---------------------------------------------------------------- Process

Process::Process() : Process(&ChildProcessMgr::instance()) {}

Process::Process(ProcessMgr* mgr) : mgr_(mgr), code_(mgr ? mgr->initial_code() : 0) {}

Process::~Process() {
    if (auto* cm = dynamic_cast<ChildProcessMgr*>(mgr_)) cm->forget(this);
}

int Process::spawn(const SpawnOptions& opts, SynchronizationEvent* ended, FileDesc** pipes) {
    {
        std::lock_guard<std::mutex> g(m_);
        if (state_ == kRunning) {
            errno = EBUSY;
            return -1;
        }
        state_ = kNew;
        reaped_ = deferred_ = failed_ = false;
        starting_ = true;
        status_ = -1;
        usage_ = {};
    }
    opts_ = opts;
    ended_ = ended;
    pipes_ = pipes;
    forkOnly_ = false;
    if (!mgr_) {
        std::lock_guard<std::mutex> g(m_);
        starting_ = false;
        errno = EINVAL;
        return -1;
    }
    return mgr_->spawn(this) == 0 ? 0 : -1;
}

int Process::open(SynchronizationEvent* ended, FileDesc** pipes, const char* path, char* const* argv) {
    SpawnOptions o;
    o.path = path ? path : "";
    if (argv)
        for (char* const* a = argv; *a; ++a) o.argv.emplace_back(*a);
    for (int i = 0; i < 3; ++i) o.stdio[i] = pipes ? SpawnOptions::kPipe : SpawnOptions::kNull;
    return spawn(o, ended, pipes);
}

int Process::spawnve(SynchronizationEvent* ended, int nfds, FileDesc** fds, const char* path, char* const* argv,
                     char* const* envp) {
    SpawnOptions o;
    o.path = path ? path : "";
    if (argv)
        for (char* const* a = argv; *a; ++a) o.argv.emplace_back(*a);
    o.env.clear();
    if (envp)
        for (char* const* e = envp; *e; ++e) o.env.emplace_back(*e);
    else
        o.inheritEnv = true;
    if (nfds < 0 || !fds) {
        for (auto& s : o.stdio) s = SpawnOptions::kInherit;
    } else {
        for (int i = 0; i < 3; ++i) {
            FileDesc* f = i < nfds ? fds[i] : nullptr;
            if (f && f->fd() >= 0) {
                o.stdio[i] = SpawnOptions::kFd;
                o.stdioFd[i] = f->fd();
            } else {
                o.stdio[i] = SpawnOptions::kNull;
            }
        }
    }
    return spawn(o, ended, nullptr);
}

int Process::spawnv(SynchronizationEvent* ended, int nfds, FileDesc** fds, const char* path, char* const* argv) {
    return spawnve(ended, nfds, fds, path, argv, nullptr);
}

int Process::spawnl(SynchronizationEvent* ended, int nfds, FileDesc** fds, const char* path, const char* arg0, ...) {
    std::vector<char*> args;
    va_list ap;
    va_start(ap, arg0);
    for (const char* a = arg0; a; a = va_arg(ap, const char*)) {
        args.push_back(const_cast<char*>(a));
        if (args.size() > 4096) break;
    }
    va_end(ap);
    args.push_back(nullptr);
    return spawnv(ended, nfds, fds, path, args.data());
}

int Process::fork(SynchronizationEvent* ended) {
    {
        std::lock_guard<std::mutex> g(m_);
        if (state_ == kRunning) {
            errno = EBUSY;
            return -1;
        }
        state_ = kNew;
        reaped_ = deferred_ = failed_ = starting_ = false;
        status_ = -1;
        usage_ = {};
    }
    ended_ = ended;
    pipes_ = nullptr;
    forkOnly_ = true;
    if (!mgr_) {
        errno = EINVAL;
        return -1;
    }
    return mgr_->fork(this);
}

int Process::forkWith(pid_t (*launch)(void*), void* arg, SynchronizationEvent* ended) {
    if (!launch) {
        errno = EINVAL;
        return -1;
    }
    launch_ = launch;
    launch_arg_ = arg;
    const int rc = fork(ended);
    launch_ = nullptr;
    launch_arg_ = nullptr;
    return rc;
}

int Process::set_up_fds(int n, FileDesc** fds) {
    if (n <= 0 || !fds) return 0;
    if (n > 3) n = 3;
    int src[3] = {-1, -1, -1};
    for (int i = 0; i < n; ++i) src[i] = fds[i] && fds[i]->fd() >= 0 ? fds[i]->fd() : -1;
    return install_stdio(n, src);
}

namespace {

// Closes every descriptor in [lo, hi]. Async-signal-safe.
void close_between(unsigned lo, unsigned hi) {
    if (lo > hi) return;
#ifdef SYS_close_range
    if (syscall(SYS_close_range, lo, hi, 0u) == 0) return;
#endif
    // Without close_range: walk /proc/self/fd with getdents64 (no malloc).
    int dfd = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        char buf[4096];
        // Closing while the directory is read can skip entries: repeat
        // until a pass closes nothing.
        for (bool again = true; again;) {
            again = false;
            lseek(dfd, 0, SEEK_SET);
            for (;;) {
                long n = syscall(SYS_getdents64, dfd, buf, sizeof buf);
                if (n <= 0) break;
                for (long off = 0; off < n;) {
                    auto* d = reinterpret_cast<linux_dirent64_hdr*>(buf + off);
                    off += d->d_reclen;
                    const char* c = d->d_name;
                    if (*c < '0' || *c > '9') continue;
                    unsigned fd = 0;
                    for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + static_cast<unsigned>(*c - '0');
                    if (static_cast<int>(fd) == dfd || fd < lo || fd > hi) continue;
                    ::close(static_cast<int>(fd));
                    again = true;
                }
            }
        }
        ::close(dfd);
        return;
    }
    struct rlimit rl;
    unsigned max = 65536;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < (1u << 20))
        max = static_cast<unsigned>(rl.rlim_cur);
    for (unsigned fd = lo; fd < max && fd <= hi; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace

void Process::close_descriptors_from(int low, int keep) {
    if (low < 0) low = 0;
    unsigned lo = static_cast<unsigned>(low);
    if (keep >= low) {
        if (keep > low) close_between(lo, static_cast<unsigned>(keep) - 1);
        close_between(static_cast<unsigned>(keep) + 1, ~0u);
    } else {
        close_between(lo, ~0u);
    }
}

char* Process::spawn_stack_top() {
    return t_spawn_stack.top();
}

int Process::reportStdErr(FileDesc* err, const char* caller, int into, String& text) {
    if (!err) return -1;
    String got;
    char buf[4096];
    while (got.length() < kMaxReport) {
        ssize_t n = err->read(buf, sizeof buf, 0);
        if (n > 0) {
            got.append(buf, static_cast<int>(n));
            continue;
        }
        if (n < 0 && errno != ETIMEDOUT && errno != EAGAIN && errno != EINTR) return -1;
        break;  // end of data, or nothing more for now
    }
    if (into) {
        text += got;
    } else {
        int start = 0;
        while (start < got.length()) {
            int nl = got.find('\n', start);
            String line = got.substr(start, nl < 0 ? -1 : nl - start);
            dprintfx(D_ALWAYS, "%s: %s\n", caller ? caller : "child", line.c_str());
            if (nl < 0) break;
            start = nl + 1;
        }
    }
    return got.length();
}

pid_t Process::pid() const {
    std::lock_guard<std::mutex> g(m_);
    return pid_;
}

pid_t Process::pgid() const {
    std::lock_guard<std::mutex> g(m_);
    return pgid_;
}

bool Process::running() const {
    std::lock_guard<std::mutex> g(m_);
    return state_ == kRunning && !reaped_;
}

bool Process::ended() const {
    std::lock_guard<std::mutex> g(m_);
    return reaped_;
}

int Process::waitStatus() const {
    std::lock_guard<std::mutex> g(m_);
    return status_;
}

int Process::exitCode() const {
    std::lock_guard<std::mutex> g(m_);
    if (!reaped_ || status_ < 0 || !WIFEXITED(status_)) return -1;
    return WEXITSTATUS(status_);
}

struct rusage Process::usage() const {
    std::lock_guard<std::mutex> g(m_);
    return usage_;
}

namespace {
// A child's end normally arrives through SIGCHLD; a waiter also looks for
// itself this often, so that a delayed signal cannot stall it.
constexpr std::chrono::milliseconds kReapSlice{100};
}  // namespace

void Process::reapNow() {
    if (auto* cm = dynamic_cast<ChildProcessMgr*>(mgr_)) cm->reap();
}

int Process::wait() {
    int had = Thread::loseControl();
    int st;
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(m_);
            if (cv_.wait_for(lk, kReapSlice, [this] { return state_ == kEnded || state_ == kNew; })) {
                st = status_;
                break;
            }
        }
        reapNow();
    }
    if (had) Thread::gainControl();
    return st;
}

int Process::wait_for(int timeout_ms, int* status) {
    int had = Thread::loseControl();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    bool done = false;
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(m_);
            auto until = std::min(deadline, std::chrono::steady_clock::now() + kReapSlice);
            done = cv_.wait_until(lk, until, [this] { return state_ == kEnded; });
            if (done) {
                if (status) *status = status_;
                break;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        reapNow();
    }
    if (had) Thread::gainControl();
    return done ? 1 : 0;
}

int Process::kill(int sig) {
    auto* cm = dynamic_cast<ChildProcessMgr*>(mgr_);
    // Under the manager's lock the reaper cannot reap the child meanwhile,
    // so the pid cannot have been reused by another process.
    std::unique_lock<std::mutex> tl;
    if (cm) tl = std::unique_lock<std::mutex>(cm->m_);
    std::lock_guard<std::mutex> g(m_);
    if (state_ != kRunning || reaped_ || pid_ <= 0) {
        errno = ESRCH;
        return -1;
    }
    return ::kill(pid_, sig);
}

int Process::killpg(int sig) {
    auto* cm = dynamic_cast<ChildProcessMgr*>(mgr_);
    std::unique_lock<std::mutex> tl;
    if (cm) tl = std::unique_lock<std::mutex>(cm->m_);
    std::lock_guard<std::mutex> g(m_);
    if (state_ != kRunning || reaped_ || pid_ <= 0) {
        errno = ESRCH;
        return -1;
    }
    return ::kill(-pgid_, sig);
}

void Process::handle(int) {
    ChildProcessMgr::instance().reap();
}

void Process::deliver() {
    SynchronizationEvent* ev;
    int st;
    bool started;
    {
        std::lock_guard<std::mutex> g(m_);
        st = status_;
        ev = ended_;
        started = !failed_;
    }
    // terminated() first, while nobody has been woken: a waiter may delete
    // the object (a subclass's part first) as soon as it wakes.
    auto* cm = dynamic_cast<ChildProcessMgr*>(mgr_);
    if (started) {
        terminated();
        if (cm && cm->deleted_in_delivery(this)) {
            post_end(ev, st);
            return;
        }
    }
    post_end(ev, st);
    // Last: the base part stays until the delivery is over (the destructor
    // waits for it), so this touches nothing a subclass destroyed.
    std::lock_guard<std::mutex> g(m_);
    state_ = kEnded;
    cv_.notify_all();
}

void Process::post_end(SynchronizationEvent* ev, int status) {
    if (!ev) return;
    if (auto* e = dynamic_cast<Event*>(ev))
        e->post(status);
    else
        ev->post_ready();
}

// ------------------------------------------------------- ChildProcessMgr

ChildProcessMgr::ChildProcessMgr() = default;

ChildProcessMgr::~ChildProcessMgr() = default;

ChildProcessMgr& ChildProcessMgr::instance() {
    // Never destroyed: children may end while the program exits.
    static ChildProcessMgr* mgr = new ChildProcessMgr;
    return *mgr;
}

void ChildProcessMgr::init() {
    if (initialized()) return;
    ProcessMgr::set_child_handler(&Process::handle);
    ProcessMgr::init();
}

int ChildProcessMgr::initial_code() {
    std::lock_guard<std::mutex> g(m_);
    return ++next_code_;
}

int ChildProcessMgr::running() const {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(table_.size());
}

int ChildProcessMgr::spawn(Process* p) {
    if (!p) {
        errno = EINVAL;
        return -1;
    }

    lock();
    const SpawnOptions& o = p->opts_;

    // Everything the child needs is built here: after fork it allocates
    // nothing.
    std::vector<char*> argv;
    if (o.argv.empty())
        argv.push_back(const_cast<char*>(o.path.c_str()));
    else
        for (const String& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envv;
    char* const* envp;
    if (o.inheritEnv) {
        envp = environ;
    } else {
        for (const String& e : o.env) envv.push_back(const_cast<char*>(e.c_str()));
        envv.push_back(nullptr);
        envp = envv.data();
    }
    const char* path = o.path.c_str();
    const char* dir = o.directory.empty() ? nullptr : o.directory.c_str();

    int pipefd[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    int report[2] = {-1, -1};
    auto close_all = [&] {
        for (auto& pp : pipefd)
            for (int& fd : pp)
                if (fd >= 0) ::close(fd), fd = -1;
        for (int& fd : report)
            if (fd >= 0) ::close(fd), fd = -1;
    };
    // No child: the end is delivered at once (the event with -1, so that
    // nobody waits for it), and the error returned.
    auto fail_without_child = [&](int e) {
        close_all();
        {
            std::lock_guard<std::mutex> g(p->m_);
            p->status_ = -1;
            p->reaped_ = p->failed_ = true;
            p->starting_ = false;
        }
        deliver_marked(p);
        errno = e;
        return -1;
    };
    int child_src[3];
    for (int i = 0; i < 3; ++i) {
        switch (o.stdio[i]) {
            case SpawnOptions::kPipe:
                if (pipe2(pipefd[i], O_CLOEXEC) != 0) return fail_without_child(errno);
                // The child's end: the read end of its standard input, the
                // write end of its output and error.
                child_src[i] = i == 0 ? pipefd[i][0] : pipefd[i][1];
                break;
            case SpawnOptions::kInherit:
                child_src[i] = -2;
                break;
            case SpawnOptions::kFd:
                child_src[i] = o.stdioFd[i] >= 0 ? o.stdioFd[i] : -1;
                break;
            default:
                child_src[i] = -1;
                break;
        }
    }
    int pgroup = o.processGroup;

    const bool withoutHooks =
        o.noHooks && std::none_of(child_src, child_src + 3, [](int fd) { return fd >= 0 && fd < 3; });
    // posix_spawn itself returns what failed up to the exec: only a forked
    // child reports through a pipe.
    if (!withoutHooks && pipe2(report, O_CLOEXEC) != 0) return fail_without_child(errno);
    pid_t pid = -1;
    if (withoutHooks) {
        if (int rc = spawn_without_hooks(pid, path, argv.data(), envp, dir, child_src, pgroup, o.resetIds)) {
            dprintfx(D_PROC, "Cannot run %s, errno = %d [%s]\n", path, rc, strerror(rc));
            return fail_without_child(rc);
        }
    } else {
        pid = ::fork();
    }
    if (pid == 0) {
        // Child. Only async-signal-safe calls from here to exec, apart from
        // the subclass's initialize().
        int rep = report[1];
        reset_all_signals();
        if (pgroup == 1) setpgid(0, 0);
        if (pgroup == 2) setsid();
        if (install_stdio(3, child_src) != 0) {
            report_to_parent(rep, 1, errno);
            _exit(127);
        }
        if (dir && chdir(dir) != 0) {
            report_to_parent(rep, 2, errno);
            _exit(127);
        }
        errno = 0;
        if (p->initialize() != 0) {
            int e = errno ? errno : EPERM;
            report_to_parent(rep, 3, e);
            p->init_failure();
            _exit(127);
        }
        Process::close_descriptors_from(3, rep);
        execve(path, argv.data(), envp);
        int e = errno;
        report_to_parent(rep, 4, e);
        errno = e;
        p->exec_failure();
        _exit(127);
    }
    if (pid < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "Cannot fork for %s, errno = %d [%s]\n", path, e, strerror(e));
        return fail_without_child(e);
    }

    {
        std::lock_guard<std::mutex> g(p->m_);
        p->pid_ = pid;
        p->pgid_ = pgroup ? pid : getpgrp();
        p->state_ = Process::kRunning;
    }
    // Also from the parent, so that the group exists before anyone signals
    // it; fails harmlessly once the child has done it or executed.
    if (pgroup == 1) setpgid(pid, pid);
    // Close the child's ends and wait for the report pipe to close (exec)
    // or to carry the reason of a failure.
    for (int i = 0; i < 3; ++i) {
        if (o.stdio[i] != SpawnOptions::kPipe) continue;
        int& child_end = i == 0 ? pipefd[i][0] : pipefd[i][1];
        ::close(child_end);
        child_end = -1;
    }
    if (report[1] >= 0) ::close(report[1]);
    report[1] = -1;
    enter(p);

    ChildReport rep{0, 0};
    size_t got = 0;
    if (report[0] >= 0) {
        int had = Thread::loseControl();
        while (got < sizeof rep) {
            ssize_t n = ::read(report[0], reinterpret_cast<char*>(&rep) + got, sizeof rep - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (had) Thread::gainControl();
        ::close(report[0]);
        report[0] = -1;
    }

    bool failed = got == sizeof rep;
    // The pipes are handed over, and the name kept for the log, while the
    // child still counts as starting: once it does not, the signal thread
    // may deliver its end, and the object may go with it.
    const std::string name = path;
    if (failed) {
        for (auto& pp : pipefd)
            for (int& fd : pp)
                if (fd >= 0) ::close(fd), fd = -1;
        if (p->pipes_)
            for (int i = 0; i < 3; ++i) p->pipes_[i] = nullptr;
    } else if (p->pipes_) {
        for (int i = 0; i < 3; ++i) {
            if (o.stdio[i] == SpawnOptions::kPipe) {
                int& mine = i == 0 ? pipefd[i][1] : pipefd[i][0];
                p->pipes_[i] = new FileDesc(mine);
                mine = -1;
            } else {
                p->pipes_[i] = nullptr;
            }
        }
    } else {
        for (auto& pp : pipefd)
            for (int& fd : pp)
                if (fd >= 0) ::close(fd), fd = -1;
    }
    bool deliver_now;
    {
        std::lock_guard<std::mutex> g(p->m_);
        p->starting_ = false;
        p->failed_ = failed;
        deliver_now = p->deferred_;
        p->deferred_ = false;
    }
    if (failed) {
        dprintfx(D_PROC, "Child %d for %s failed at %s, errno = %d [%s]\n", pid, name.c_str(), stage_name(rep.stage),
                 rep.err, strerror(rep.err));
        if (deliver_now) deliver_marked(p);
        errno = rep.err;
        return -1;
    }
    if (deliver_now) {
        dprintfx(D_PROC, "Child %d (%s) ended while it was being started\n", pid, name.c_str());
        deliver_marked(p);
        return 0;
    }
    dprintfx(D_PROC, "Started child %d: %s\n", pid, name.c_str());
    return 0;
}

int ChildProcessMgr::fork(Process* p) {
    if (!p) {
        errno = EINVAL;
        return -1;
    }
    lock();
    pid_t pid = p->launch_ ? p->launch_(p->launch_arg_) : ::fork();
    if (pid == 0 && !p->launch_) {
        reset_all_signals();
        return 0;
    }
    if (pid < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "Cannot fork, errno = %d [%s]\n", e, strerror(e));
        {
            std::lock_guard<std::mutex> g(p->m_);
            p->status_ = -1;
            p->reaped_ = p->failed_ = true;
        }
        deliver_marked(p);
        errno = e;
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(p->m_);
        p->pid_ = pid;
        p->pgid_ = getpgrp();
        p->state_ = Process::kRunning;
    }
    enter(p);
    return pid;
}

void ChildProcessMgr::enter(Process* p) {
    std::vector<Process*> reaped;
    {
        std::lock_guard<std::mutex> g(m_);
        table_.push_back(p);
        // A child that ended before it was in the table may have had its
        // SIGCHLD handled already: look once now.
        int st = 0;
        struct rusage ru {};
        pid_t pid;
        {
            std::lock_guard<std::mutex> pg(p->m_);
            pid = p->pid_;
        }
        pid_t r = wait4(pid, &st, WNOHANG, &ru);
        if (r == pid) {
            table_.pop_back();
            {
                std::lock_guard<std::mutex> pg(p->m_);
                p->status_ = st;
                p->usage_ = ru;
                p->reaped_ = true;
            }
            posting_.push_back({p, std::this_thread::get_id(), false});
            reaped.push_back(p);
        }
    }
    deliver_all(reaped);
}

void ChildProcessMgr::forget(Process* p) {
    std::unique_lock<std::mutex> lk(m_);
    auto it = std::find(table_.begin(), table_.end(), p);
    if (it != table_.end()) {
        table_.erase(it);
        pid_t pid;
        {
            std::lock_guard<std::mutex> pg(p->m_);
            pid = p->pid_;
        }
        if (pid > 0) orphans_.push_back(pid);
    }
    // A delivery of p on this thread is terminated() deleting its own
    // object: note it, so that the delivery touches the object no more.
    // One on another thread is waited for.
    auto me = std::this_thread::get_id();
    for (auto& e : posting_)
        if (e.p == p && e.thread == me) e.deleted = true;
    auto busy = [&] {
        for (auto& e : posting_)
            if (e.p == p && e.thread != me) return true;
        return false;
    };
    cv_.wait(lk, [&] { return !busy(); });
}

bool ChildProcessMgr::deleted_in_delivery(Process* p) {
    std::lock_guard<std::mutex> g(m_);
    auto me = std::this_thread::get_id();
    for (auto& e : posting_)
        if (e.p == p && e.thread == me) return e.deleted;
    return false;
}

void ChildProcessMgr::unmark(Process* p) {
    // p may be gone now: only its address is compared.
    std::lock_guard<std::mutex> g(m_);
    auto me = std::this_thread::get_id();
    for (auto it = posting_.begin(); it != posting_.end(); ++it) {
        if (it->p == p && it->thread == me) {
            posting_.erase(it);
            break;
        }
    }
    cv_.notify_all();
}

void ChildProcessMgr::deliver_marked(Process* p) {
    {
        std::lock_guard<std::mutex> g(m_);
        posting_.push_back({p, std::this_thread::get_id(), false});
    }
    p->deliver();
    unmark(p);
}

int ChildProcessMgr::reap() {
    std::vector<Process*> reaped;
    {
        std::lock_guard<std::mutex> g(m_);
        auto pid_of = [](Process* p) {
            std::lock_guard<std::mutex> pg(p->m_);
            return p->pid_;
        };
        // Reaps table_[i] if it has ended, stores its end and takes it out
        // of the table; false while it runs (or the wait was interrupted).
        auto reap_at = [&](size_t i) {
            Process* p = table_[i];
            const pid_t pid = pid_of(p);
            int st = 0;
            struct rusage ru {};
            pid_t r = wait4(pid, &st, WNOHANG, &ru);
            if (r == 0 || (r < 0 && errno == EINTR)) return false;
            if (r < 0) {
                // Reaped by someone else (a waitpid of other code, or
                // SIGCHLD ignored): the status is lost, the end is not.
                dprintfx(D_ALWAYS, "Child %d was reaped elsewhere; its exit status is lost\n", pid);
                st = -1;
                ru = {};
            }
            {
                std::lock_guard<std::mutex> pg(p->m_);
                p->status_ = st;
                p->usage_ = ru;
                p->reaped_ = true;
            }
            posting_.push_back({p, std::this_thread::get_id(), false});
            reaped.push_back(p);
            table_.erase(table_.begin() + static_cast<long>(i));
            return true;
        };
        // The kernel names an ended child without reaping it, one at a
        // time: a program with many children asks once per ended child
        // instead of once per child. Only a child that is neither in the
        // table nor an orphan (some other code of the program waits for
        // it, and it must stay) makes every registered child be asked in
        // turn, as it would be without this.
        bool scan = false;
        while (!scan) {
            siginfo_t si{};
            if (::waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) != 0) {
                if (errno == EINTR) continue;
                break;  // no children at all
            }
            const pid_t ended = si.si_pid;
            if (ended == 0) break;  // none has ended
            size_t i = 0;
            while (i < table_.size() && pid_of(table_[i]) != ended) ++i;
            if (i < table_.size()) {
                // Named as ended and yet not reaped: each is asked.
                scan = !reap_at(i);
                continue;
            }
            auto o = std::find(orphans_.begin(), orphans_.end(), ended);
            int st;
            if (o == orphans_.end() || waitpid(ended, &st, WNOHANG) != ended)
                scan = true;
            else
                orphans_.erase(o);
        }
        for (size_t i = 0; scan && i < table_.size();)
            if (!reap_at(i)) ++i;
        for (auto it = orphans_.begin(); scan && it != orphans_.end();) {
            int st;
            pid_t r = waitpid(*it, &st, WNOHANG);
            if (r == *it || (r < 0 && errno == ECHILD))
                it = orphans_.erase(it);
            else
                ++it;
        }
    }
    int n = static_cast<int>(reaped.size());
    deliver_all(reaped);
    return n;
}

void ChildProcessMgr::deliver_all(const std::vector<Process*>& reaped) {
    for (Process* p : reaped) {
        post(p);
        unmark(p);
    }
}

int ChildProcessMgr::post(Process* p) {
    if (!p) return -1;
    pid_t pid;
    int st;
    {
        std::lock_guard<std::mutex> g(p->m_);
        if (!p->reaped_ || p->state_ == Process::kEnded) return -1;
        if (p->starting_) {
            // The start is still being checked: spawn delivers once it
            // knows whether the child executed.
            p->deferred_ = true;
            return 0;
        }
        pid = p->pid_;
        st = p->status_;
    }
    if (st >= 0 && dprintf_flag_is_set(D_PROC)) dprintfx(D_PROC, "Child %d ended, wait status %d\n", pid, st);
    p->deliver();
    return 0;
}
