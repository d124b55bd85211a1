// Child processes and event waits of the integration tests.
#include "Process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

// Starts programs as child processes in process groups of their own, waits for their end, and
// watches for their effects: lines in log files, ports in the kernel's tables, conditions a test
// supplies. A started Process is entered in a shared, mutex-guarded set of live pids until it is
// reaped, and the orphan sweep kills those children of this process that are not in that set. The
// waits poll with growing pauses against a steady-clock deadline, and most can also watch a
// process, so that a daemon's early death fails the test at once instead of after the whole
// timeout. A LogWatch keeps a file offset between calls, so successive waits consume the log in
// order.
extern char** environ;

namespace wqtest {

namespace {

using Clock = std::chrono::steady_clock;

// The pause between two looks of a bounded poll: short at first, so that
// quick events are seen quickly, longer later.
class Backoff {
public:
    // Sleeps 1, 2, 4, 8, 16 and then 32 ms; from there the pause stays at 32, since doubling stops
    // once the value has reached 20.
    void pause() {
        std::this_thread::sleep_for(Ms(ms_));
        if (ms_ < 20) ms_ *= 2;
    }

private:
    int ms_ = 1;
};

// Searches the PATH of the child's environment, not of this process; if the list holds several
// PATH entries the last one counts. A name with a slash is taken as it stands.
std::string find_in_path(const std::string& name, const std::vector<std::string>& env) {
    if (name.find('/') != std::string::npos) return name;
    std::string path;
    for (const std::string& e : env)
        if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
    if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        // An empty PATH element, which a shell would read as the current directory, is passed
        // over.
        if (dir.empty()) continue;
        std::string full = dir + "/" + name;
        if (::access(full.c_str(), X_OK) == 0) return full;
    }
    // Nothing was found, but this is not yet an error: execve does no search of its own, so its
    // errno comes back to spawn through the report pipe.
    return name;
}

// An empty path means /dev/null, so a child always gets three open descriptors. Close-on-exec
// keeps these descriptors out of other children; the dup2 copies on 0, 1 and 2 do not carry the
// flag. The mode matters only with O_CREAT.
int open_for(const std::string& path, int flags) {
    return ::open(path.empty() ? "/dev/null" : path.c_str(), flags | O_CLOEXEC, 0644);
}

// mkstemp creates the file as well as naming it, so the name is taken from then on and the caller
// has to unlink it.
bool temp_file(std::string& path) {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/wqrun.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = ::mkstemp(buf.data());
    if (fd < 0) return false;
    ::close(fd);
    path = buf.data();
    return true;
}

// The children this process started as Process objects and has not
// reaped: the ones the orphan sweep leaves to their owners.
std::mutex g_liveMutex;
// Filled by spawn in the parent and emptied where a child is reaped; read and written only under
// g_liveMutex.
std::set<pid_t> g_live;

void live(pid_t pid, bool add) {
    std::lock_guard<std::mutex> g(g_liveMutex);
    if (add)
        g_live.insert(pid);
    else
        g_live.erase(pid);
}

bool is_live(pid_t pid) {
    std::lock_guard<std::mutex> g(g_liveMutex);
    return g_live.count(pid) != 0;
}

// The parent of `pid` from /proc (-1 when it is gone).
pid_t parent_of(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) return -1;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    size_t close = stat.rfind(')');
    // The last closing parenthesis ends the name: in "42 (a) b) S 7" the rest after it is " S 7",
    // which gives state S and parent 7. Searching for the first one would read "b)" as the state.
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = -1;
    rest >> state >> ppid;
    return static_cast<pid_t>(ppid);
}

// Scans all of /proc, since a process has no direct list of its children here. A process that ends
// during the scan makes parent_of return -1 and so drops out. Zombies are still listed, which lets
// the sweep reap them.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Only wholly numeric names are processes: "self" converts to 0, and a name with digits
        // followed by letters leaves *end set.
        if (pid <= 0 || *end) continue;
        if (parent_of(static_cast<pid_t>(pid)) == parent) out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return out;
}

}  // namespace

// As subreaper this process becomes the parent of descendants whose own parent has died, instead
// of init; without that, orphans() could not find them by parent pid. The static makes the prctl
// call once, and later calls return the remembered result.
bool become_subreaper() {
    static const bool on = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
    return on;
}

