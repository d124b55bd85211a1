// Running steps outlive the stop of the daemons that run them: on one
// machine with its master, jobs whose steps wait for a gate file run while
// the start daemon is stopped, while the master is stopped, and while the
// master is killed with SIGKILL (a new master then takes the machine over).
// Each time the steps go back to the queue, run again, and in the end each
// job has one history record, its step Completed; no starter's own log and
// no step's directory is left behind.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "JobRoad.h"

namespace {

using namespace wqtest;

constexpr const char* kNode = "node1";
constexpr int kJobs = 2;

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        ::closedir(d);
    }
    return out;
}

// Whether the process runs (one that ended and waits for the test process,
// which took it in, does not).
bool alive(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A step that notes each start in `dir`/runs, then waits until the file
// `dir`/gate.open appears (about ten minutes at most: on a loaded machine
// the daemons' restarts take long).
constexpr const char* kGate =
    "#!/bin/sh\necho \"$1\" >> \"$2/runs\"\nn=0\nwhile [ ! -e \"$2/gate.open\" ] && [ $n -lt 6000 ]; do sleep 0.1; "
    "n=$((n + 1)); done\necho gate \"$1\"\n";

// A step that leaves three processes behind and then waits at the gate: a
// child in its group, one in a session of its own, and a double-forked one
// that ignores SIGTERM and SIGHUP.
constexpr const char* kLeaver =
    "#!/bin/sh\necho \"$1\" >> \"$2/runs\"\nsleep 300 &\nsetsid sleep 301 &\n(trap '' TERM HUP; sh -c 'trap \"\" "
    "TERM HUP; exec sleep 302' &)\nn=0\nwhile [ ! -e \"$2/gate.open\" ] && [ $n -lt 6000 ]; do sleep 0.1; "
    "n=$((n + 1)); done\necho gate \"$1\"\n";

// The processes (not ended) that run as `uid`, with their parents.
std::vector<std::pair<pid_t, pid_t>> processes_of(uid_t uid) {
    std::vector<std::pair<pid_t, pid_t>> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
        if (pid <= 0) continue;
        const std::string status = read_file("/proc/" + std::string(e->d_name) + "/status");
        std::stringstream in(status);
        bool mine = false, ended = false;
        pid_t ppid = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) ended = true;
            if (line.rfind("PPid:", 0) == 0) ppid = static_cast<pid_t>(std::atol(line.c_str() + 5));
            if (line.rfind("Uid:", 0) == 0) mine = std::strtoul(line.c_str() + 4, nullptr, 10) == uid;
        }
        if (mine && !ended) out.emplace_back(pid, ppid);
    }
    ::closedir(d);
    return out;
}

std::string command_name(pid_t pid) {
    std::string c = read_file("/proc/" + std::to_string(pid) + "/comm");
    while (!c.empty() && c.back() == '\n') c.pop_back();
    return c;
}

// How the machine's daemons are stopped while the steps run.
enum class Stop { Startd, Master, KillMaster };

const char* stop_name(Stop s) {
    switch (s) {
        case Stop::Startd:
            return "the start daemon is stopped";
        case Stop::Master:
            return "the master is stopped";
        case Stop::KillMaster:
            return "the master is killed";
    }
    return "";
}

struct OneMachine {
    std::unique_ptr<TestUser> user;
    std::string dir;
    std::unique_ptr<Cluster> c;
    Process* master = nullptr;

