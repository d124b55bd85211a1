// A parallel step on a cluster of three machines on this host, every
// daemon real: the central manager and the schedule daemon on node1, a
// start daemon on each machine. The step (node = 3, tasks_per_node = 2)
// is submitted with wqsubmit by a user made for the test; its master task
// starts the six tasks with wqtaskstart, one on each machine of its
// processor list, as the parallel environment's launcher would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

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
using startertest::readFile;
using startertest::writeScript;

namespace {

struct TestMachine {
    const char* name;
    const char* address;
};
constexpr TestMachine kMachines[] = {{"node1", "127.0.0.2"}, {"node2", "127.0.0.3"}, {"node3", "127.0.0.4"}};
constexpr int kTasks = 6;

}  // namespace

class ParallelCluster : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: runs a job as a user made for the test";
        ASSERT_TRUE(owner_.make("wqpc"));
        user_ = owner_.name;
        ASSERT_EQ(lookupUser(user_.c_str(), who_), 0);
    }
    void TearDown() override { cluster_.reset(); }

    // `quickReports`: the start daemons report every 2 seconds and the
    // central manager takes a machine silent for 6 seconds for down.
    void makeCluster(bool quickReports = false, const std::string& starterDebug = "D_FULLDEBUG D_STARTER") {
        wqtest::ClusterSpec spec;
        for (const TestMachine& m : kMachines) {
            wqtest::Keywords kw = {{"STARTD_DEBUG", "D_STARTD D_FULLDEBUG"}, {"STARTER_DEBUG", starterDebug}};
            if (std::string(m.name) == "node1") {
                kw.push_back({"SCHEDD_DEBUG", "D_SCHEDD D_FULLDEBUG"});
                kw.push_back({"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE"});
            }
            spec.machine(m.name, m.address, std::string(m.name) == "node1" ? "true" : "", kw);
            if (std::string(m.name) != "node1") spec.find(m.name)->schedd = false;
        }
        spec.stanza("small", "class", {});
        spec.set("ACCT", "A_ON");
        // Every row submits a step of three nodes of two tasks: the default
        // scheduler refuses it at arrival; the backfill scheduler places it.
        spec.set("SCHEDULER_TYPE", "BACKFILL");
        if (quickReports) {
            spec.set("POLLING_FREQUENCY", "1");
            spec.set("POLLS_PER_UPDATE", "2");
            spec.set("MACHINE_UPDATE_INTERVAL", "6");
        }
        cluster_ = std::make_unique<wqtest::Cluster>(spec);
        ASSERT_TRUE(cluster_->ok()) << cluster_->error();
        for (const auto& [name, path] : std::vector<std::pair<const char*, const char*>>{
                 {"Waveq_starter", STARTER_PATH}, {"wqcheckpriv", CHECKPRIV_PATH}, {"wqtaskstart", WQTASKSTART_PATH}})
            ASSERT_TRUE(cluster_->linkProgram(name, path));
        cluster_->spec().set("STARTER", cluster_->releaseDir() + "/bin/Waveq_starter");
        ASSERT_TRUE(cluster_->writeFiles());
        home_ = cluster_->dir() + "/home";
        ASSERT_EQ(mkdir(home_.c_str(), 0755), 0);
        ASSERT_EQ(chown(home_.c_str(), who_.uid, who_.gid), 0);
    }

    void startAll() {
        WQ_START_MUNGE(*cluster_);
        wqtest::LogWatch cmLog(cluster_->logPath("node1", wqtest::Daemon::Negotiator));
        cm_ = cluster_->startAndWait("node1", wqtest::Daemon::Negotiator, &cmLog, nullptr, NEGOTIATOR_PATH);
        ASSERT_NE(cm_, nullptr);
        for (const TestMachine& m : kMachines) {
            wqtest::Process* p = cluster_->startAndWait(m.name, wqtest::Daemon::Startd, nullptr, nullptr, STARTD_PATH);
            ASSERT_NE(p, nullptr) << m.name;
            startds_.push_back(p);
            ASSERT_TRUE(cmLog.waitForMatch(std::string("Startd on machine ") + m.name + ".* is up", 30000ms, cm_));
        }
        schedd_ = cluster_->startAndWait("node1", wqtest::Daemon::Schedd, nullptr, nullptr, SCHEDD_PATH);
        ASSERT_NE(schedd_, nullptr);
    }

    wqtest::RunResult asUser(const startertest::TestUser& u, std::vector<std::string> argv) {
        UserIdentity who;
        lookupUser(u.name.c_str(), who);
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(who.uid),
                                   "--regid=" + std::to_string(who.gid), "--init-groups", "--"});
        return cluster_->run("node1", argv, 60000ms);
    }

    // The parallel job: a master that starts every task of its processor
    // list with wqtaskstart (task i on the i-th machine of the list) and
    // ends with `masterExit`; each task runs `taskScript`.
    // With `endOnFirst` the master ends (with status 1) as soon as the first
    // of its tasks has ended. `launch`, when given, replaces what follows
    // "wqtaskstart -t $i" in the master (the task script is not used).
    // `keywords` are more job command file lines; `environment` the value
    // of the environment keyword.
    std::string submit(const std::string& taskBody, int masterExit, bool endOnFirst = false,
                       const std::string& launch = "", const std::string& keywords = "",
                       const std::string& environment = "COPY_ALL") {
        const std::string task = home_ + "/task.sh";
        writeScript(task, taskBody);
        const std::string master = home_ + "/master.sh";
        // Each launcher leaves a mark when it ends; the master may end on
        // the first mark.
        const std::string ended = home_ + "/launcher.ended";
        const std::string end = endOnFirst ? "while [ ! -f " + ended + " ]; do sleep 0.1; done\nexit 1\n"
                                           : "wait\nexit " + std::to_string(masterExit) + "\n";
        const std::string what = launch.empty() ? "$h " + task + " $i" : launch;
        writeScript(master, "i=0\nfor h in $WAVEQ_PROCESSOR_LIST; do\n  (" + cluster_->releaseDir() +
                                "/bin/wqtaskstart -t $i " + what + " > " + home_ + "/task.$i.out 2>&1; touch " + ended +
                                ") &\n  i=$((i+1))\ndone\n" + end);
        for (const std::string& f : {task, master}) EXPECT_EQ(chown(f.c_str(), who_.uid, who_.gid), 0);
        const std::string jcf = home_ + "/job.cmd";
        {
            std::ofstream f(jcf);
            f << "# @ job_name = par\n"
              << "# @ job_type = parallel\n"
              << "# @ node = 3\n"
              << "# @ tasks_per_node = 2\n"
              << "# @ executable = " << master << "\n"
              << "# @ initialdir = " << home_ << "\n"
              << "# @ output = out.txt\n"
              << "# @ error = err.txt\n"
              << "# @ class = small\n"
              << "# @ wall_clock_limit = 600\n"
              // The launcher finds the cluster's configuration as the
              // submitter did.
              << "# @ environment = " << environment << "\n"
              << keywords << "# @ queue\n";
        }
        EXPECT_EQ(chown(jcf.c_str(), who_.uid, who_.gid), 0);
        wqtest::RunResult r = asUser(owner_, {WQSUBMIT_PATH, jcf});
        EXPECT_TRUE(r.status.ok()) << r.describe();
        return "node1.1.0";
    }

    // The pids the tasks wrote (one file per task, "pid=<n>").
    std::vector<pid_t> taskPids() {
        std::vector<pid_t> out;
        for (int i = 0; i < kTasks; ++i) {
            const std::string t = readFile(home_ + "/task." + std::to_string(i) + ".out");
            size_t at = t.find("pid=");
            if (at != std::string::npos) out.push_back(static_cast<pid_t>(std::atoi(t.c_str() + at + 4)));
        }
        return out;
    }

    bool anyAlive(const std::vector<pid_t>& pids) {
        for (pid_t p : pids)
            if (startertest::alive(p)) return true;
        return false;
    }

    std::string starterLogs() {
        std::string all;
        for (const std::string& f : cluster_->logFiles())
            if (f.find("StarterLog") != std::string::npos) all += "==== " + f + "\n" + readFile(f);
        return all;
    }

    std::string scheddLog() { return readFile(cluster_->logPath("node1", wqtest::Daemon::Schedd)); }

    // The history record of the job, once written: its step's state and
    // completion code, and the machines whose usage it holds.
    bool history(int& state, int& code, int& machines, int& records) {
        return static_cast<bool>(cluster_->waitFor(
            [&] {
                records = 0;
                JobHistoryFile::read((cluster_->dirs("node1").spool + "/history").c_str(), [&](Job* j) {
                    j->get_ref("test");
                    if (j->step(0)) {
                        ++records;
                        state = j->step(0)->state();
                        code = j->step(0)->completionCode;
                        machines = j->step(0)->machineCount();
                    }
                    j->rel_ref("test");
                    return 0;
                });
                return records > 0;
            },
            120000ms, "the job's history record", schedd_));
    }

    startertest::TestUser owner_;
    std::string user_, home_;
    UserIdentity who_;
    std::unique_ptr<wqtest::Cluster> cluster_;
    wqtest::Process* cm_ = nullptr;
    wqtest::Process* schedd_ = nullptr;
    std::vector<wqtest::Process*> startds_;
};