// A child that was not started through Process::spawn counts as an orphan too, because only spawn
// registers pids.
std::vector<pid_t> orphans() {
    std::vector<pid_t> out;
    for (pid_t c : children_of(::getpid()))
        if (!is_live(c)) out.push_back(c);
    return out;
}

// Kills and reaps until no orphan is left or the timeout, which is not scaled here, has passed.
// Returns the pids it signalled, sorted.
std::vector<pid_t> kill_orphans(Ms timeout) {
    std::vector<pid_t> killed;
    auto deadline = Clock::now() + timeout;
    Backoff b;
    // Killing an orphan hands its own children to this process: round
    // after round until none is left.
    for (;;) {
        std::vector<pid_t> now = orphans();
        if (now.empty() || Clock::now() >= deadline) break;
        for (pid_t p : now) {
            ::kill(p, SIGKILL);
            killed.push_back(p);
        }
        // Killed children must be reaped, or they would stay in /proc as zombies and turn up in
        // every further round. waitpid returns 0 while the child has not ended yet; a pid or an
        // error ends the loop.
        for (pid_t p : now) {
            int status = 0;
            while (::waitpid(p, &status, WNOHANG) == 0 && Clock::now() < deadline) b.pause();
        }
    }
    std::sort(killed.begin(), killed.end());
    // A pid not reaped before the next look is killed and recorded again, hence the removal of
    // duplicates.
    killed.erase(std::unique(killed.begin(), killed.end()), killed.end());
    return killed;
}

// Multiplies a timeout by WQ_TEST_TIMEOUT_SCALE, so that slow hosts can wait longer: with 2.5,
// 1000 ms become 2500. Text that is not wholly a number, a factor of zero or less, NaN (caught by
// the negated comparison) or one above 1000 leaves the timeout unchanged.
Ms scaled(Ms ms) {
    const char* s = std::getenv("WQ_TEST_TIMEOUT_SCALE");
    if (!s || !*s) return ms;
    char* end = nullptr;
    double f = std::strtod(s, &end);
    if (*end || !(f > 0) || f > 1000) return ms;
    return Ms(static_cast<long long>(static_cast<double>(ms.count()) * f));
}

std::string ExitStatus::text() const {
    if (exited) return "exit " + std::to_string(code);
    if (signal) return "signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
    return "still running";
}

ExitStatus ExitStatus::fromWait(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) {
        s.exited = true;
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.signal = WTERMSIG(status);
    }
    return s;
}

// Returns a Process only once the program has really been executed; any failure before that, even
// one in the child, gives null and a reason in *why, prefixed with the label if there is one.
std::unique_ptr<Process> Process::spawn(const SpawnOptions& options, std::string* why) {
    auto failed = [&](const std::string& w) -> std::unique_ptr<Process> {
        if (why) *why = (options.label.empty() ? std::string() : options.label + ": ") + w;
        return nullptr;
    };
    if (options.argv.empty()) return failed("no program to start");
    // Whatever a child leaves behind comes back to this process, where the
    // cluster's end finds it (kill_orphans).
    become_subreaper();
    std::unique_ptr<Process> p(new Process(options));
    std::string program = find_in_path(options.argv[0], options.env);

    // Everything the child needs is made before the fork: after it, only
    // calls that are safe in a child of a threaded process.
    std::vector<char*> argv, envp;
    // The pointers refer to the strings in the Process's own copy of the options, which must stay
    // alive and unchanged until execve has run in the child.
    for (const std::string& a : p->options_.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : p->options_.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

    int in = open_for(options.stdinPath, O_RDONLY);
    if (in < 0) return failed("cannot open " + options.stdinPath + ": " + std::strerror(errno));
    // Append mode makes each write go to the file's end, so stdout and stderr may name the same
    // file without overwriting each other, and a program started again adds to its earlier output.
    int out = open_for(options.stdoutPath, O_WRONLY | O_CREAT | O_APPEND);
    int err = open_for(options.stderrPath, O_WRONLY | O_CREAT | O_APPEND);
    int report[2] = {-1, -1};
    // The pipe carries an errno from the child if it cannot get as far as the new program. Its
    // close-on-exec flag is the success signal: a working execve closes the write end and the
    // parent reads end of file.
    if (out < 0 || err < 0 || ::pipe2(report, O_CLOEXEC) < 0) {
        int e = errno;
        for (int fd : {in, out, err, report[0], report[1]})
            if (fd >= 0) ::close(fd);
        return failed(std::string("cannot prepare the child's files: ") + std::strerror(e));
    }
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        for (int fd : {in, out, err, report[0], report[1]}) ::close(fd);
        return failed(std::string("fork: ") + std::strerror(e));
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died between fork and prctl, the death signal would never come. The
        // changed parent pid shows that case, and the child ends itself.
        if (::getppid() != parent) ::_exit(127);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        // Ignored signals stay ignored across execve and the signal mask is inherited, so both are
        // reset; otherwise a program could start deaf to the SIGTERM that stop() sends.
        for (int s = 1; s < NSIG; ++s)
            if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
            int e = errno;
            (void)!::write(report[1], &e, sizeof e);
            ::_exit(127);
        }
        if (cwd && ::chdir(cwd) < 0) {
            int e = errno;
            (void)!::write(report[1], &e, sizeof e);
            ::_exit(127);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    // Both sides set the group, so that it is in place whichever runs first.
    ::setpgid(pid, pid);
    p->pid_ = pid;
    live(pid, true);
    // The parent's copy of the write end must be closed before the read below, or that read would
    // never reach end of file after a successful execve.
    for (int fd : {in, out, err, report[1]}) ::close(fd);
    int childErr = 0;
    ssize_t n;
    do n = ::read(report[0], &childErr, sizeof childErr);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    // A full int means the child failed before or in execve and is about to exit. It is reaped
    // here, and pid_ is cleared so that the destructor does not signal a pid that may by then
    // belong to another process.
    if (n == static_cast<ssize_t>(sizeof childErr)) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        live(pid, false);
        p->status_ = ExitStatus::fromWait(status);
        p->pid_ = -1;
        return failed("cannot run " + program + ": " + std::strerror(childErr));
    }
    return p;
}