    void start() {
        if (!running_as_root()) GTEST_SKIP() << "the job's owner is a plain user: root is needed to make one";
        user = std::make_unique<TestUser>("wqlc");
        ASSERT_TRUE(user->ok()) << user->error();
        ClusterSpec spec;
        spec.machine(kNode, "127.0.0.2", "true",
                     {{"SCHEDD_DEBUG", "D_SCHEDD D_FULLDEBUG"},
                      {"STARTD_DEBUG", "D_STARTD D_FULLDEBUG"},
                      {"MASTER_DEBUG", "D_FULLDEBUG"}});
        spec.set("ACCT", "A_ON");
        spec.set("NEGOTIATOR_INTERVAL", "2");
        spec.set("NEGOTIATOR_REJECT_DEFER", "2");
        spec.set("POLLING_FREQUENCY", "1");
        spec.set("MAX_STARTERS", std::to_string(kJobs + 1));
        c = std::make_unique<Cluster>(spec);
        ASSERT_TRUE(c->ok()) << c->error();
        know_machines(*c);
        dir = c->dir() + "/home/" + user->name();
        std::string why;
        ASSERT_TRUE(make_user_dir(*user, dir, &why)) << why;
        WQ_START_MUNGE(*c);
        std::map<std::string, Process*> masters;
        ASSERT_TRUE(start_masters(*c, {kNode}, &masters, &why)) << why;
        master = masters[kNode];
        writeUserFile("gate.sh", kGate, 0755);
        writeUserFile("leaver.sh", kLeaver, 0755);
        writeUserFile("leaver.cmd",
                      "# @ job_name   = leaver\n"
                      "# @ executable = " +
                          dir + "/leaver.sh\n" + "# @ arguments  = $(jobid) " + dir +
                          "\n"
                          "# @ output     = leaver.$(jobid).out\n"
                          "# @ error      = leaver.$(jobid).err\n"
                          "# @ queue\n");
        writeUserFile("gate.cmd",
                      "# @ job_name   = gate\n"
                      "# @ executable = " +
                          dir + "/gate.sh\n" + "# @ arguments  = $(jobid) " + dir +
                          "\n"
                          "# @ output     = gate.$(jobid).out\n"
                          "# @ error      = gate.$(jobid).err\n"
                          "# @ queue\n");
    }

    void writeUserFile(const std::string& name, const std::string& text, int mode = 0644) {
        const std::string path = dir + "/" + name;
        {
            std::ofstream out(path, std::ios::trunc);
            out << text;
        }
        ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
        ASSERT_EQ(::chown(path.c_str(), user->uid(), user->gid()), 0) << path;
    }

    std::string history() const { return c->dirs(kNode).spool + "/history"; }

    // How often each job's step has started (its lines in `runs`).
    std::map<std::string, int> starts() const {
        std::map<std::string, int> n;
        std::stringstream in(read_file(dir + "/runs"));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) ++n[line];
        return n;
    }

    // Every job of `jobs` has started at least `times` times.
    ::testing::AssertionResult waitStarts(const std::vector<std::string>& jobs, int times, const std::string& what) {
        return c->waitFor(
            [&] {
                std::map<std::string, int> n = starts();
                for (const std::string& j : jobs) {
                    const std::string number = j.substr(j.rfind('.') + 1);
                    if (n[number] < times) return false;
                }
                return true;
            },
            Ms(120000), what);
    }

    // A new master for the machine; it starts the daemons again.
    ::testing::AssertionResult restartMaster() {
        std::string why;
        Process* p = c->startAndWait(kNode, Daemon::Master, nullptr, &why);
        if (!p) return ::testing::AssertionFailure() << "a new master does not come up: " << why;
        master = p;
        return ::testing::AssertionSuccess();
    }
};

