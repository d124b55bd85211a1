#include "TaskLaunch.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "proc/Process.h"

void TaskLaunch::seal() {
    auto pointers = [](const std::vector<String>& from, std::vector<const char*>& to) {
        to.clear();
        for (const String& s : from) to.push_back(s.c_str());
        to.push_back(nullptr);
    };
    pointers(argv, argvp_);
    pointers(env, envp_);
    pointers(programs, programsp_);
    cgroupp_ = cgroupProcs.empty() ? nullptr : cgroupProcs.c_str();
    directoryp_ = directory.empty() ? nullptr : directory.c_str();
    for (int i = 0; i < 3; ++i) stdp_[i] = std[i].path.empty() ? "/dev/null" : std[i].path.c_str();
}

std::vector<String> TaskLaunch::candidates(const String& program, const std::vector<String>& env) {
    if (program.find('/') >= 0) return {program};
    String path;
    for (const String& e : env)
        if (e.startsWith("PATH=")) path = e.substr(5);
    std::vector<String> out;
    int start = 0;
    while (start <= path.length()) {
        int colon = path.find(':', start);
        String dir = path.substr(start, colon < 0 ? -1 : colon - start);
        if (dir.empty()) dir = ".";
        out.push_back(dir + "/" + program);
        if (colon < 0) break;
        start = colon + 1;
    }
    out.push_back(program);
    return out;
}

int TaskLaunch::lowerRaisedLimits(const struct rlimit* saved) {
    int failed = -1;
    for (int r = 0; r < 6; ++r) {
        struct rlimit cur;
        if (::getrlimit(r, &cur) != 0) continue;
        bool lower = false;
        if (cur.rlim_cur > saved[r].rlim_cur) cur.rlim_cur = saved[r].rlim_cur, lower = true;
        if (cur.rlim_max > saved[r].rlim_max) cur.rlim_max = saved[r].rlim_max, lower = true;
        if (lower && ::setrlimit(r, &cur) != 0 && failed < 0) failed = r;
    }
    return failed;
}

void TaskLaunch::fail(int step, int e, int index) {
    failed = step;
    failedErrno = e;
    failedIndex = index;
    ::_exit(255);
}