// A process that is still running does not outlive its object: its whole group is killed and the
// leader reaped. The second kill reaches the leader even if it has left that group.
Process::~Process() {
    if (pid_ <= 0 || status_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Taken out of the set only after the reap; earlier, an orphan sweep in another thread could
    // take the child for its own and reap it first.
    live(pid_, false);
}

// The one place where a normal end is noticed, and it has effects: once the leader has ended, the
// rest of its group is killed, the leader reaped and the status stored. Later calls return from
// the stored status without touching the pid.
bool Process::poll_exit() {
    if (status_) return true;
    if (pid_ <= 0) return true;
    // Must start zeroed: with WNOHANG, waitid also returns 0 for a child still running, and only
    // si_pid staying 0 tells the two cases apart.
    siginfo_t info{};
    // Looks without reaping first: while the ended leader is not reaped its
    // group id cannot be taken by another process, so what is left of the
    // group can be killed safely.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0 || info.si_pid != pid_)
        return false;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    live(pid_, false);
    status_ = ExitStatus::fromWait(status);
    return true;
}

bool Process::running() {
    return !poll_exit();
}

// Takes the timeout as given; callers that want it scaled do so themselves. An end is looked for
// before the deadline, so a zero timeout still gives one look.
std::optional<ExitStatus> Process::wait(Ms timeout) {
    auto deadline = Clock::now() + timeout;
    Backoff b;
    while (!poll_exit()) {
        if (Clock::now() >= deadline) return std::nullopt;
        b.pause();
    }
    return status_;
}

// Signals the leader alone, not its group. Polling first keeps the signal from going to a pid that
// has already been reaped.
bool Process::signal(int sig) {
    if (poll_exit()) return false;
    return ::kill(pid_, sig) == 0;
}

// SIGTERM goes to the leader only, which may end its own children in order; what remains of the
// group is killed when poll_exit sees the leader end. *forced becomes true only if the grace time
// ran out and SIGKILL was needed.
ExitStatus Process::stop(Ms grace, bool* forced) {
    if (forced) *forced = false;
    if (poll_exit()) return *status_;
    ::kill(pid_, SIGTERM);
    if (auto s = wait(scaled(grace))) return *s;
    if (forced) *forced = true;
    return kill();
}

ExitStatus Process::kill() {
    if (poll_exit()) return *status_;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    // Even after SIGKILL a process can be held up in the kernel, so this wait is bounded too. If
    // it runs out, pid_ stays set and a later call can still reap the child.
    if (auto s = wait(Ms(60000))) return *s;
    return ExitStatus{};
}

std::string Process::output() const {
    return read_file(options_.stdoutPath);
}

std::string Process::errors() const {
    return read_file(options_.stderrPath);
}

std::string RunResult::describe() const {
    std::string t;
    if (!started) return "did not start: " + error;
    t = timedOut ? "timed out (killed)" : status.text();
    t += "\n--- stdout ---\n" + out + "--- stderr ---\n" + err;
    return t;
}

// Runs a program to its end and collects its output. Streams without a path go to temporary files
// rather than pipes, so a child with much output cannot block on a full pipe while this process
// only waits.
RunResult run_program(const SpawnOptions& options, Ms timeout) {
    RunResult r;
    SpawnOptions o = options;
    std::vector<std::string> temps;
    // The pointers lead into the copy o, so a name made here is also the path that spawn opens and
    // that is read back below; only files made here are unlinked.
    for (std::string* p : {&o.stdoutPath, &o.stderrPath}) {
        if (!p->empty()) continue;
        if (!temp_file(*p)) {
            r.error = std::string("cannot make a temporary file: ") + std::strerror(errno);
            return r;
        }
        temps.push_back(*p);
    }
    std::unique_ptr<Process> p = Process::spawn(o, &r.error);
    if (p) {
        r.started = true;
        if (auto s = p->wait(scaled(timeout))) {
            r.status = *s;
        } else {
            r.timedOut = true;
            r.status = p->kill();
        }
        r.out = read_file(o.stdoutPath);
        r.err = read_file(o.stderrPath);
    }
    for (const std::string& t : temps) ::unlink(t.c_str());
    return r;
}

::testing::AssertionResult wait_until(const std::function<bool()>& condition, Ms timeout, const std::string& what,
                                      Process* watch) {
    // The deadline is checked after the condition, so the condition is tested at least once,
    // however short the timeout.
    auto deadline = Clock::now() + scaled(timeout);
    Backoff b;
    for (;;) {
        if (condition()) return ::testing::AssertionSuccess();
        if (watch && !watch->running())
            return ::testing::AssertionFailure()
                   << (what.empty() ? "the condition" : what) << " did not come true before " << watch->label()
                   << " ended (" << watch->status()->text() << ")";
        if (Clock::now() >= deadline)
            return ::testing::AssertionFailure() << (what.empty() ? "the condition" : what)
                                                 << " did not come true within " << scaled(timeout).count() << " ms";
        b.pause();
    }
}

// ---- following files ------------------------------------------------------

LogWatch::LogWatch(std::string path, bool fromEnd) : path_(std::move(path)) {
    // Skips what the file already holds, so that only lines written from now on count. If the file
    // does not exist yet there is nothing to skip, and the offset is left alone.
    if (fromEnd) {
        struct stat st {};
        if (::stat(path_.c_str(), &st) == 0) offset_ = st.st_size;
    }
}

// Returns the complete lines after offset_ without consuming them. pending_ends_[i] is the offset
// just behind line i, and the caller moves offset_ to the one it has dealt with. From offset 100,
// the lines "ab" and "c" give the ends 103 and 105. A file that cannot be opened gives no lines,
// so a log may be awaited before it exists.
std::vector<std::string> LogWatch::read_lines() {
    std::vector<std::string> lines;
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return lines;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size < offset_) offset_ = 0;  // truncated or replaced
    std::string data;
    char buf[65536];
    long long pos = offset_;
    for (;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, pos);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        pos += n;
        // Bounds the memory of one look to little more than 16 MiB; what lies behind it is read on
        // a later look, once the offset has moved on.
        if (data.size() > (16u << 20)) break;
    }
    ::close(fd);
    size_t start = 0;
    for (size_t nl; (nl = data.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(data.substr(start, nl - start));
    // The offset moves past complete lines only; a line still being
    // written is read again, whole, on the next look.
    pending_ends_.clear();
    long long at = offset_;
    for (const std::string& l : lines) {
        at += static_cast<long long>(l.size()) + 1;
        pending_ends_.push_back(at);
    }
    return lines;
}

template <class Match>
::testing::AssertionResult LogWatch::wait_line(Match&& match, const std::string& what, Ms timeout, Process* watch,
                                               std::string* line) {
    auto deadline = Clock::now() + scaled(timeout);
    Backoff b;
    for (;;) {
        // Whether the watched process has ended is looked at before the
        // file is read, so that its last lines count.
        bool ended = watch && !watch->running();
        std::vector<std::string> lines = read_lines();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (!match(lines[i])) continue;
            // Only the lines up to and including the match are consumed. Later ones stay for the
            // next wait, so waits must be written in the order in which the lines appear.
            offset_ = pending_ends_[i];
            if (line) *line = lines[i];
            return ::testing::AssertionSuccess() << lines[i];
        }
        // None of these lines matched, so they are passed over for good and each is tested only
        // once per wait.
        if (!lines.empty()) offset_ = pending_ends_.back();
        if (ended)
            return ::testing::AssertionFailure()
                   << watch->label() << " ended (" << watch->status()->text() << ") before a line with " << what
                   << " appeared in " << path_ << "; its last lines:\n"
                   << tail_file(path_, 20);
        if (Clock::now() >= deadline)
            return ::testing::AssertionFailure() << "no line with " << what << " in " << path_ << " within "
                                                 << scaled(timeout).count() << " ms; its last lines:\n"
                                                 << tail_file(path_, 20);
        b.pause();
    }
}