void steps_go_back_to_the_queue(Stop how) {
    SCOPED_TRACE(stop_name(how));
    OneMachine m;
    ASSERT_NO_FATAL_FAILURE(m.start());
    if (::testing::Test::IsSkipped()) return;
    const std::string cm = m.c->logPath(kNode, Daemon::Negotiator);
    ASSERT_TRUE(m.c->waitForLog(cm, std::string("Startd on machine ") + kNode + " is up", m.master, Ms(60000)));
    ASSERT_TRUE(m.c->waitForLog(cm, std::string("Schedd on machine ") + kNode + " is up", m.master, Ms(60000)));

    std::vector<std::string> jobs;
    for (int i = 0; i < kJobs; ++i) {
        RunResult r = run_as(*m.c, *m.user, kNode, {command_program("wqsubmit"), "gate.cmd"}, m.dir);
        const std::string job = submitted_job(r.out + r.err);
        ASSERT_TRUE(r.status.ok() && !job.empty()) << r.describe();
        jobs.push_back(job);
    }
    ASSERT_TRUE(m.waitStarts(jobs, 1, "every step runs"));

    const std::vector<pid_t> startds = daemon_pids(*m.c, kNode, "Startd");
    ASSERT_FALSE(startds.empty());
    switch (how) {
        case Stop::Startd:
            // The master starts it again.
            ASSERT_EQ(::kill(startds.back(), SIGTERM), 0);
            break;
        case Stop::Master: {
            ExitStatus st = m.c->stop(m.master);
            EXPECT_TRUE(st.ok()) << st.text();
            ASSERT_TRUE(m.restartMaster());
            break;
        }
        case Stop::KillMaster: {
            m.master->signal(SIGKILL);
            m.master->wait(Ms(20000));
            // The orphaned start daemon vacates its steps and ends; the new
            // master takes over what else the old one left.
            const std::string startdLog = m.c->logPath(kNode, Daemon::Startd);
            ASSERT_TRUE(m.c->waitForLog(startdLog, "has been orphaned", nullptr, Ms(120000)));
            const std::vector<pid_t> cms = daemon_pids(*m.c, kNode, "Negotiator");
            const std::vector<pid_t> schedds = daemon_pids(*m.c, kNode, "Schedd");
            ASSERT_TRUE(m.restartMaster());
            const std::string masterLog = m.c->logPath(kNode, Daemon::Master);
            // The new master stops them after its ports listen: waited for,
            // as a loaded machine may take seconds over it.
            for (pid_t p : {cms.back(), schedds.back()}) {
                EXPECT_TRUE(m.c->waitForLog(masterLog,
                                            "(pid " + std::to_string(p) + ") was left running by an ended master",
                                            m.master, Ms(60000)));
                EXPECT_TRUE(
                    m.c->waitForLog(masterLog, "(pid " + std::to_string(p) + ") has ended", m.master, Ms(60000)));
                EXPECT_TRUE(m.c->waitFor([&] { return !alive(p); }, Ms(30000), "the left daemon's end"))
                    << p << " still runs";
            }
            ASSERT_TRUE(m.c->waitFor([&] { return daemon_pids(*m.c, kNode, "Schedd").size() > schedds.size(); },
                                     Ms(60000), "a new schedule daemon", m.master));
            break;
        }
    }
    ASSERT_TRUE(m.c->waitFor([&] { return daemon_pids(*m.c, kNode, "Startd").size() > startds.size(); }, Ms(60000),
                             "a new start daemon", m.master));
    ASSERT_TRUE(m.waitStarts(jobs, 2, "every step runs again"));
    { std::ofstream open(m.dir + "/gate.open"); }

    ASSERT_TRUE(m.c->waitFor(
        [&] {
            std::map<std::string, int> n = history_counts(read_history(m.history()));
            for (const std::string& j : jobs)
                if (!n.count(j)) return false;
            return true;
        },
        Ms(120000), "every job's history record", m.master));
    m.c->stopAll();
    // Every starter's own log went into the starters' log, and no step's
    // directory is left in the execute directory.
    for (const std::string& name : entries(m.c->dirs(kNode).log))
        EXPECT_NE(name.rfind("StarterLog.", 0), 0u) << name << " is left in the log directory";
    EXPECT_NE(read_file(m.c->logPath(kNode, Daemon::Starter)).find(jobs[0] + ".0"), std::string::npos);
    for (const std::string& name : entries(m.c->dirs(kNode).execute))
        EXPECT_EQ(name.rfind(std::string(kNode) + ".", 0), std::string::npos)
            << name << " is left in the execute directory";
    bool damaged = false;
    std::vector<HistoryJob> history = read_history(m.history(), &damaged);
    EXPECT_FALSE(damaged);
    std::map<std::string, int> counts = history_counts(history);
    for (const std::string& j : jobs) {
        SCOPED_TRACE(j);
        EXPECT_EQ(counts[j], 1);
        for (const HistoryJob& h : history)
            if (h.id == j) {
                ASSERT_EQ(h.steps.size(), 1u);
                EXPECT_EQ(h.steps[0].stateName, "Completed");
                EXPECT_EQ(h.steps[0].exitStatus(), 0);
            }
    }
}

