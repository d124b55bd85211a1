// Runs the monitor's commands as child processes from an argument vector
// (execvp; no shell), their standard output and error on one pipe the
// caller reads: the Motif layer watches the pipe from its event loop, the
// detail windows collect the whole output.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace xwq {

struct Child {
    pid_t pid = -1;
    int out = -1;  // read end of the child's standard output and error
};

// Starts the command; standard input is /dev/null. A program that cannot
// be run writes why on the pipe and exits with 127. pid -1 when no child
// could be made (`error` says why). With `stdoutFd`, the command's
// standard output goes there and only its errors come on the pipe.
Child spawnCommand(const std::vector<std::string>& argv, std::string* error, int stdoutFd = -1);
// Waits for the child and returns its wait status (-1 when it was gone).
int reapChild(pid_t pid);
// Reaps the child when it has ended: true then (or when it was gone),
// false while it runs. Never blocks: a command that closed its output can
// still run, and the event loop must not wait for it.
bool reapIfEnded(pid_t pid);
// Runs the command to its end and returns everything it printed.
std::string runAndCollect(const std::vector<std::string>& argv, int* waitStatus);
// The output's lines, each without its newline; a line longer than
// `width` comes as several (a detail window's width).
std::vector<std::string> splitLines(const std::string& text, size_t width);

}  // namespace xwq
