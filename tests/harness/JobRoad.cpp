/*
 * Carries a test through a job's life from outside the daemons: it makes throwaway accounts, runs
 * commands under them, starts the masters and reads back what the daemons wrote. Starting comes
 * first, as start_masters links the programs, launches one master per machine and follows its log
 * until the expected daemons appear. After that, results are taken from text and records: command
 * output, log files and the history file. Most steps report failure through their return value and
 * an optional `why` string, so the calling test decides whether to stop.
 */
#include "JobRoad.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "store/HistoryFile.h"

namespace wqtest {

namespace {

// A file that cannot be opened gives an empty string, because the iterator over a failed stream is
// at its end at once. daemon_pids relies on this while a master has not written its log yet.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs an administration tool (useradd, ...) to its end; its output is
// returned in `out`.
int tool(const std::vector<std::string>& argv, std::string* out = nullptr) {
    SpawnOptions o;
    o.argv = argv;
    o.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    o.label = argv.empty() ? "" : argv[0];
    RunResult r = run_program(o, Ms(60000));
    if (out) *out = r.out + r.err;
    // A tool that did not exit normally gives -1, so callers that compare with 0 count it as a
    // failure too.
    return r.status.exited ? r.status.code : -1;
}

std::atomic<int> user_count{0};

}  // namespace

// ---- plain users -------------------------------------------------------------------

bool running_as_root() {
    return ::geteuid() == 0;
}

// Stops at the first step that fails and leaves the reason in `error_`, which is what ok() looks
// at. The two `made` flags are set only after their tool succeeded, so the destructor undoes
// exactly the steps that were done, even for a half-made user.
TestUser::TestUser(const std::string& prefix) {
    if (!running_as_root()) {
        error_ = "a plain test user needs root";
        return;
    }
    // With prefix "wqa" and pid 4121 the first user is "wqa4121x0" and the next "wqa4121x1". The
    // "x" keeps pid and count apart: without it, pid 412 with count 11 and pid 4121 with count 1
    // would give the same name.
    name_ = prefix + std::to_string(::getpid()) + "x" + std::to_string(user_count++);
    std::string out;
    if (tool({"groupadd", name_}, &out) != 0) {
        error_ = "groupadd " + name_ + " failed: " + out;
        return;
    }
    madeGroup_ = true;
    // -N keeps useradd from making a group of its own, since the group of that name already exists
    // from the step before and is passed with -g.
    if (tool({"useradd", "-M", "-N", "-g", name_, "-d", "/nonexistent", "-s", "/usr/sbin/nologin", name_}, &out) != 0) {
        error_ = "useradd " + name_ + " failed: " + out;
        return;
    }
    madeUser_ = true;
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    // getpwnam_r returns 0 with a null result when there is no such entry, so both must be tested.
    // The strings in the entry point into `buf`; only the two numeric ids are kept beyond this
    // function.
    if (::getpwnam_r(name_.c_str(), &pw, buf, sizeof buf, &found) != 0 || !found) {
        error_ = "user " + name_ + " made but not found";
        return;
    }
    uid_ = found->pw_uid;
    gid_ = found->pw_gid;
}

TestUser::~TestUser() {
    // The user goes first, because groupdel refuses to remove a group that is still some user's
    // primary group.
    if (madeUser_) tool({"userdel", name_});
    if (madeGroup_) tool({"groupdel", name_});
}

// Expects an absolute path, as the parents are built up from the root: "/tmp/a//b" makes /tmp,
// /tmp/a and /tmp/a/b, the empty parts between slashes being skipped. Parents that already exist
// keep their owner and mode.
bool make_user_dir(const TestUser& u, const std::string& path, std::string* why) {
    std::string at;
    std::stringstream parts(path);
    for (std::string part; std::getline(parts, part, '/');) {
        if (part.empty()) continue;
        at += "/" + part;
        if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) {
            if (why) *why = "mkdir " + at + ": " + std::strerror(errno);
            return false;
        }
    }
    // Only the last directory goes to the user. The chmod is needed because the mode given to
    // mkdir is reduced by the umask.
    if (::chown(path.c_str(), u.uid(), u.gid()) != 0 || ::chmod(path.c_str(), 0755) != 0) {
        if (why) *why = "chown " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::string command_program(const std::string& name) {
    return build_dir() + "/bin/" + name;
}

RunResult run_as(Cluster& c, const TestUser& u, const std::string& machine, const std::vector<std::string>& argv,
                 const std::string& cwd, Ms timeout, const std::vector<std::string>& extraEnv) {
    static std::atomic<int> runs{0};
    SpawnOptions o;
    // setpriv changes the ids and then runs the command in its own place. The "--" ends its
    // options, so those in `argv` reach the command untouched.
    o.argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(u.uid()), "--regid=" + std::to_string(u.gid()),
              "--init-groups", "--"};
    o.argv.insert(o.argv.end(), argv.begin(), argv.end());
    std::vector<std::string> env{"USER=" + u.name(), "LOGNAME=" + u.name(), "HOME=/nonexistent"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    o.env = c.environment(machine, env);
    o.cwd = cwd;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept;
    // "/b/bin/wqsubmit" gives "wqsubmit".
    const std::string base = argv.empty() ? "run" : argv[0].substr(argv[0].rfind('/') + 1);
    // The count is shared by all runs in this process, so a command repeated by the same user does
    // not overwrite its earlier output.
    const std::string stem = c.outDir() + "/" + u.name() + "." + base + "." + std::to_string(runs++);
    o.stdoutPath = stem + ".out";
    o.stderrPath = stem + ".err";
    o.label = u.name() + ":" + base;
    return run_program(o, timeout);
}

std::string submitted_job(const std::string& output) {
    const std::string key = "The job \"";
    size_t at = output.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    size_t end = output.find('"', at);
    if (end == std::string::npos) return "";
    // The quoted name counts only if the phrase follows it: `The job "node1.12" has been
    // submitted` gives "node1.12", while a message that names a job for another reason gives an
    // empty string.
    if (output.find("has been submitted", end) == std::string::npos) return "";
    return output.substr(at, end - at);
}

// ---- the masters ----------------------------------------------------------------------

bool link_daemons(Cluster& c, std::string* why) {
    for (Daemon d : {Daemon::Master, Daemon::Negotiator, Daemon::Schedd, Daemon::Startd, Daemon::Starter}) {
        const std::string program = build_dir() + "/" + daemon_traits(d).program;
        if (!c.linkProgram(daemon_program(d), program, why)) return false;
    }
    // The starter checks the owner's rights to the step's files with the
    // one and takes a step's checkpoints with the other.
    return c.linkProgram("wqcheckpriv", build_dir() + "/bin/wqcheckpriv", why) &&
           c.linkProgram("wqckptstarter", build_dir() + "/bin/wqckptstarter", why);
}

std::vector<pid_t> daemon_pids(const Cluster& c, const std::string& machine, const std::string& daemon) {
    std::vector<pid_t> out;
    const std::string key = daemon + " started, pid = ";
    const std::string text = slurp(c.logPath(machine, Daemon::Master));
    // Each start adds a line, so a daemon that was restarted has several entries and the last is
    // the newest. atol stops at the first character after the digits.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + key.size()))
        out.push_back(static_cast<pid_t>(std::atol(text.c_str() + at + key.size())));
    return out;
}

bool start_masters(Cluster& c, const std::vector<std::string>& machines, std::map<std::string, Process*>* masters,
                   std::string* why) {
    if (!link_daemons(c, why)) return false;
    for (const std::string& m : machines) {
        Process* p = c.startAndWait(m, Daemon::Master, nullptr, why);
        if (!p) return false;
        // Stored before the wait for the daemons, so the caller has the process at hand even when
        // that wait fails.
        if (masters) (*masters)[m] = p;
        const MachineSpec& spec = c.machine(m);
        std::vector<std::string> daemons;
        if (spec.centralManager == "true") daemons.push_back("Negotiator");
        if (spec.schedd) daemons.push_back("Schedd");
        if (spec.startd) daemons.push_back("Startd");
        // Each daemon gets its own 30 seconds, and the log is read afresh at each check. The next
        // machine's master is started only when all of these have appeared.
        for (const std::string& d : daemons) {
            ::testing::AssertionResult up = c.waitFor([&] { return !daemon_pids(c, m, d).empty(); }, Ms(30000),
                                                      "the master of " + m + " started its " + d, p);
            if (!up) {
                if (why) *why = up.message();
                return false;
            }
        }
    }
    return true;
}

// ---- the history file -----------------------------------------------------------------

void know_machines(const Cluster& c) {
    for (const MachineSpec& m : c.spec().machines) Machine::get_machine(m.name.c_str());
}

int HistoryStep::exitStatus() const {
    // `completionCode` is a wait status, not an exit code: 768 means exit status 3, while 9 means
    // killed by signal 9 and gives -1.
    return WIFEXITED(completionCode) ? WEXITSTATUS(completionCode) : -1;
}

std::vector<HistoryJob> read_history(const std::string& path, bool* damaged) {
    std::vector<HistoryJob> out;
    if (damaged) *damaged = false;
    struct stat st {};
    // A history file that is not there is reported as no jobs and not as damage.
    if (::stat(path.c_str(), &st) != 0) return out;
    int n = JobHistoryFile::read(path.c_str(), [&](Job* j) {
        // The reference is held while the record is copied. Everything kept is copied into the
        // HistoryJob before the release, so the result does not depend on the Job afterwards.
        j->get_ref("read_history");
        HistoryJob h;
        h.id = j->id().c_str();
        h.name = j->name().c_str();
        if (Credential* cred = j->credential()) h.owner = cred->uname().c_str();
        for (int i = 0; i < j->stepCount(); ++i) {
            Step* s = j->step(i);
            // Skipped steps leave no gap in `steps`, so find a step by its id rather than by its
            // position.
            if (!s) continue;
            HistoryStep hs;
            hs.id = s->id().c_str();
            hs.name = s->name().c_str();
            hs.state = s->state();
            hs.stateName = s->stateName();
            hs.completionCode = s->completionCode;
            h.steps.push_back(hs);
        }
        out.push_back(std::move(h));
        j->rel_ref("read_history");
        return 0;
    });
    if (n < 0 && damaged) *damaged = true;
    return out;
}

std::map<std::string, int> history_counts(const std::vector<HistoryJob>& jobs) {
    std::map<std::string, int> n;
    // A job recorded twice counts 2; a job without a record has no entry at all.
    for (const HistoryJob& j : jobs) ++n[j.id];
    return n;
}

// ---- the step events -----------------------------------------------------------------

std::map<std::string, std::set<std::string>> step_events(const Cluster& c) {
    std::map<std::string, std::set<std::string>> events;
    const std::string lead = " EVENT step ";
    for (const MachineSpec& m : c.spec().machines) {
        DIR* dir = ::opendir(c.dirs(m.name).log.c_str());
        if (!dir) continue;
        while (struct dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            std::istringstream in(slurp(c.dirs(m.name).log + "/" + e->d_name));
            for (std::string line; std::getline(in, line);) {
                const size_t at = line.find(lead);
                if (at == std::string::npos) continue;
                // A line ending in " EVENT step node1.3.0 placed" adds "placed" under "node1.3.0".
                // A line cut off after the id adds nothing, as both words must be read. Being a
                // set, the result shows neither order nor repeats.
                std::istringstream words(line.substr(at + lead.size()));
                std::string step, event;
                if (words >> step >> event) events[step].insert(event);
            }
        }
        ::closedir(dir);
    }
    return events;
}

// ---- command output -------------------------------------------------------------------

std::vector<std::string> lines_with(const std::string& output, const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
}

}  // namespace wqtest
