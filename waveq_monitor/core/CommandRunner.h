// Runs the monitor's commands as child processes. The monitor's own
// actions go through /bin/sh -c, every word built from outside input
// quoted so that the shell passes it unchanged (shellLine), standard
// output and standard error on pipes of their own that the Motif layer
// reads from its event loop. A few helpers run a program from an argument
// vector directly (spawnCommand).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "MonitorCommands.h"
#include "MonitorMessages.h"

namespace xwq {

// One word for /bin/sh: quoted unless it is made only of characters the
// shell never reads specially, so that it reaches the command unchanged.
std::string shellWord(const std::string& word);
// The words, each quoted, separated by single blanks; `redirect` (a fixed
// text of the monitor's own, never outside input) follows after a blank.
std::string shellLine(const Argv& argv, const std::string& redirect = {});

struct ShellChild {
    pid_t pid = -1;
    int out = -1;  // read end of the command's standard output
    int err = -1;  // read end of its standard error
};
// Runs "/bin/sh" "-c" `command` with standard input from /dev/null,
// standard output and error on two pipes (standard output to `stdoutFd`
// instead when given) and every other descriptor from 3 to 255 closed.
// When it cannot be started, pid is -1 and `failures` holds why
// (7846-001 to 7846-005); a shell that cannot be executed writes 7846-006
// on the error pipe.
ShellChild spawnShell(const std::string& command, std::vector<Message>* failures, int stdoutFd = -1);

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
// Runs the command to its end and returns everything it printed (with
// SIGCHLD held meanwhile, so that no handler reaps it first).
std::string runAndCollect(const std::vector<std::string>& argv, int* waitStatus);
// The output's lines, each without its newline; a line longer than
// `width` comes as several (a detail window's width).
std::vector<std::string> splitLines(const std::string& text, size_t width);

}  // namespace xwq
