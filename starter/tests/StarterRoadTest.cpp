// The road of a job on one machine with every daemon real: the central
// manager, the schedule daemon, the start daemon and the starter it
// launches, on a harness cluster of one machine. The job is submitted with
// wqsubmit as a user (and groups) made for the test; what the task shows,
// what the schedule daemon hears and what the history file keeps are the
// starter's work as the real daemons carry it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Cluster.h"
#include "Process.h"
#include "TestTools.h"
#include "proc/UserCred.h"
#include "records/Job.h"
#include "records/Step.h"
#include "store/HistoryFile.h"

using namespace std::chrono_literals;

using startertest::alive;
using startertest::procState;
using startertest::readFile;
using startertest::statField;
using startertest::tool;
using startertest::writeScript;

namespace {

constexpr const char* kNode = "node1";
constexpr const char* kAddress = "127.0.0.2";

}  // namespace

class StarterRoad : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: runs a job as a user made for the test";
        ASSERT_TRUE(owner_.make("wqr", 1));
        user_ = owner_.name;
        ASSERT_EQ(lookupUser(user_.c_str(), who_), 0);
        struct group* g = getgrnam(owner_.groups[1].c_str());
        ASSERT_NE(g, nullptr);
        extra_gid_ = g->gr_gid;
    }
    void TearDown() override { cluster_.reset(); }

    // The machine with every daemon, the class "small" with `nice`, the
    // starter and its privilege check beside it, and the owner's initial
    // directory; `keywords` go into the machine's stanza.
    void makeCluster(wqtest::Keywords keywords = {}) {
        wqtest::ClusterSpec spec;
        keywords.insert(keywords.begin(), {{"SCHEDD_DEBUG", "D_SCHEDD D_FULLDEBUG"},
                                           {"STARTD_DEBUG", "D_STARTD D_FULLDEBUG"},
                                           {"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE"},
                                           {"STARTER_DEBUG", "D_FULLDEBUG D_STARTER"}});
        spec.machine(kNode, kAddress, "true", keywords);
        spec.stanza("small", "class", {{"nice", "7"}});
        spec.set("ACCT", "A_ON");
        cluster_ = std::make_unique<wqtest::Cluster>(spec);
        ASSERT_TRUE(cluster_->ok()) << cluster_->error();
        ASSERT_TRUE(cluster_->linkProgram("Waveq_starter", STARTER_PATH));
        ASSERT_TRUE(cluster_->linkProgram("wqcheckpriv", CHECKPRIV_PATH));
        cluster_->spec().set("STARTER", cluster_->releaseDir() + "/bin/Waveq_starter");
        ASSERT_TRUE(cluster_->writeFiles());
        home_ = cluster_->dir() + "/home";
        ASSERT_EQ(mkdir(home_.c_str(), 0755), 0);
        ASSERT_EQ(chown(home_.c_str(), who_.uid, who_.gid), 0);
    }

    void addKeyword(const std::string& k, const std::string& v) {
        cluster_->spec().find(kNode)->keywords.push_back({k, v});
    }

    // The central manager, the start daemon (once the central manager knows
    // the machine) and the schedule daemon.
    void startDaemons() {
        wqtest::LogWatch cmLog(cluster_->logPath(kNode, wqtest::Daemon::Negotiator));
        cm_ = cluster_->startAndWait(kNode, wqtest::Daemon::Negotiator, &cmLog, nullptr, NEGOTIATOR_PATH);
        ASSERT_NE(cm_, nullptr);
        startd_ = cluster_->startAndWait(kNode, wqtest::Daemon::Startd, nullptr, nullptr, STARTD_PATH);
        ASSERT_NE(startd_, nullptr);
        ASSERT_TRUE(cmLog.waitForMatch("Startd on machine .* is up", 30000ms, cm_));
        schedd_ = cluster_->startAndWait(kNode, wqtest::Daemon::Schedd, nullptr, nullptr, SCHEDD_PATH);
        ASSERT_NE(schedd_, nullptr);
    }

    // munged, then the daemons; skips the test without munged.
    void startAll() {
        WQ_START_MUNGE(*cluster_);
        startDaemons();
    }

    // A command run as the owner, with the owner's groups and umask 027.
    wqtest::RunResult asOwner(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(who_.uid),
                                   "--regid=" + std::to_string(who_.gid), "--init-groups", "--"});
        mode_t old = umask(027);
        wqtest::RunResult r = cluster_->run(kNode, argv, 30000ms);
        umask(old);
        return r;
    }

    // Submits a one-step job of class "small" that runs `script` (written
    // into the owner's directory) with `more` job command file lines;
    // returns the step's id.
    std::string submit(const std::string& script, const std::string& more = "") {
        std::string task = home_ + "/task.sh";
        writeScript(task, script);
        EXPECT_EQ(chown(task.c_str(), who_.uid, who_.gid), 0);
        std::string jcf = home_ + "/job.cmd";
        {
            std::ofstream f(jcf);
            f << "# @ job_name = road\n"
              << "# @ executable = " << task << "\n"
              << "# @ initialdir = " << home_ << "\n"
              << "# @ output = out.txt\n"
              << "# @ error = err.txt\n"
              << "# @ class = small\n"
              << more << "# @ queue\n";
        }
        EXPECT_EQ(chown(jcf.c_str(), who_.uid, who_.gid), 0);
        wqtest::RunResult r = asOwner({WQSUBMIT_PATH, jcf});
        EXPECT_TRUE(r.status.ok()) << r.describe();
        return std::string(kNode) + ".1.0";
    }

    // Waits until the schedule daemon hears the step in `state` (its name
    // as the daemon logs it).
    ::testing::AssertionResult scheddHears(wqtest::LogWatch& log, const std::string& step, const std::string& state) {
        return log.waitFor("STATUS_UPDATE: Step " + step + " receiving status " + state, 60000ms, schedd_);
    }

    // Submits a step whose task leaves a child running and waits for both
    // (the child's pid first, then the task's) once the step runs.
    std::string submitTree(wqtest::LogWatch& log, std::vector<pid_t>& tree) {
        const std::string pids = home_ + "/pids";
        const std::string step = submit("sleep 300 &\necho $! > " + pids + ".tmp\necho $$ >> " + pids + ".tmp\nmv " +
                                        pids + ".tmp " + pids + "\nwait\n");
        EXPECT_TRUE(scheddHears(log, step, "RUNNING")) << starterLog();
        EXPECT_TRUE(cluster_->waitFor([&] { return access(pids.c_str(), F_OK) == 0; }, 30000ms, "the task's pids"));
        std::ifstream f(pids);
        pid_t p;
        while (f >> p) tree.push_back(p);
        EXPECT_EQ(tree.size(), 2u);
        return step;
    }

    // The task of a step submitted with "touch ran" did not run, and the
    // schedule daemon never heard the step running.
    void expectTaskNotRun(const std::string& step) {
        struct stat st;
        EXPECT_NE(stat((home_ + "/ran").c_str(), &st), 0) << "the task ran";
        EXPECT_EQ(readFile(cluster_->logPath(kNode, wqtest::Daemon::Schedd)).find(step + " receiving status RUNNING"),
                  std::string::npos);
    }

    std::string starterLog() {
        std::string all;
        for (const std::string& f : cluster_->logFiles())
            if (f.find("StarterLog") != std::string::npos) all += readFile(f);
        return all;
    }

    // The history record of the job (its first step's completion code
    // and state), once the schedule daemon has written it.
    bool historyStep(const std::string& jobId, int& code, int& state) {
        bool found = false;
        auto ok = cluster_->waitFor(
            [&] {
                JobHistoryFile::read((cluster_->dirs(kNode).spool + "/history").c_str(), [&](Job* j) {
                    j->get_ref("test");
                    if (j->id().c_str() == jobId && j->step(0)) {
                        code = j->step(0)->completionCode;
                        state = j->step(0)->state();
                        found = true;
                    }
                    j->rel_ref("test");
                    return 0;
                });
                return found;
            },
            60000ms, "the job's history record", schedd_);
        return ok && found;
    }

    startertest::TestUser owner_;
    std::string user_, home_;
    gid_t extra_gid_ = 0;
    UserIdentity who_;
    std::unique_ptr<wqtest::Cluster> cluster_;
    wqtest::Process* cm_ = nullptr;
    wqtest::Process* startd_ = nullptr;
    wqtest::Process* schedd_ = nullptr;
};