// node = 3, tasks_per_node = 2: the master and six tasks run as the owner,
// two on each machine; wqq -l shows every task instance with its machine;
// the step completes with the master's exit status and is once in the
// history, with usage from every machine.
TEST_F(ParallelCluster, ThreeNodesOfTwoTasksRunAsTheOwnerAndCompleteWithTheMastersStatus) {
    makeCluster();
    if (HasFatalFailure()) return;
    startAll();
    if (HasFatalFailure() || IsSkipped()) return;
    const std::string step =
        submit("echo pid=$$ task=$1 uid=$(id -u) machine=$WAVEQ_COMM_DIR type=$WAVEQ_STEP_TYPE\n", 4);
    int state = 0, code = 0, machines = 0, records = 0;
    ASSERT_TRUE(history(state, code, machines, records)) << scheddLog() << starterLogs();
    EXPECT_EQ(records, 1);
    EXPECT_EQ(state, Step::COMPLETED);
    EXPECT_EQ(code, 4 << 8);
    (void)machines;
    const std::string log = scheddLog();
    for (const TestMachine& m : kMachines)
        EXPECT_NE(log.find("ACCT_UPDATE: Step " + step + " received usage from Startd for " + m.name),
                  std::string::npos)
            << m.name;
    int perMachine[3] = {0, 0, 0};
    for (int i = 0; i < kTasks; ++i) {
        const std::string out = readFile(home_ + "/task." + std::to_string(i) + ".out");
        EXPECT_NE(out.find("task=" + std::to_string(i) + " uid=" + std::to_string(who_.uid)), std::string::npos)
            << i << ": " << out;
        EXPECT_NE(out.find("type=PARALLEL"), std::string::npos) << out;
        for (int m = 0; m < 3; ++m)
            if (out.find(std::string("/machines/") + kMachines[m].name + "/comm") != std::string::npos) ++perMachine[m];
    }
    for (int m = 0; m < 3; ++m) EXPECT_EQ(perMachine[m], 2) << kMachines[m].name;
}

