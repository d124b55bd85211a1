// Child processes of integration tests and the waits on them: a program
// started with an argv (never a shell) and an explicit environment, its
// standard output and error in files, waited for by events (a line in a
// file, a port that accepts, an exit) with deadlines, and stopped with
// SIGTERM, then SIGKILL.
//
// Each child leads a process group of its own, so that whatever it starts
// is stopped with it, and dies with the test process (PR_SET_PDEATHSIG):
// a test that crashes leaves no daemon behind. Start children from the
// thread that runs the test; the death signal follows the starting thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace wqtest {

using Ms = std::chrono::milliseconds;

// A deadline of `ms`, multiplied by WQ_TEST_TIMEOUT_SCALE when that is set
// (slow builds: sanitizers, valgrind).
Ms scaled(Ms ms);

struct ExitStatus {
    bool exited = false;  // ended by exit: `code` holds its status
    int code = -1;
    int signal = 0;  // ended by this signal
    bool ok() const { return exited && code == 0; }
    bool exitedWith(int c) const { return exited && code == c; }
    bool killedBy(int s) const { return !exited && signal == s; }
    // "exit 0", "signal 15 (Terminated)"
    std::string text() const;
    static ExitStatus fromWait(int status);
};

struct SpawnOptions {
    std::vector<std::string> argv;  // argv[0] is the program (a path, or a name found in PATH)
    std::vector<std::string> env;   // the whole environment, "NAME=value" each
    std::string stdinPath;          // empty: /dev/null
    std::string stdoutPath;         // empty: /dev/null
    std::string stderrPath;         // empty: /dev/null
    std::string cwd;                // empty: the test's own
    std::string label;              // for messages and reports
};

class Process {
public:
    // Starts the program; null with the reason in `why` when it cannot be
    // started (the exec's own error included).
    static std::unique_ptr<Process> spawn(const SpawnOptions& options, std::string* why);
    // Stops what is still running (SIGKILL without a grace period).
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& label() const { return options_.label; }
    const SpawnOptions& options() const { return options_; }
    const std::string& stdoutPath() const { return options_.stdoutPath; }
    const std::string& stderrPath() const { return options_.stderrPath; }
    // What the process wrote so far.
    std::string output() const;
    std::string errors() const;

    // True until it has ended (it is reaped on the first look after that).
    bool running();
    // Its end, once seen.
    std::optional<ExitStatus> status() const { return status_; }
    // Waits until it ends; none when it still runs after `timeout`.
    std::optional<ExitStatus> wait(Ms timeout);
    // kill(2) on the process; false when it has ended already.
    bool signal(int sig);
    // SIGTERM, then SIGKILL to its group when it has not ended within
    // `grace` (scaled). Returns its end; `forced` tells whether SIGKILL was
    // needed.
    ExitStatus stop(Ms grace = Ms(10000), bool* forced = nullptr);
    // SIGKILL to the process and its group at once; returns its end.
    ExitStatus kill();

private:
    explicit Process(SpawnOptions o) : options_(std::move(o)) {}
    // Looks without waiting; reaps when it has ended.
    bool poll_exit();

    SpawnOptions options_;
    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
};

// Runs a program to its end, with a deadline: SIGKILL at the deadline.
struct RunResult {
    ExitStatus status;
    bool timedOut = false;
    bool started = false;
    std::string error;  // why it did not start
    std::string out;    // standard output
    std::string err;    // standard error
    // For assertion messages: the status and both outputs.
    std::string describe() const;
};
RunResult run_program(const SpawnOptions& options, Ms timeout);

// Follows a file (a log, a process's output) line by line from an offset,
// so that successive waits find successive events.
class LogWatch {
public:
    // From the beginning of the file, or from its present end.
    explicit LogWatch(std::string path, bool fromEnd = false);

    // Waits for a whole line that contains `text` (or matches the POSIX
    // extended regular expression `pattern`) past the
    // watch's position, and moves the position past it. While it waits it
    // fails early when `watch` (if given) has ended. The result carries the
    // line (or what went wrong).
    ::testing::AssertionResult waitFor(const std::string& text, Ms timeout = Ms(20000), Process* watch = nullptr,
                                       std::string* line = nullptr);
    ::testing::AssertionResult waitForMatch(const std::string& pattern, Ms timeout = Ms(20000),
                                            Process* watch = nullptr, std::string* line = nullptr);
    // Waits until every text of `texts` has been in a line past the
    // position, in whatever order the lines come (one line may hold
    // several), and moves the position past the line that completed the
    // set. For events that different threads or daemons log, whose order
    // nothing promises. A failure names the texts not seen.
    ::testing::AssertionResult waitForAll(const std::vector<std::string>& texts, Ms timeout = Ms(20000),
                                          Process* watch = nullptr);
    // Every complete line from the position to the present end (moves past).
    std::vector<std::string> drain();
    const std::string& path() const { return path_; }
    long long offset() const { return offset_; }

private:
    template <class Match>
    ::testing::AssertionResult wait_line(Match&& match, const std::string& what, Ms timeout, Process* watch,
                                         std::string* line);
    // Reads complete lines past the offset; keeps a partial last line back.
    std::vector<std::string> read_lines();

    std::string path_;
    long long offset_ = 0;
    std::vector<long long> pending_ends_;  // end offset of each line read_lines returned
};

// True when a TCP connection to address:port is accepted now (the listener
// sees a connection that closes at once).
bool port_accepts(const std::string& address, int port);
// Waits until a socket listens on address:port (TCP), or is bound there
// (`datagram`: UDP), as the kernel's socket table shows it: no connection
// is made, so the daemon under test logs nothing for the look. A bounded
// poll; fails early when `watch` ends.
::testing::AssertionResult wait_for_port(const std::string& address, int port, Ms timeout = Ms(20000),
                                         Process* watch = nullptr, bool datagram = false);

// Waits until `condition` holds: a bounded poll with a short backoff. Fails
// after `timeout` (scaled) naming `what`, or early when `watch` has ended.
::testing::AssertionResult wait_until(const std::function<bool()>& condition, Ms timeout = Ms(20000),
                                      const std::string& what = "", Process* watch = nullptr);

// ---- what children leave behind ------------------------------------------------
// The test process is a child subreaper (PR_SET_CHILD_SUBREAPER, set once,
// at the first spawn): a process that a child started and left behind (a
// daemon's detached helper, a job) is handed to the test process when its
// parent ends, not to init, so the test can still find and end it.
// True when the setting is on.
bool become_subreaper();
// The children of the test process that no live Process owns: what ended
// children left behind.
std::vector<pid_t> orphans();
// SIGKILL to every orphan, round after round (an orphan's own children come
// next), each reaped; the pids ended. Bounded by `timeout`.
std::vector<pid_t> kill_orphans(Ms timeout = Ms(10000));

// The whole content of a file ("" when it cannot be read), at most `max` bytes.
std::string read_file(const std::string& path, size_t max = 64u << 20);
// The last `lines` lines of a file.
std::string tail_file(const std::string& path, int lines);
// The environment of this process without the variables whose names start
// with `dropPrefix` (the harness drops WAVEQ_ so that a developer's own
// settings never reach a test).
std::vector<std::string> inherited_environment(const std::string& dropPrefix);

}  // namespace wqtest