::testing::AssertionResult LogWatch::waitFor(const std::string& text, Ms timeout, Process* watch, std::string* line) {
    return wait_line([&](const std::string& l) { return l.find(text) != std::string::npos; }, "\"" + text + "\"",
                     timeout, watch, line);
}

::testing::AssertionResult LogWatch::waitForMatch(const std::string& pattern, Ms timeout, Process* watch,
                                                  std::string* line) {
    regex_t re;
    int rc = ::regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
        char buf[256];
        ::regerror(rc, &re, buf, sizeof buf);
        return ::testing::AssertionFailure() << "bad pattern \"" << pattern << "\": " << buf;
    }
    // The pattern is a POSIX extended expression, compiled once for the whole wait and searched
    // for anywhere in a line, unless it is anchored.
    auto r = wait_line([&](const std::string& l) { return ::regexec(&re, l.c_str(), 0, nullptr, 0) == 0; },
                       "a match of \"" + pattern + "\"", timeout, watch, line);
    ::regfree(&re);
    return r;
}

::testing::AssertionResult LogWatch::waitForAll(const std::vector<std::string>& texts, Ms timeout, Process* watch) {
    std::vector<bool> seen(texts.size(), false);
    size_t missing = texts.size();
    auto deadline = Clock::now() + scaled(timeout);
    Backoff b;
    auto not_seen = [&] {
        std::string list;
        for (size_t i = 0; i < texts.size(); ++i)
            if (!seen[i]) list += "\n  \"" + texts[i] + "\"";
        return list;
    };
    for (;;) {
        bool ended = watch && !watch->running();
        std::vector<std::string> lines = read_lines();
        // Stops at the line that completes the set, so the lines behind it are left for the next
        // wait.
        for (size_t i = 0; i < lines.size() && missing > 0; ++i) {
            for (size_t t = 0; t < texts.size(); ++t) {
                if (seen[t] || lines[i].find(texts[t]) == std::string::npos) continue;
                seen[t] = true;
                --missing;
            }
            offset_ = pending_ends_[i];
        }
        if (missing == 0) return ::testing::AssertionSuccess() << texts.size() << " lines seen";
        if (ended)
            return ::testing::AssertionFailure()
                   << watch->label() << " ended (" << watch->status()->text() << ") before these appeared in " << path_
                   << ":" << not_seen() << "\nits last lines:\n"
                   << tail_file(path_, 20);
        if (Clock::now() >= deadline)
            return ::testing::AssertionFailure() << "not seen in " << path_ << " within " << scaled(timeout).count()
                                                 << " ms:" << not_seen() << "\nits last lines:\n"
                                                 << tail_file(path_, 20);
        b.pause();
    }
}