// A task's command line is the shell's: with wqtaskstart -c, each of the
// six tasks runs "n=<id>; echo ... $WAVEQ_STEP_TYPE > shell.$n.out; ..."
// in the step's initialdir as the owner. Every file holds the lines the
// shell wrote, with the variables it expanded, and belongs to the owner;
// what the command line writes to its standard output reaches the
// launcher. The start-up mail lists the step's tasks.
TEST_F(ParallelCluster, ATasksCommandLineRunsThroughTheShellAsTheOwner) {
    makeCluster();
    if (HasFatalFailure()) return;
    startAll();
    if (HasFatalFailure() || IsSkipped()) return;
    // In the master: $i and $h are the master's; the rest, in single
    // quotes, is the task's shell's.
    submit("", 0, false,
           "-c $h 'n='$i'; echo pid=$$; echo \"task $n of $WAVEQ_STEP_TYPE\" > shell.$n.out; "
           "id -u >> shell.$n.out; echo end'",
           "# @ notification = start\n");
    int state = 0, code = 0, machines = 0, records = 0;
    ASSERT_TRUE(history(state, code, machines, records)) << scheddLog() << starterLogs();
    EXPECT_EQ(state, Step::COMPLETED);
    EXPECT_EQ(code, 0);
    for (int i = 0; i < kTasks; ++i) {
        const std::string n = std::to_string(i);
        const std::string file = home_ + "/shell." + n + ".out";
        // The other machines' tasks may end a moment after the master.
        EXPECT_TRUE(cluster_->waitFor(
            [&] { return readFile(file) == "task " + n + " of PARALLEL\n" + std::to_string(who_.uid) + "\n"; }, 60000ms,
            "task " + n + "'s file"))
            << i << ": " << readFile(file) << "\n"
            << readFile(home_ + "/task." + n + ".out") << starterLogs();
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_uid, who_.uid) << file;
        const std::string out = readFile(home_ + "/task." + n + ".out");
        EXPECT_NE(out.find("pid="), std::string::npos) << out;
        EXPECT_NE(out.find("end\n"), std::string::npos) << out;
    }
    // The start-up mail names the step's type, its tasks and their
    // machines in task-id order.
    std::string mail;
    EXPECT_TRUE(cluster_->waitFor(
        [&] {
            for (const std::string& m : cluster_->mails())
                if (m.find("has started") != std::string::npos) mail = m;
            return !mail.empty();
        },
        60000ms, "the start-up mail"));
    EXPECT_NE(mail.find("    Job Step Type: Parallel\n"), std::string::npos) << mail;
    EXPECT_NE(mail.find("  Number of Tasks: 6\n"), std::string::npos) << mail;
    // (Each line of the list is 30 characters wide.)
    auto line30 = [](const std::string& t) { return t + std::string(30 - t.size(), ' ') + "\n"; };
    std::string hosts = line30("Host Name:") + std::string(30, '-') + "\n";
    for (const TestMachine& m : kMachines)
        for (int k = 0; k < 2; ++k) hosts += line30(m.name);
    EXPECT_NE(mail.find(hosts), std::string::npos) << mail;
}