int TaskLaunch::child(void* plan) {
    auto* L = static_cast<TaskLaunch*>(plan);
    // No handler of the starter may run here (this is the starter's
    // memory): every signal back to its default before any is let through.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (L->ownGroup) ::setpgid(0, 0);
    // Into the run's cgroup while still root: the owner cannot leave it.
    if (L->cgroupp_) {
        const int fd = ::open(L->cgroupp_, O_WRONLY | O_CLOEXEC);
        // "0" is the writing process itself.
        const bool joined = fd >= 0 && ::write(fd, "0", 1) == 1;
        const int e = errno;
        if (fd >= 0) ::close(fd);
        if (!joined) L->fail(kCgroup, e, -1);
    }
    if (::syscall(SYS_geteuid) != 0 && ::syscall(SYS_setreuid, 0, 0) != 0) L->fail(kRoot, errno, -1);
    for (size_t i = 0; i < L->limits.size(); ++i)
        if (::setrlimit(L->limits[i].resource, &L->limits[i].value) != 0) L->fail(kLimit, errno, static_cast<int>(i));
    // The class's nice value; a failure only costs the step its priority.
    (void)!::nice(L->nice);
    ::umask(L->umask);
    struct rlimit saved[6];
    bool all = true;
    for (int r = 0; r < 6 && all; ++r) all = ::getrlimit(r, &saved[r]) == 0;

    // The owner's identity, in this process only.
    if (L->uid == static_cast<uid_t>(-1) || L->gid == static_cast<gid_t>(-1)) L->fail(kIdentity, EINVAL, -1);
    const size_t n = L->groups.size();
    const gid_t* list = n ? L->groups.data() : &L->gid;
    if (::syscall(SYS_setgroups, n ? n : 1, list) != 0 || ::syscall(SYS_setresgid, L->gid, L->gid, L->gid) != 0 ||
        ::syscall(SYS_setresuid, L->uid, L->uid, L->uid) != 0)
        L->fail(kIdentity, errno, -1);
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (::syscall(SYS_getresuid, &ru, &eu, &su) != 0 || ::syscall(SYS_getresgid, &rg, &eg, &sg) != 0)
        L->fail(kIdentity, errno, -1);
    if (ru != L->uid || eu != L->uid || su != L->uid || rg != L->gid || eg != L->gid || sg != L->gid)
        L->fail(kIdentity, EPERM, -1);
    gid_t now[256];
    const long k = ::syscall(SYS_getgroups, 256, now);
    for (long i = 0; i < k; ++i) {
        bool listed = now[i] == L->gid;
        for (size_t j = 0; j < n && !listed; ++j) listed = list[j] == now[i];
        if (!listed) L->fail(kIdentity, EPERM, -1);
    }
    // A non-root user must not be able to get root back.
    if (L->uid != 0 && (::syscall(SYS_setuid, 0) == 0 || ::syscall(SYS_setresuid, -1, 0, -1) == 0))
        L->fail(kIdentity, EPERM, -1);
    // Taking on the owner's identity must never raise a limit the step set.
    if (all) (void)lowerRaisedLimits(saved);

    if (L->directoryp_ && ::chdir(L->directoryp_) != 0) L->fail(kDirectory, errno, -1);
    // The standard files: a descriptor of the starter's moved above 2
    // first (placing one must not overwrite another), or a file opened as
    // the owner; nothing else stays open.
    int from[3] = {-1, -1, -1};
    for (int fd = 0; fd < 3; ++fd)
        if (L->std[fd].fd >= 0 && (from[fd] = ::fcntl(L->std[fd].fd, F_DUPFD, 3)) < 0) L->fail(kStdin + fd, errno, -1);
    for (int fd = 0; fd < 3; ++fd) {
        if (fd == 2 && L->errorToOutput) {
            if (::dup2(1, 2) < 0) L->fail(kStderr, errno, -1);
            break;
        }
        const int got = from[fd] >= 0 ? from[fd] : ::open(L->stdp_[fd], L->std[fd].flags | O_NOCTTY, 0600);
        if (got < 0) L->fail(kStdin + fd, errno, -1);
        if (::dup2(got, fd) < 0) L->fail(kStdin + fd, errno, -1);
    }
    Process::close_descriptors_from(3);

    // The super-user is refused.
    if (L->uid == 0) L->fail(kExec, EPERM, -1);
    char* const* argv = const_cast<char* const*>(L->argvp_.data());
    char* const* envp = const_cast<char* const*>(L->envp_.data());
    const size_t last = L->programsp_.size() - 2;
    const char* program = L->programsp_[last];
    for (size_t i = 0; i < last; ++i) {
        struct stat st;
        if (::access(L->programsp_[i], X_OK) == 0 && ::stat(L->programsp_[i], &st) == 0 && S_ISREG(st.st_mode)) {
            program = L->programsp_[i];
            break;
        }
    }
    ::execve(program, argv, envp);
    L->fail(kExec, errno, -1);
    return 255;
}

pid_t TaskLaunch::launch(void* plan) {
    auto* L = static_cast<TaskLaunch*>(plan);
    L->failed = kNone;
    L->failedErrno = 0;
    L->failedIndex = -1;
    if (L->argvp_.size() < 2 || L->programsp_.size() < 2 || L->envp_.empty()) {
        errno = EINVAL;
        return -1;
    }
    // The stack every child of this thread borrows, not one mapped and
    // unmapped for each (the privilege check and the task, at every step).
    char* top = Process::spawn_stack_top();
    if (!top) return -1;
    // Nothing is delivered to the child before it has put every handler
    // back to its default.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::clone(&TaskLaunch::child, top, CLONE_VM | CLONE_VFORK | SIGCHLD, L);
    const int e = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = e;
    return pid;
}