// A submitted step runs as its owner (uid, gid, groups, umask, the class's
// nice value, the initial directory, its standard files), started by its
// own shell with its arguments as written, between the prolog and the
// epilog, both as root; the user-environment prolog's
// variable reaches the task and not the epilog; the schedule daemon hears
// Running, then Completed with the exit status 3 unaltered, and the history
// record keeps it.
TEST_F(StarterRoad, ASubmittedStepRunsAsItsOwnerAndItsExitStatusReachesTheHistory) {
    makeCluster();
    if (HasFatalFailure()) return;
    std::string out = cluster_->outDir();
    writeScript(out + "/prolog", "id -u > " + out + "/prolog.uid\nenv > " + out + "/prolog.env\n");
    writeScript(out + "/epilog", "id -u > " + out + "/epilog.uid\nenv > " + out + "/epilog.env\n");
    writeScript(out + "/ueprolog", "echo env UEVAR=fromprolog\necho env LD_PRELOAD=/nonexistent.so\n");
    addKeyword("JOB_PROLOG", out + "/prolog");
    addKeyword("JOB_EPILOG", out + "/epilog");
    addKeyword("JOB_USER_PROLOG", out + "/ueprolog");
    ASSERT_TRUE(cluster_->writeFiles());
    startAll();
    if (HasFatalFailure() || IsSkipped()) return;
    wqtest::LogWatch log(cluster_->logPath(kNode, wqtest::Daemon::Schedd));
    const std::string step = submit(
        "echo \"UID=$(id -u) GID=$(id -g) GROUPS=$(id -G)\"\n"
        "echo \"PWD=$(pwd)\"\n"
        "echo \"UMASK=$(umask)\"\n"
        "echo \"NICE=$(cut -d' ' -f19 /proc/self/stat)\"\n"
        "echo \"STEP=$WAVEQ_STEP_ID CLASS=$WAVEQ_STEP_CLASS UE=$UEVAR\"\n"
        "echo \"SESSION=$(cut -d' ' -f6 /proc/$PPID/stat) STARTER=$PPID\"\n"
        "echo \"ARGS=$1|$2|$#\"\n"
        "test -f " +
            out + "/prolog.uid && echo PROLOG_BEFORE\ntest -f " + out + "/epilog.uid || echo EPILOG_AFTER\nexit 3\n",
        "# @ shell = /bin/bash\n# @ arguments = 'a b' '$HOME;x'\n");
    ASSERT_TRUE(scheddHears(log, step, "RUNNING")) << starterLog();
    ASSERT_TRUE(scheddHears(log, step, "COMPLETED")) << starterLog();
    int code = -1, state = -1;
    ASSERT_TRUE(historyStep(std::string(kNode) + ".1", code, state)) << starterLog();
    EXPECT_EQ(code, 3 << 8);
    EXPECT_EQ(state, Step::COMPLETED);

    std::string text = readFile(home_ + "/out.txt");
    EXPECT_NE(text.find("UID=" + std::to_string(who_.uid) + " GID=" + std::to_string(who_.gid) + " GROUPS="),
              std::string::npos)
        << text;
    size_t g = text.find("GROUPS=");
    std::string groups = g == std::string::npos ? "" : text.substr(g, text.find('\n', g) - g);
    EXPECT_NE(groups.find(std::to_string(who_.gid)), std::string::npos) << groups;
    EXPECT_NE(groups.find(std::to_string(extra_gid_)), std::string::npos) << groups;
    EXPECT_NE(text.find("PWD=" + home_ + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("UMASK=0027\n"), std::string::npos) << text;
    // The class's increment on top of the nice value the daemons inherit
    // from whoever runs the tests.
    errno = 0;
    const int base = ::getpriority(PRIO_PROCESS, 0);
    const int nice = std::min(19, (errno == 0 ? base : 0) + 7);
    EXPECT_NE(text.find("NICE=" + std::to_string(nice) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("STEP=" + step + " CLASS=small UE=fromprolog"), std::string::npos) << text;
    EXPECT_NE(text.find("PROLOG_BEFORE"), std::string::npos) << text;
    EXPECT_NE(text.find("EPILOG_AFTER"), std::string::npos) << text;
    // The step's shell started it, its words passed whole and unread.
    EXPECT_NE(text.find("ARGS=a b|$HOME;x|2\n"), std::string::npos) << text;
    EXPECT_NE(starterLog().find("Using setpenv to start task, \"/bin/bash -c exec \"$0\" \"$@\" "), std::string::npos);
    // The starter leads a session of its own.
    size_t s = text.find("SESSION=");
    ASSERT_NE(s, std::string::npos) << text;
    long session = std::atol(text.c_str() + s + 8);
    long starter = std::atol(text.c_str() + text.find("STARTER=", s) + 8);
    EXPECT_EQ(session, starter) << text;
    EXPECT_NE(session, static_cast<long>(startd_->pid()));
    struct stat st;
    ASSERT_EQ(stat((home_ + "/out.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, who_.uid);
    EXPECT_EQ(st.st_gid, who_.gid);

    EXPECT_EQ(readFile(out + "/prolog.uid"), "0\n");
    EXPECT_EQ(readFile(out + "/epilog.uid"), "0\n");
    std::string eenv = readFile(out + "/epilog.env");
    std::string penv = readFile(out + "/prolog.env");
    EXPECT_NE(penv.find("WAVEQ_STEP_NICE=7\n"), std::string::npos) << penv;
    EXPECT_NE(eenv.find("WAVEQ_STEP_ID=" + step), std::string::npos) << eenv;
    EXPECT_EQ(eenv.find("UEVAR"), std::string::npos) << eenv;
    EXPECT_EQ(eenv.find("LD_PRELOAD"), std::string::npos) << eenv;
}

// A prolog that fails ends the step without its task: the schedule daemon
// hears the step end and the history keeps it as not completed.
TEST_F(StarterRoad, AFailingPrologEndsTheStepWithoutItsTask) {
    makeCluster();
    if (HasFatalFailure()) return;
    std::string out = cluster_->outDir();
    writeScript(out + "/prolog", "exit 1\n");
    writeScript(out + "/epilog", "touch " + out + "/epilog.ran\n");
    addKeyword("JOB_PROLOG", out + "/prolog");
    addKeyword("JOB_EPILOG", out + "/epilog");
    ASSERT_TRUE(cluster_->writeFiles());
    startAll();
    if (HasFatalFailure() || IsSkipped()) return;
    wqtest::LogWatch log(cluster_->logPath(kNode, wqtest::Daemon::Schedd));
    const std::string step = submit("touch ran\n");
    int code = -1, state = -1;
    ASSERT_TRUE(historyStep(std::string(kNode) + ".1", code, state)) << starterLog();
    EXPECT_NE(state, Step::COMPLETED);
    expectTaskNotRun(step);
    struct stat st;
    EXPECT_EQ(stat((out + "/epilog.ran").c_str(), &st), 0) << starterLog();
}

// An input file the owner cannot read fails the privilege check: the step
// ends without running its task, and the schedule daemon hears it
// rejected, with the file named.
TEST_F(StarterRoad, AnInputFileTheOwnerCannotReadEndsTheStepWithoutItsTask) {
    makeCluster();
    if (HasFatalFailure()) return;
    startAll();
    if (HasFatalFailure() || IsSkipped()) return;
    wqtest::LogWatch log(cluster_->logPath(kNode, wqtest::Daemon::Schedd));
    std::string secret = cluster_->outDir() + "/secret.in";
    { std::ofstream(secret) << "root only\n"; }
    chmod(secret.c_str(), 0600);
    const std::string step = submit("touch ran\n", "# @ input = " + secret + "\n");
    ASSERT_TRUE(scheddHears(log, step, "REJECTED")) << starterLog();
    EXPECT_TRUE(
        log.waitFor("REJECT_STEP: Step " + step + " reject_count=1 rejected for this reason:", 30000ms, schedd_));
    EXPECT_NE(readFile(cluster_->logPath(kNode, wqtest::Daemon::Schedd)).find("Cannot open stdin file. " + secret),
              std::string::npos);
    expectTaskNotRun(step);
}

// A cancel while the task runs ends the task's whole process tree, and the
// schedule daemon learns the step's end.
TEST_F(StarterRoad, ACancelEndsTheTasksWholeProcessTree) {
    makeCluster();
    if (HasFatalFailure()) return;
    startAll();
    if (HasFatalFailure() || IsSkipped()) return;
    wqtest::LogWatch log(cluster_->logPath(kNode, wqtest::Daemon::Schedd));
    std::vector<pid_t> tree;
    const std::string step = submitTree(log, tree);
    if (HasFailure()) return;
    wqtest::RunResult r = asOwner({WQCANCEL_PATH, std::string(kNode) + ".1"});
    EXPECT_TRUE(r.status.ok()) << r.describe();
    ASSERT_TRUE(
        cluster_->waitFor([&] { return !alive(tree[0]) && !alive(tree[1]); }, 60000ms, "the task's processes ended"))
        << starterLog();
    int code = -1, state = -1;
    ASSERT_TRUE(historyStep(std::string(kNode) + ".1", code, state)) << starterLog();
    EXPECT_EQ(state, Step::REMOVED);
}

// The machine suspended (as its master orders it, code 48) stops every
// process of the task's tree; resumed (46) they continue, and the step
// still runs to its cancel.
TEST_F(StarterRoad, ASuspendStopsTheTasksTreeAndAResumeContinuesIt) {
    makeCluster();
    if (HasFatalFailure()) return;
    startAll();
    if (HasFatalFailure() || IsSkipped()) return;
    wqtest::LogWatch log(cluster_->logPath(kNode, wqtest::Daemon::Schedd));
    std::vector<pid_t> tree;
    submitTree(log, tree);
    if (HasFailure()) return;
    auto order = [&](int code) {
        return cluster_->runPeer(kNode, "connect " + std::string(kAddress) + " " +
                                            std::to_string(cluster_->port(wqtest::Port::StartdStream)) +
                                            " from=" + kAddress + "\nsend " + std::to_string(code) + "\nend\neot\n");
    };
    wqtest::RunResult r = order(48);
    ASSERT_TRUE(r.status.ok()) << r.describe();
    ASSERT_TRUE(cluster_->waitFor([&] { return procState(tree[0]) == 'T' && procState(tree[1]) == 'T'; }, 30000ms,
                                  "the task stopped"))
        << starterLog();
    r = order(46);
    ASSERT_TRUE(r.status.ok()) << r.describe();
    ASSERT_TRUE(cluster_->waitFor([&] { return procState(tree[0]) != 'T' && procState(tree[1]) != 'T'; }, 30000ms,
                                  "the task continued"))
        << starterLog();
    EXPECT_TRUE(alive(tree[0]) && alive(tree[1]));
    r = asOwner({WQCANCEL_PATH, std::string(kNode) + ".1"});
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(
        cluster_->waitFor([&] { return !alive(tree[0]) && !alive(tree[1]); }, 60000ms, "the task's processes ended"));
}

// SIGKILL of the starter while its task runs: the start daemon's recovery
// starter ends what is left of the task's process tree, and the schedule
// daemon hears the step's end.
TEST_F(StarterRoad, AStarterKilledWhileItsTaskRunsIsSettledByTheRecoveryStart) {
    makeCluster();
    if (HasFatalFailure()) return;
    startAll();
    if (HasFatalFailure() || IsSkipped()) return;
    wqtest::LogWatch log(cluster_->logPath(kNode, wqtest::Daemon::Schedd));
    std::vector<pid_t> tree;
    const std::string step = submitTree(log, tree);
    if (HasFailure()) return;
    pid_t starter = static_cast<pid_t>(statField(tree[1], 4));
    ASSERT_GT(starter, 1);
    ASSERT_EQ(kill(starter, SIGKILL), 0);
    ASSERT_TRUE(
        cluster_->waitFor([&] { return !alive(tree[0]) && !alive(tree[1]); }, 60000ms, "the task's processes ended"))
        << starterLog();
    EXPECT_TRUE(scheddHears(log, step, "VACATED")) << starterLog();
    EXPECT_NE(starterLog().find("Starter is running in recovery mode."), std::string::npos);
}

// The starter leads a session of its own: the start daemon's process group
// ending (SIGKILL to the group, as a restart would) leaves the starter and
// its task running.
TEST_F(StarterRoad, TheStartDaemonsGroupEndingLeavesItsStarterRunning) {
    makeCluster();
    if (HasFatalFailure()) return;
    startAll();
    if (HasFatalFailure() || IsSkipped()) return;
    wqtest::LogWatch log(cluster_->logPath(kNode, wqtest::Daemon::Schedd));
    const std::string pid = home_ + "/pid";
    const std::string step = submit("echo $$ > " + pid + ".tmp\nmv " + pid + ".tmp " + pid + "\nexec sleep 300\n");
    ASSERT_TRUE(scheddHears(log, step, "RUNNING")) << starterLog();
    ASSERT_TRUE(cluster_->waitFor([&] { return access(pid.c_str(), F_OK) == 0; }, 30000ms, "the task's pid"));
    pid_t task = std::atoi(readFile(pid).c_str());
    ASSERT_GT(task, 1);
    pid_t starter = static_cast<pid_t>(statField(task, 4));
    ASSERT_GT(starter, 1);
    EXPECT_EQ(statField(starter, 6), starter) << "the starter leads no session of its own";
    EXPECT_EQ(statField(starter, 5), starter);
    ASSERT_EQ(kill(-startd_->pid(), SIGKILL), 0);
    ASSERT_TRUE(startd_->wait(30000ms).has_value());
    EXPECT_TRUE(alive(starter));
    EXPECT_TRUE(alive(task));
}

// The accounting programs at their fixed paths, each appending "<name>
// <its argument> <its uid>" to `log`; put there only when the machine has
// none, and removed (with the directories made for them) at the end.
struct AcctPrograms {
    const std::string dir = "/usr/qpk/zxs/bin";
    const std::string start = dir + "/SJSJSJSJ", stop = dir + "/EJEJEJEJ";
    std::vector<std::string> made;
    bool ours = false;
    AcctPrograms() {
        struct stat st;
        if (stat(start.c_str(), &st) == 0 || stat(stop.c_str(), &st) == 0) return;
        for (const std::string& d : {std::string("/usr/qpk"), std::string("/usr/qpk/zxs"), dir})
            if (mkdir(d.c_str(), 0755) == 0) made.insert(made.begin(), d);
        ours = true;
    }
    void write(const std::string& log) {
        writeScript(start, "echo \"start $1 $(id -u)\" >> " + log + "\n");
        writeScript(stop, "echo \"stop $1 $(id -u)\" >> " + log + "\n");
    }
    ~AcctPrograms() {
        if (!ours) return;
        ::remove(start.c_str());
        ::remove(stop.c_str());
        for (const std::string& d : made) ::rmdir(d.c_str());
    }
};

// With the machine's exclusive-accounting switch on, a step that shares
// its node with no other runs the accounting programs as root with the
// owner's uid: the start program before the prolog, the stop program after
// the epilog.
TEST_F(StarterRoad, TheAccountingProgramsRunAroundTheStepOfANodeItDoesNotShare) {
    AcctPrograms acct;
    if (!acct.ours) GTEST_SKIP() << "this machine has accounting programs of its own";
    makeCluster({{"exclusive_accounting", "true"}});
    if (HasFatalFailure()) return;
    const std::string log = cluster_->outDir() + "/order";
    acct.write(log);
    writeScript(cluster_->outDir() + "/prolog", "echo prolog >> " + log + "\n");
    writeScript(cluster_->outDir() + "/epilog", "echo epilog >> " + log + "\n");
    addKeyword("JOB_PROLOG", cluster_->outDir() + "/prolog");
    addKeyword("JOB_EPILOG", cluster_->outDir() + "/epilog");
    ASSERT_TRUE(cluster_->writeFiles());
    startAll();
    if (HasFatalFailure() || IsSkipped()) return;
    submit("exit 0\n", "# @ node_usage = not_shared\n");
    int code = -1, state = -1;
    ASSERT_TRUE(historyStep(std::string(kNode) + ".1", code, state)) << starterLog();
    EXPECT_EQ(state, Step::COMPLETED);
    const std::string uid = std::to_string(who_.uid);
    EXPECT_EQ(readFile(log), "start " + uid + " 0\nprolog\nepilog\nstop " + uid + " 0\n") << starterLog();
}

// The switch off: the same step runs neither program.
TEST_F(StarterRoad, TheAccountingProgramsStayIdleWithTheSwitchOff) {
    AcctPrograms acct;
    if (!acct.ours) GTEST_SKIP() << "this machine has accounting programs of its own";
    makeCluster();
    if (HasFatalFailure()) return;
    const std::string log = cluster_->outDir() + "/order";
    acct.write(log);
    startAll();
    if (HasFatalFailure() || IsSkipped()) return;
    submit("exit 0\n", "# @ node_usage = not_shared\n");
    int code = -1, state = -1;
    ASSERT_TRUE(historyStep(std::string(kNode) + ".1", code, state)) << starterLog();
    EXPECT_EQ(state, Step::COMPLETED);
    struct stat st;
    EXPECT_NE(stat(log.c_str(), &st), 0) << readFile(log);
}