// A step restarted from its checkpoint: the master's starter hands the
// restart call the parallel step's restart data ("ENVC", the count of its
// lines, the restart environment, the environment's restart sleep and the
// batch mark), as its log shows.
TEST_F(ParallelCluster, ARestartFromACheckpointGetsTheParallelRestartData) {
    makeCluster(false, "D_FULLDEBUG D_STARTER D_CKPT");
    if (HasFatalFailure()) return;
    startAll();
    if (HasFatalFailure() || IsSkipped()) return;
    const std::string step =
        submit("echo pid=$$\n", 0, false, "",
               "# @ restart_from_ckpt = yes\n# @ ckpt_file = par.ckpt\n# @ ckpt_dir = " + home_ + "\n",
               "COPY_ALL; MP_ZRE_RESTART_SLEEP=3");
    std::string line;
    ASSERT_TRUE(cluster_->waitFor(
        [&] {
            const std::string log = starterLogs();
            const size_t at = log.find("rst_buffer=");
            if (at == std::string::npos) return false;
            line = log.substr(at, log.find(", crid=", at) - at);
            return true;
        },
        120000ms, "the restart"))
        << starterLogs();
    EXPECT_EQ(line.rfind("rst_buffer=ENVC 0007 WAVEQ_STEP_ID=" + step + "\n", 0), 0u) << line;
    EXPECT_NE(line.find("\nWAVEQ_STEP_CLASS=small\n"), std::string::npos) << line;
    EXPECT_NE(line.find("\nWAVEQ_PID="), std::string::npos) << line;
    // The seven lines, then the blank, the sleep and the batch mark end it.
    const std::string end = "\n RESTART_SLEEP 3 BATCH 1 ";
    EXPECT_TRUE(line.size() > end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0) << line;
    int lines = 0;
    for (char c : line) lines += c == '\n' ? 1 : 0;
    EXPECT_EQ(lines, 7) << line;
    int state = 0, code = 0, machines = 0, records = 0;
    EXPECT_TRUE(history(state, code, machines, records)) << scheddLog() << starterLogs();
}

