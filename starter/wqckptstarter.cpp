// wqckptstarter: the checkpoint program the starter runs, as the step's
// owner in a process group of its own:
//   wqckptstarter <checkpoint file> <error file> <old file> continue|terminate <id>
// This platform has no kernel checkpoint: the checkpoint file records the
// task (its process id, command line, working directory and the time), so
// that the system's bookkeeping, cleanup and restart have a real file to
// work on. With "terminate" the task's process group is then sent SIGTERM.
//
// The file is written beside its final name and renamed onto it, so a
// checkpoint that fails leaves the last one whole. No component of its
// path is followed through a symbolic link that belongs to another user,
// and nothing is created through a link at all.
//
// Standard output gets the result the starter reads: four native ints
// (return code, primary error, secondary error high and low words), then
// free text. A SIGINT (the soft checkpoint time limit, or an abort) stops
// the checkpoint with primary error 4. Exit status 0 whenever the result
// was written.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include "base/VersionLine.h"

namespace {

volatile sig_atomic_t g_interrupted = 0;

void onInterrupt(int) {
    g_interrupted = 1;
}

[[noreturn]] void finish(int rc, int primary, int secondary, const std::string& text) {
    int header[4] = {rc, primary, 0, secondary};
    std::string out(reinterpret_cast<const char*>(header), sizeof header);
    out += text;
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
        ssize_t n = ::write(1, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ::_exit(2);
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::_exit(0);
}

[[noreturn]] void fail(int primary, int err, const std::string& text) {
    finish(-1, primary, err, "wqckptstarter: " + text + (err ? std::string(": ") + std::strerror(err) : "") + "\n");
}

void checkInterrupt(int dirfd, const std::string& tmp) {
    if (!g_interrupted) return;
    if (dirfd >= 0 && !tmp.empty()) ::unlinkat(dirfd, tmp.c_str(), 0);
    finish(-1, 4, 0, "wqckptstarter: the checkpoint was interrupted.\n");
}

// Opens the directory `dir` (absolute) one component at a time; a symbolic
// link is followed only when it belongs to this user or to root. -1 with
// the reason in `why`.
int openDirectory(const std::string& dir, std::string& why) {
    if (dir.empty() || dir[0] != '/') {
        why = "the checkpoint directory " + dir + " is not an absolute path";
        return -1;
    }
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t i = 1;
    while (fd >= 0 && i < dir.size()) {
        size_t j = dir.find('/', i);
        if (j == std::string::npos) j = dir.size();
        std::string comp = dir.substr(i, j - i);
        i = j + 1;
        if (comp.empty() || comp == ".") continue;
        if (comp == "..") {
            why = "the checkpoint directory " + dir + " holds a \"..\" component";
            ::close(fd);
            return -1;
        }
        struct stat st;
        if (::fstatat(fd, comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            why = "cannot look at " + comp + " of " + dir + ": " + std::strerror(errno);
            ::close(fd);
            return -1;
        }
        int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        if (S_ISLNK(st.st_mode)) {
            if (st.st_uid != ::getuid() && st.st_uid != 0) {
                why = "the link " + comp + " in " + dir + " belongs to another user";
                ::close(fd);
                return -1;
            }
        } else {
            flags |= O_NOFOLLOW;
        }
        int next = ::openat(fd, comp.c_str(), flags);
        int e = errno;
        ::close(fd);
        if (next < 0) why = "cannot open " + comp + " of " + dir + ": " + std::strerror(e);
        fd = next;
    }
    return fd;
}

std::string readSmall(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    std::string s = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    for (char& c : s)
        if (c == '\0' || c == '\n') c = ' ';
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "-v") == 0) {
        wq::print_version_line(argv[0]);
        return 0;
    }
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    if (argc != 6) fail(1, 0, "usage: wqckptstarter ckpt_file error_file old_file continue|terminate id");
    const std::string ckpt = argv[1];
    const std::string flag = argv[4];
    char* end = nullptr;
    errno = 0;
    long id = std::strtol(argv[5], &end, 10);
    if (errno != 0 || !end || *end != '\0' || id <= 1 || id > 0x7fffffff)
        fail(1, 0, "bad task id " + std::string(argv[5]));
    if (flag != "continue" && flag != "terminate") fail(1, 0, "bad flag " + flag);
    const pid_t task = static_cast<pid_t>(id);
    if (::kill(task, 0) != 0) fail(2, errno, "task " + std::to_string(task) + " cannot be reached");
    if (ckpt.find('\n') != std::string::npos) fail(1, 0, "the checkpoint file name holds a newline");
    const size_t slash = ckpt.rfind('/');
    if (slash == std::string::npos) fail(1, 0, "the checkpoint file " + ckpt + " is not an absolute path");
    const std::string dir = slash == 0 ? std::string("/") : ckpt.substr(0, slash);
    const std::string base = ckpt.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") fail(1, 0, "bad checkpoint file name " + ckpt);
    std::string why;
    int dirfd = openDirectory(dir, why);
    if (dirfd < 0) fail(3, 0, why);
    checkInterrupt(dirfd, std::string());

    const std::string tmp = "." + base + "." + std::to_string(::getpid()) + ".tmp";
    int fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail(3, errno, "cannot create the checkpoint file in " + dir);
    const std::string proc = "/proc/" + std::to_string(task);
    char cwd[4096];
    ssize_t n = ::readlink((proc + "/cwd").c_str(), cwd, sizeof cwd - 1);
    std::string body = "WAVEQ CHECKPOINT 1\n";
    body += "task " + std::to_string(task) + "\n";
    body += "time " + std::to_string(static_cast<long long>(::time(nullptr))) + "\n";
    body += "cmdline " + readSmall(proc + "/cmdline") + "\n";
    body += "cwd " + (n > 0 ? std::string(cwd, static_cast<size_t>(n)) : std::string()) + "\n";
    const char* p = body.data();
    size_t left = body.size();
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0 && errno == EINTR) {
            checkInterrupt(dirfd, tmp);
            continue;
        }
        if (w <= 0) {
            int e = errno;
            ::close(fd);
            ::unlinkat(dirfd, tmp.c_str(), 0);
            fail(3, e, "cannot write the checkpoint file " + ckpt);
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int e = errno;
        ::unlinkat(dirfd, tmp.c_str(), 0);
        fail(3, e, "cannot write the checkpoint file " + ckpt);
    }
    checkInterrupt(dirfd, tmp);
    // A rename replaces whatever the final name held, a link included,
    // and never writes through it.
    if (::renameat(dirfd, tmp.c_str(), dirfd, base.c_str()) != 0) {
        int e = errno;
        ::unlinkat(dirfd, tmp.c_str(), 0);
        fail(3, e, "cannot put the checkpoint file in place as " + ckpt);
    }
    ::close(dirfd);
    if (flag == "terminate") ::kill(-task, SIGTERM);
    finish(0, 0, 0, "Checkpoint of task " + std::to_string(task) + " written to " + ckpt + ".\n");
}