// Consumes and returns every complete line read in one look, without waiting; a test can use it to
// pass over old output before it triggers something new.
std::vector<std::string> LogWatch::drain() {
    std::vector<std::string> lines = read_lines();
    if (!lines.empty()) offset_ = pending_ends_.back();
    return lines;
}

// ---- ports ----------------------------------------------------------------

bool port_accepts(const std::string& address, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
        ::close(fd);
        return false;
    }
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int soerr = 0;
        socklen_t len = sizeof soerr;
        // A refused connection also makes the socket writable, so poll alone does not prove
        // success; SO_ERROR holds the outcome. The wait is at most one second.
        ok = ::poll(&p, 1, 1000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
    }
    ::close(fd);
    return ok;
}

namespace {

// Whether the kernel's socket table shows a socket of this kind bound to
// address:port (or to any address) in the given state. Looking at the table
// opens no connection, so the daemon under test sees nothing. The IPv6
// table counts for a dual-stack socket on "::" or on the v4-mapped address.
bool socket_in_table(const char* table, const std::string& address, int port, const char* state, bool v6) {
    in_addr want{};
    if (inet_pton(AF_INET, address.c_str(), &want) != 1) return false;
    char word[9];
    // The tables print each 32-bit word of an address as the host reads it.
    std::snprintf(word, sizeof word, "%08X", static_cast<unsigned>(want.s_addr));
    const std::string v4(word), mapped = std::string("0000000000000000FFFF0000") + word;
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // the heading
    while (std::getline(f, line)) {
        std::istringstream ls(line);
        std::string slot, local, remote, st;
        if (!(ls >> slot >> local >> remote >> st)) continue;
        size_t colon = local.find(':');
        if (colon == std::string::npos || st != state) continue;
        // The port is printed in hexadecimal, in normal digit order: "0100007F:1F90" is port 8080.
        if (static_cast<int>(std::strtoul(local.substr(colon + 1).c_str(), nullptr, 16)) != port) continue;
        std::string addr = local.substr(0, colon);
        for (char& c : addr) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // All zeros is the wildcard address, with 8 digits in the IPv4 tables and 32 in the IPv6
        // ones. A daemon bound to it also serves the address asked for.
        bool any = addr.find_first_not_of('0') == std::string::npos;
        if (any || (!v6 && addr == v4) || (v6 && addr == mapped)) return true;
    }
    return false;
}

}  // namespace