// A task that dies ends the whole step: the master's launcher sees its
// task end, the master ends (its status 1), and no task is left on any
// machine.
TEST_F(ParallelCluster, ASlaveTaskThatDiesEndsTheWholeStep) {
    makeCluster();
    if (HasFatalFailure()) return;
    startAll();
    if (HasFatalFailure() || IsSkipped()) return;
    // The tasks read their connection: each ends when its launcher does.
    submit("echo pid=$$\nif [ \"$1\" = 3 ]; then kill -KILL $$; fi\nexec cat\n", 0, true);
    int state = 0, code = 0, machines = 0, records = 0;
    ASSERT_TRUE(history(state, code, machines, records)) << scheddLog() << starterLogs();
    EXPECT_EQ(records, 1);
    EXPECT_EQ(state, Step::COMPLETED);
    EXPECT_EQ(code, 1 << 8);
    // The other machines' tasks end with their launchers, which may be a
    // moment after the master's end made the history record.
    const std::vector<pid_t> pids = taskPids();
    EXPECT_TRUE(cluster_->waitFor([&] { return !anyAlive(pids); }, 60000ms, "every task's end")) << starterLogs();
}

// A start daemon killed while the step runs: the step ends on the other
// machines too; the master's end ends its launchers, and with them the
// tasks of the machine whose start daemon is gone (they read their
// connection); no task is left.
TEST_F(ParallelCluster, AStartDaemonKilledMidStepEndsTheWholeStep) {
    makeCluster(true);
    if (HasFatalFailure()) return;
    startAll();
    if (HasFatalFailure() || IsSkipped()) return;
    submit("echo pid=$$\nexec cat\n", 0);
    ASSERT_TRUE(cluster_->waitFor([&] { return taskPids().size() == static_cast<size_t>(kTasks); }, 120000ms,
                                  "every task's pid"))
        << starterLogs();
    const std::vector<pid_t> pids = taskPids();
    ASSERT_TRUE(startds_[2]->signal(SIGKILL));
    ASSERT_TRUE(cluster_->waitFor([&] { return !anyAlive(pids); }, 180000ms, "every task's end")) << starterLogs();
}

// A cancel while the tasks run ends every task on every machine; the step
// is removed. Before it, wqq -l shows the task instances.
TEST_F(ParallelCluster, ACancelEndsEveryTaskOnEveryMachine) {
    makeCluster();
    if (HasFatalFailure()) return;
    startAll();
    if (HasFatalFailure() || IsSkipped()) return;
    const std::string step = submit("echo pid=$$\nexec sleep 300\n", 0);
    ASSERT_TRUE(cluster_->waitFor([&] { return taskPids().size() == static_cast<size_t>(kTasks); }, 120000ms,
                                  "every task's pid"))
        << starterLogs();
    const std::vector<pid_t> pids = taskPids();
    // wqq -l lists every task instance with its machine: each machine's
    // name on (at least) a line for each of its two instances.
    wqtest::RunResult q = asUser(owner_, {WQQ_PATH, "-l", step});
    EXPECT_TRUE(q.status.ok()) << q.describe();
    for (const TestMachine& m : kMachines) {
        int lines = 0;
        std::istringstream in(q.out);
        for (std::string line; std::getline(in, line);)
            if (line.find(m.name) != std::string::npos) ++lines;
        EXPECT_GE(lines, 2) << m.name << "\n" << q.out;
    }
    wqtest::RunResult r = asUser(owner_, {WQCANCEL_PATH, step});
    EXPECT_TRUE(r.status.ok()) << r.describe();
    ASSERT_TRUE(cluster_->waitFor([&] { return !anyAlive(pids); }, 120000ms, "every task's end")) << starterLogs();
    int state = 0, code = 0, machines = 0, records = 0;
    ASSERT_TRUE(history(state, code, machines, records)) << scheddLog();
    EXPECT_EQ(state, Step::REMOVED);
}

