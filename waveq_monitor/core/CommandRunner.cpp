#include "CommandRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace xwq {

std::string shellWord(const std::string& w) {
    if (!w.empty() && w.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-+.,/:@%") ==
                          std::string::npos)
        return w;
    std::string q = "'";
    for (char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string shellLine(const Argv& argv, const std::string& redirect) {
    std::string line;
    for (const std::string& w : argv) {
        if (!line.empty()) line += ' ';
        line += shellWord(w);
    }
    if (!redirect.empty()) line += " " + redirect;
    return line;
}

namespace {

Message notRun(const std::string& command) {
    return catalogued(33, 118, "7846-002 %s was not executed.\n", {command});
}

void closeAll(std::initializer_list<int> fds) {
    for (int fd : fds)
        if (fd >= 0) close(fd);
}

}  // namespace

ShellChild spawnShell(const std::string& command, std::vector<Message>* failures, int stdoutFd) {
    ShellChild c;
    auto fail = [&](Message m, bool withNotRun) {
        if (!failures) return;
        failures->push_back(std::move(m));
        if (withNotRun) failures->push_back(notRun(command));
    };
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        fail(catalogued(33, 117, "7846-001 Could not open input file (/dev/null) for pipe input.\n"), true);
        return c;
    }
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        fail(catalogued(33, 119, "7846-003 Could not create stdout pipe from %s, errno = %d\n",
                        {command, std::to_string(errno)}),
             true);
        closeAll({in});
        return c;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        fail(catalogued(33, 120, "7846-004 Could not create stderr pipe from %s, errno = %d\n",
                        {command, std::to_string(errno)}),
             true);
        closeAll({in, out[0], out[1]});
        return c;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        fail(catalogued(33, 121, "7846-005 Could not fork process for %s, errno = %d\n",
                        {command, std::to_string(errno)}),
             false);
        closeAll({in, out[0], out[1], err[0], err[1]});
        return c;
    }
    if (pid == 0) {
        dup2(in, 0);
        dup2(stdoutFd >= 0 ? stdoutFd : out[1], 1);
        dup2(err[1], 2);
        for (int fd = 3; fd <= 255; ++fd) close(fd);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        // The monitor is single-threaded, so formatting here is safe.
        char buf[512];
        const int n =
            snprintf(buf, sizeof buf, "7846-006 Could not execute command %.400s. errno=%d\n", command.c_str(), errno);
        if (n > 0) (void)!write(2, buf, static_cast<size_t>(std::min(n, static_cast<int>(sizeof buf) - 1)));
        _exit(127);
    }
    closeAll({in, out[1], err[1]});
    c.pid = pid;
    c.out = out[0];
    c.err = err[0];
    return c;
}

Child spawnCommand(const std::vector<std::string>& argv, std::string* error, int stdoutFd) {
    Child c;
    if (argv.empty()) {
        if (error) *error = "empty command";
        return c;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        if (error) *error = std::string("pipe: ") + strerror(errno);
        return c;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        if (error) *error = std::string("fork: ") + strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return c;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        const int in = open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, 0);
        dup2(stdoutFd >= 0 ? stdoutFd : fds[1], 1);
        dup2(fds[1], 2);
        execvp(args[0], args.data());
        const char* why = strerror(errno);
        (void)!write(2, args[0], strlen(args[0]));
        (void)!write(2, ": ", 2);
        (void)!write(2, why, strlen(why));
        (void)!write(2, "\n", 1);
        _exit(127);
    }
    close(fds[1]);
    c.pid = pid;
    c.out = fds[0];
    return c;
}

int reapChild(pid_t pid) {
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, 0);
        if (r == pid) return status;
        if (r < 0 && errno == EINTR) continue;
        return -1;
    }
}

bool reapIfEnded(pid_t pid) {
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == 0) return false;
        if (r < 0 && errno == EINTR) continue;
        return true;
    }
}

std::string runAndCollect(const std::vector<std::string>& argv, int* waitStatus) {
    // The program's child handler must not reap this child first: its
    // status is the answer.
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &old);
    struct Restore {
        sigset_t mask;
        ~Restore() { sigprocmask(SIG_SETMASK, &mask, nullptr); }
    } restore{old};
    std::string error;
    Child c = spawnCommand(argv, &error);
    if (c.pid < 0) {
        if (waitStatus) *waitStatus = -1;
        return error + "\n";
    }
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(c.out, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    close(c.out);
    const int st = reapChild(c.pid);
    if (waitStatus) *waitStatus = st;
    return out;
}

std::vector<std::string> splitLines(const std::string& text, size_t width) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        const bool last = end == std::string::npos;
        std::string line = text.substr(pos, last ? std::string::npos : end - pos);
        if (width == 0 || line.size() <= width) {
            lines.push_back(line);
        } else {
            for (size_t i = 0; i < line.size(); i += width) lines.push_back(line.substr(i, width));
        }
        if (last) break;
        pos = end + 1;
    }
    return lines;
}

}  // namespace xwq