::testing::AssertionResult wait_for_port(const std::string& address, int port, Ms timeout, Process* watch,
                                         bool datagram) {
    auto deadline = Clock::now() + scaled(timeout);
    Backoff b;
    const char* what = datagram ? "UDP" : "TCP";
    for (;;) {
        const char* state = datagram ? "07" : "0A";  // unconnected, listening
        // Both tables are searched, since a daemon may serve IPv4 through an IPv6 socket. A table
        // that cannot be read has no lines and counts as no match.
        bool up = socket_in_table(datagram ? "/proc/net/udp" : "/proc/net/tcp", address, port, state, false) ||
                  socket_in_table(datagram ? "/proc/net/udp6" : "/proc/net/tcp6", address, port, state, true);
        if (up) return ::testing::AssertionSuccess();
        if (watch && !watch->running())
            return ::testing::AssertionFailure() << watch->label() << " ended (" << watch->status()->text()
                                                 << ") before " << what << " " << address << ":" << port << " was open";
        if (Clock::now() >= deadline)
            return ::testing::AssertionFailure() << what << " " << address << ":" << port << " was not open within "
                                                 << scaled(timeout).count() << " ms";
        b.pause();
    }
}

// ---- files ----------------------------------------------------------------

std::string read_file(const std::string& path, size_t max) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::string();
    std::string out;
    char buf[65536];
    while (out.size() < max && f.read(buf, sizeof buf).gcount() > 0) out.append(buf, static_cast<size_t>(f.gcount()));
    // Reading goes in whole blocks and may overshoot the limit, so the surplus is cut off here.
    if (out.size() > max) out.resize(max);
    return out;
}

// Walks back from the end, one newline at a time. For "a\nb\nc\n" and 2 lines, the final newline
// is skipped, the one before "c" counts 1, the one before "b" counts 2, and the result is
// "b\nc\n". With fewer lines than asked for, the whole text is returned.
std::string tail_file(const std::string& path, int lines) {
    std::string data = read_file(path);
    if (lines <= 0) return std::string();
    size_t pos = data.size();
    if (pos && data[pos - 1] == '\n') --pos;
    int seen = 0;
    while (pos > 0) {
        size_t nl = data.rfind('\n', pos - 1);
        if (nl == std::string::npos) {
            pos = 0;
            break;
        }
        if (++seen == lines) {
            pos = nl + 1;
            break;
        }
        pos = nl;
    }
    return data.substr(pos);
}

// Copies this process's environment for a child, without the variables whose "NAME=value" text
// begins with dropPrefix; an empty prefix keeps them all.
std::vector<std::string> inherited_environment(const std::string& dropPrefix) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string v = *e;
        if (!dropPrefix.empty() && v.rfind(dropPrefix, 0) == 0) continue;
        env.push_back(v);
    }
    return env;
}

}  // namespace wqtest