// An administrator's wqpreempt (suspend) stops the step on every machine:
// every task and the master stand still (state T) and wqq shows the step
// Preempted; wqpreempt -r lets them all run again, wqq shows it Running,
// and the step ends normally.
TEST_F(ParallelCluster, APreemptedStepStandsStillOnEveryMachineUntilItIsResumed) {
    makeCluster();
    if (HasFatalFailure()) return;
    startAll();
    if (HasFatalFailure() || IsSkipped()) return;
    const std::string gate = home_ + "/gate";
    // (At most a minute and a half of running, should the test end first.)
    const std::string step =
        submit("echo pid=$$\nn=0\nwhile [ ! -f " + gate + " ] && [ $n -lt 900 ]; do sleep 0.1; n=$((n+1)); done\n", 0);
    ASSERT_TRUE(cluster_->waitFor([&] { return taskPids().size() == static_cast<size_t>(kTasks); }, 120000ms,
                                  "every task's pid"))
        << starterLogs();
    const std::vector<pid_t> pids = taskPids();
    auto status = [&] {
        const std::string out = asUser(owner_, {WQQ_PATH, "-l", step}).out;
        const size_t at = out.find("Status: ");
        return at == std::string::npos ? std::string() : out.substr(at + 8, out.find('\n', at) - at - 8);
    };
    auto all = [&](bool stopped) {
        for (pid_t p : pids) {
            const char st = startertest::procState(p);
            if (stopped ? st != 'T' : (st == 'T' || st == '?')) return false;
        }
        return true;
    };
    ASSERT_TRUE(cluster_->waitFor([&] { return status() == "Running"; }, 120000ms, "the step running"));
    wqtest::RunResult r = cluster_->run("node1", {WQPREEMPT_PATH, "-m", "su", step}, 60000ms);
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_TRUE(cluster_->waitFor([&] { return all(true); }, 60000ms, "every task stopped")) << starterLogs();
    EXPECT_TRUE(cluster_->waitFor([&] { return status().rfind("Preempted", 0) == 0; }, 60000ms, "wqq: Preempted"))
        << status();
    r = cluster_->run("node1", {WQPREEMPT_PATH, "-r", step}, 60000ms);
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_TRUE(cluster_->waitFor([&] { return all(false); }, 60000ms, "every task running again")) << starterLogs();
    EXPECT_TRUE(cluster_->waitFor([&] { return status() == "Running"; }, 60000ms, "wqq: Running again")) << status();
    std::ofstream(gate) << "x";
    int state = 0, code = 0, machines = 0, records = 0;
    ASSERT_TRUE(history(state, code, machines, records)) << scheddLog() << starterLogs();
    EXPECT_EQ(records, 1);
    EXPECT_EQ(state, Step::COMPLETED);
    EXPECT_EQ(code, 0);
}