TEST(Lifecycle, StepsRunningWhenTheStartDaemonStopsGoBackToTheQueueAndCompleteOnce) {
    steps_go_back_to_the_queue(Stop::Startd);
}

TEST(Lifecycle, StepsRunningWhenTheMasterStopsGoBackToTheQueueAndCompleteOnce) {
    steps_go_back_to_the_queue(Stop::Master);
}

// The central manager and the schedule daemon outlive the killed master; the
// new one stops them (in order) before it starts its own.
TEST(Lifecycle, StepsRunningWhenTheMasterIsKilledGoBackToTheQueueAndANewMasterTakesOver) {
    steps_go_back_to_the_queue(Stop::KillMaster);
}

// A step whose task leaves processes behind (in its group, in a session of
// its own, double-forked and deaf to SIGTERM and SIGHUP) leaves none when it
// ends; nor when its starter is killed with SIGKILL while it runs (the
// recovery starter ends what is left and the step runs again).
void no_process_outlives_its_step(bool killStarter) {
    OneMachine m;
    ASSERT_NO_FATAL_FAILURE(m.start());
    if (::testing::Test::IsSkipped()) return;
    const std::string cm = m.c->logPath(kNode, Daemon::Negotiator);
    ASSERT_TRUE(m.c->waitForLog(cm, std::string("Startd on machine ") + kNode + " is up", m.master, Ms(60000)));
    ASSERT_TRUE(m.c->waitForLog(cm, std::string("Schedd on machine ") + kNode + " is up", m.master, Ms(60000)));
    RunResult r = run_as(*m.c, *m.user, kNode, {command_program("wqsubmit"), "leaver.cmd"}, m.dir);
    const std::string job = submitted_job(r.out + r.err);
    ASSERT_TRUE(r.status.ok() && !job.empty()) << r.describe();
    ASSERT_TRUE(m.waitStarts({job}, 1, "the step runs"));
    const uid_t uid = m.user->uid();
    // The task's shell, its loop's sleep and the three it left.
    ASSERT_TRUE(m.c->waitFor([&] { return processes_of(uid).size() >= 4; }, Ms(30000), "the task's processes"));
    if (killStarter) {
        pid_t starter = 0;
        for (const auto& [pid, ppid] : processes_of(uid))
            if (command_name(ppid) == "Waveq_starter") starter = ppid;
        ASSERT_GT(starter, 0) << "no starter runs the task";
        ASSERT_EQ(::kill(starter, SIGKILL), 0);
        ASSERT_TRUE(m.waitStarts({job}, 2, "the step runs again"));
    }
    { std::ofstream open(m.dir + "/gate.open"); }
    ASSERT_TRUE(m.c->waitFor([&] { return history_counts(read_history(m.history())).count(job) > 0; }, Ms(120000),
                             "the job's history record", m.master));
    std::vector<std::pair<pid_t, pid_t>> left;
    EXPECT_TRUE(m.c->waitFor(
        [&] {
            left = processes_of(uid);
            return left.empty();
        },
        Ms(60000), "no process of the owner"));
    for (const auto& [pid, ppid] : left) ADD_FAILURE() << "process " << pid << " (" << command_name(pid) << ") is left";
    std::vector<HistoryJob> history = read_history(m.history());
    for (const HistoryJob& h : history)
        if (h.id == job) {
            ASSERT_EQ(h.steps.size(), 1u);
            EXPECT_EQ(h.steps[0].stateName, "Completed");
        }
}

TEST(Lifecycle, AStepLeavesNoProcessBehindWhenItEnds) {
    no_process_outlives_its_step(false);
}

TEST(Lifecycle, AStepLeavesNoProcessBehindWhenItsStarterIsKilled) {
    no_process_outlives_its_step(true);
}

}  // namespace
