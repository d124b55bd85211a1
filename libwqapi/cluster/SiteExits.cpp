// The site programs of multicluster work (cluster/SiteExits.h).
#include "cluster/SiteExits.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "log/Debug.h"
#include "proc/Process.h"
#include "proc/UserCred.h"
#include "thread/Event.h"
#include "xdr/FileDesc.h"

namespace wq::mc {

namespace {

// A site program as the administrator (or as this process).
class ExitProcess : public Process {
public:
    // Copies the identity, so the object does not depend on the caller's pointer later. `switch_`
    // remembers whether one was given, which `who_` alone could not show.
    explicit ExitProcess(const UserIdentity* who) : switch_(who != nullptr) {
        if (who) who_ = *who;
    }
    // The switch is left out when this process already has the wanted effective uid; 0 then means
    // there was nothing to do.
    int initialize() override { return switch_ && who_.uid != ::geteuid() ? setpcred(who_) : 0; }

private:
    UserIdentity who_;
    bool switch_;
};

// The GNU strerror_r returns the address of the text, which need not be `buf`, so the returned
// pointer is used and not the buffer.
String errno_text(int e) {
    char buf[128];
    return String(::strerror_r(e, buf, sizeof buf));
}

// Reads both pipes until both end; standard output up to kMaxOutput bytes
// (the rest is read and dropped), standard error logged line by line.
void drain(FileDesc* out, FileDesc* err, const char* label, String& output) {
    std::string errText;
    bool outOpen = out != nullptr, errOpen = err != nullptr;
    char buf[4096];
    while (outOpen || errOpen) {
        // poll ignores a negative descriptor and reports no events for it, so a pipe that has
        // ended drops out while the other is still waited for.
        pollfd p[2] = {{outOpen ? out->fd() : -1, POLLIN, 0}, {errOpen ? err->fd() : -1, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // POLLHUP matters as much as POLLIN: a pipe whose writer has gone may report nothing else,
        // and the read that returns 0 is what ends this side of the loop.
        if (outOpen && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = ::read(out->fd(), buf, sizeof buf);
            if (n <= 0) {
                outOpen = false;
            } else {
                // With 8000 bytes held, `room` is 192, so a read of 4096 adds 192 bytes and drops
                // the rest. Reading goes on at `room` 0, because a program blocked on a full pipe
                // would never end. The text is added through c_str(), so a read that holds a NUL
                // byte counts up to that byte.
                const size_t room = static_cast<size_t>(kMaxOutput) - std::min<size_t>(output.length(), kMaxOutput);
                if (room > 0) output += std::string(buf, std::min(room, static_cast<size_t>(n))).c_str();
            }
        }
        if (errOpen && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = ::read(err->fd(), buf, sizeof buf);
            // The size is tested before the append, so the kept text may pass 64 KB by part of one
            // read. Later text is still read, for the same reason as above, but dropped.
            if (n <= 0)
                errOpen = false;
            else if (errText.size() < 64 * 1024)
                errText.append(buf, static_cast<size_t>(n));
        }
    }
    size_t start = 0;
    // Splits at newlines, leaves out empty lines and also logs a last line without a newline:
    // "a\n\nb" gives the two entries a and b.
    while (start < errText.size()) {
        size_t nl = errText.find('\n', start);
        std::string line = errText.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty()) dprintfx(D_ALWAYS, "%s: %s\n", label, line.c_str());
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
}

}  // namespace

int check_exit_program(const String& path) {
    // access() is not called for an empty path, so errno is set here; the caller would otherwise
    // report a value left by some earlier call.
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    // The order decides which errno the caller sees. A file that is readable but not executable
    // passes the first two tests and fails the third, normally with EACCES.
    for (int mode : {F_OK, R_OK, X_OK})
        if (::access(path.c_str(), mode) != 0) return -1;
    return 0;
}

bool run_exit(const std::vector<String>& argv, const UserIdentity* who, const char* label, ExitRun& r) {
    // Clears what an earlier run left in `r`. After a return of false, `accessible` tells the
    // callers whether the check failed or the start did, and they word their messages by it.
    r = ExitRun();
    if (argv.empty() || check_exit_program(argv[0]) != 0) {
        r.err = errno;
        return false;
    }
    r.accessible = true;
    SpawnOptions o;
    o.path = argv[0];
    o.argv = argv;
    o.stdio[0] = SpawnOptions::kNull;  // standard input closed: nothing is written
    o.stdio[1] = SpawnOptions::kPipe;
    o.stdio[2] = SpawnOptions::kPipe;
    auto p = std::make_unique<ExitProcess>(who);
    Event ended;
    FileDesc* pipes[3] = {nullptr, nullptr, nullptr};
    if (p->spawn(o, &ended, pipes) != 0) {
        // errno is saved first, since the deletes and the wait below may change it.
        r.err = errno;
        for (FileDesc* f : pipes) delete f;
        p->wait();
        return false;
    }
    r.started = true;
    // Draining comes before the wait. A program with more output than a pipe holds would block in
    // its write, and a wait placed first would not return.
    drain(pipes[1], pipes[2], label, r.output);
    for (FileDesc* f : pipes) delete f;
    r.waitStatus = p->wait();
    // The wait status is decoded here: a program that exits with 3 gives exitCode 3 and signal 0,
    // while one ended by SIGKILL gives signal 9 and keeps exitCode at -1.
    if (r.waitStatus >= 0 && WIFEXITED(r.waitStatus)) r.exitCode = WEXITSTATUS(r.waitStatus);
    if (r.waitStatus >= 0 && WIFSIGNALED(r.waitStatus)) {
        r.signal = WTERMSIG(r.waitStatus);
        r.core = WCOREDUMP(r.waitStatus);
    }
    // "alice\nnote\n" has its newline at index 5, so firstLine is "alice". Output that begins with
    // a newline gives an empty firstLine although `output` is not empty.
    const int nl = r.output.find('\n');
    r.firstLine = nl >= 0 ? r.output.substr(0, nl) : r.output;
    return true;
}

int map_user(const String& program, const String& user, const String& cluster, const UserIdentity* who, String& mapped,
             String& message) {
    mapped = String();
    message = String();
    ExitRun r;
    if (!run_exit({program, user, cluster, String("1")}, who, "Cluster User Mapper", r)) {
        // `accessible` separates a program that cannot be used at all, reported with its errno,
        // from one that passed the checks but did not start.
        if (!r.accessible)
            message = String::format(
                "(VEVEZO) userMapperProcess: Cannot access user mapper installation exit %s. User mapping failed, "
                "errno=%d [%s].\n",
                program.c_str(), r.err, errno_text(r.err).c_str());
        else
            message = String::format(
                "User mapping was requested for user name %s on cluster %s, but an error occured invoking the user "
                "mapper installation exit.\n",
                user.c_str(), cluster.c_str());
        dprintfx(D_ALWAYS, "%s", message.c_str());
        return -1;
    }
    // A run without output sets the message but does not change the result: an exit code of 0 is
    // still returned, with `mapped` empty. The return value alone does not show that a name was
    // received.
    if (r.output.empty()) {
        message = String::format(
            "(VEVEZO) userMapperProcess: Did not receive mapped user name from user mapper program %s.\n",
            program.c_str());
        dprintfx(D_ALWAYS, "%s", message.c_str());
    } else {
        mapped = r.firstLine;
        dprintfx(D_FULLDEBUG,
                 "(VEVEZO) userMapperProcess: User mapper exit mapped user name %s from cluster %s to user name %s.\n",
                 user.c_str(), cluster.c_str(), mapped.c_str());
    }
    dprintfx(D_FULLDEBUG, "(VEVEZO) User Mapper program %s completed, termsig = %d, coredump = %d, retcode = %d\n",
             program.c_str(), r.signal, r.core ? 128 : 0, r.exitCode);
    // A program ended by a signal has no exit code: a failure.
    return r.exitCode >= 0 ? r.exitCode : 255;
}

int cluster_metric(const String& program, const String& jobId, const std::vector<String>& clusters,
                   const UserIdentity* who, String& chosen, int* exitCode) {
    chosen = String();
    // Set before the run, so that a program that was not started leaves -1 and not the caller's
    // old value.
    if (exitCode) *exitCode = -1;
    // For job j1 and the clusters east and west the program gets: its path, j1, 2, east, west.
    std::vector<String> argv{program, jobId, String::format("%d", static_cast<int>(clusters.size()))};
    argv.insert(argv.end(), clusters.begin(), clusters.end());
    ExitRun r;
    if (!run_exit(argv, who, "Cluster Metric", r)) {
        dprintfx(D_ALWAYS, "(VEVEZO) metricProcess: Error invoking program %s, errno=%d [%s].\n", program.c_str(),
                 r.err, errno_text(r.err).c_str());
        return -1;
    }
    if (exitCode) *exitCode = r.exitCode;
    dprintfx(D_FULLDEBUG, "(VEVEZO) metricProcess: metric program exited with %d\n", r.exitCode);
    if (!r.output.empty()) {
        chosen = r.firstLine;
        dprintfx(D_FULLDEBUG, "(VEVEZO) metricProcess: metric returned cluster %s.\n", chosen.c_str());
    }
    // The missing name is tested before the exit code. A program that fails and prints nothing is
    // therefore logged as giving no name, while *exitCode still holds its code.
    if (chosen.empty()) {
        dprintfx(D_ALWAYS,
                 "(VEVEZO) metricProcess: Error obtaining a valid cluster name. Installation exit returned NULL "
                 "cluster name.\n");
        return -1;
    }
    // `chosen` keeps the printed name on this path, so a caller must go by the return value and
    // not by whether `chosen` is empty.
    if (r.exitCode != 0) {
        dprintfx(D_ALWAYS, "(VEVEZO) metricProcess: metric program exited with %d.\n", r.exitCode);
        return -1;
    }
    return 0;
}

int validate_account(const char* command, const String& program, const String& user, const String& group,
                     const String& account, const String& accountList, const UserIdentity* who, String& message) {
    // "none" stands in for an empty account number and keeps the later arguments in their places;
    // argv[3] is also the name shown in the failure text.
    std::vector<String> argv{program, user, group, account.empty() ? String("none") : account};
    // Every account of the list (not only the first three: a longer list
    // must not make a valid account look invalid).
    std::string list(accountList.c_str());
    size_t pos = 0;
    bool any = false;
    // For " a1  b2" the first round finds b = 1 and e = 3 and adds a1; the second starts at 3,
    // finds b = 5 and no further blank, adds b2 and sets `pos` to the end. Runs of blanks and tabs
    // therefore never give an empty argument.
    while (pos < list.size()) {
        size_t b = list.find_first_not_of(" \t", pos);
        if (b == std::string::npos) break;
        size_t e = list.find_first_of(" \t", b);
        argv.push_back(String(list.substr(b, e == std::string::npos ? std::string::npos : e - b).c_str()));
        any = true;
        pos = e == std::string::npos ? list.size() : e;
    }
    // A list without accounts is passed as the one word "none", so the program gets at least one
    // argument after the account number.
    if (!any) argv.push_back(String("none"));
    ExitRun r;
    if (!run_exit(argv, who, "Account Validation", r)) {
        // This code appears in the message text only; the function itself returns -1 in both
        // cases.
        const int code = r.accessible ? 1 : -1;
        if (!r.accessible)
            dprintfx(D_ALWAYS,
                     "(VEVEZO) acctValidationProcess: Cannot access account validation installation exit %s. "
                     "errno=%d [%s].\n",
                     program.c_str(), r.err, errno_text(r.err).c_str());
        else
            dprintfx(D_ALWAYS, "(VEVEZO) acctValidationProcess: Error invoking program %s, errno=%d [%s].\n",
                     program.c_str(), r.err, errno_text(r.err).c_str());
        message = String::format("%s: 7831-036 Unable to to invoke %s, retcode = %d, errno = %d.\n", command,
                                 program.c_str(), code, r.err);
        return -1;
    }
    dprintfx(D_FULLDEBUG, "(VEVEZO) acctValidationProcess: validation program exited with %d\n", r.exitCode);
    // A program ended by a signal has exitCode -1, so it is reported as an invalid account, just
    // like an exit code other than 0.
    if (r.exitCode == 0) return 0;
    message = String::format("%s: 7831-081 Account number \"%s\" is not valid for user \"%s\".\n", command,
                             argv[3].c_str(), user.c_str());
    return -1;
}

}  // namespace wq::mc