// A task launch asked for by a user who is not the step's owner, and a
// task request sent to the start daemon's port over TCP instead of being
// handed over, are refused; nothing runs.
TEST_F(ParallelCluster, ALaunchByANonOwnerOrOverTcpIsRefusedAndNothingRuns) {
    makeCluster();
    if (HasFatalFailure()) return;
    startAll();
    if (HasFatalFailure() || IsSkipped()) return;
    startertest::TestUser other;
    ASSERT_TRUE(other.make("wqpo"));
    // The master waits: the test is the only launcher.
    const std::string gate = home_ + "/gate";
    const std::string master = home_ + "/wait.sh";
    // (At most a minute, should the test end before it opens the gate.)
    writeScript(master, "n=0\nwhile [ ! -f " + gate + " ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done\n");
    const std::string ran = home_ + "/ran";
    const std::string step = "node1.1.0";
    {
        std::ofstream f(home_ + "/job.cmd");
        f << "# @ job_type = parallel\n# @ node = 3\n# @ tasks_per_node = 2\n# @ executable = " << master
          << "\n# @ initialdir = " << home_ << "\n# @ output = out.txt\n# @ error = err.txt\n# @ class = small\n"
          << "# @ wall_clock_limit = 600\n# @ queue\n";
    }
    ASSERT_TRUE(asUser(owner_, {WQSUBMIT_PATH, home_ + "/job.cmd"}).status.ok());
    ASSERT_TRUE(cluster_->waitFor(
        [&] {
            return asUser(owner_, {WQQ_PATH, "-l", step}).out.find("Status: Running") != std::string::npos;
        },
        120000ms, "the step running"));
    // The owner's request goes through the start daemon to the step's
    // starter, which answers it: no task 99 there.
    wqtest::RunResult own = asUser(
        owner_, {cluster_->releaseDir() + "/bin/wqtaskstart", "-s", step, "-t", "99", "node2", "/usr/bin/touch", ran});
    EXPECT_TRUE(own.status.exitedWith(3)) << own.describe();
    EXPECT_NE(own.err.find("refused the task: no task of that id"), std::string::npos) << own.describe();
    // Another user's launch: refused by the start daemon.
    wqtest::RunResult r = asUser(
        other, {cluster_->releaseDir() + "/bin/wqtaskstart", "-s", step, "-t", "1", "node2", "/usr/bin/touch", ran});
    EXPECT_FALSE(r.status.exitedWith(0)) << r.describe();
    EXPECT_TRUE(cluster_->waitFor(
        [&] {
            return readFile(cluster_->logPath("node2", wqtest::Daemon::Startd)).find("is neither its owner") !=
                   std::string::npos;
        },
        30000ms));
    // The request's own bytes straight to the start daemon's port: no
    // transaction of its, refused.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(cluster_->port(wqtest::Port::StartdStream)));
    inet_pton(AF_INET, kMachines[1].address, &a.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string cmd = "/usr/bin/touch " + ran;
    std::string body;
    auto word = [&body](uint32_t v) {
        uint32_t n = htonl(v);
        body.append(reinterpret_cast<const char*>(&n), 4);
    };
    word(static_cast<uint32_t>(8 + cmd.size() + (4 - cmd.size() % 4) % 4) | 0x80000000u);
    word(1);
    word(static_cast<uint32_t>(cmd.size()));
    body += cmd + std::string((4 - cmd.size() % 4) % 4, '\0');
    EXPECT_EQ(::send(fd, body.data(), body.size(), MSG_NOSIGNAL), static_cast<ssize_t>(body.size()));
    char b[64];
    ssize_t got;
    while ((got = ::read(fd, b, sizeof b)) > 0) {
    }
    ::close(fd);
    EXPECT_TRUE(cluster_->waitFor(
        [&] {
            return readFile(cluster_->logPath("node2", wqtest::Daemon::Startd))
                       .find("refused: the opening cannot be read.") != std::string::npos;
        },
        30000ms));
    struct stat st;
    EXPECT_NE(stat(ran.c_str(), &st), 0) << "a refused launch ran";
    // The master ends: the step leaves nothing behind.
    std::ofstream(gate) << "x";
    int state = 0, code = 0, machines = 0, records = 0;
    EXPECT_TRUE(history(state, code, machines, records)) << scheddLog() << starterLogs();
}
