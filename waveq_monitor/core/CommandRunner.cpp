#include "CommandRunner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace xwq {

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
