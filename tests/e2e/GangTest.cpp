// The gang scheduler in the real central manager, started directly with
// SCHEDULER_TYPE = GANG (the master refuses that configuration), with a
// start daemon on each of three machines.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "E2eTools.h"
#include "JobRoad.h"

namespace {

using namespace wqtest;

constexpr const char* kMachines[] = {"node1", "node2", "node3"};
constexpr const char* kFirst = "node1";

// The task processes whose pids the steps' script wrote into `file`, one
// per line (a parallel step's executable runs on its primary machine).
std::vector<pid_t> pids_in(const std::string& file) {
    std::vector<pid_t> out;
    std::ifstream in(file);
    for (long p; in >> p;)
        if (p > 1) out.push_back(static_cast<pid_t>(p));
    return out;
}

// The state letter of /proc/<pid>/stat ('T' stopped, 'S' or 'R' running),
// '?' when the process is gone.
char task_state(pid_t pid) {
    const char state = wqe2e::proc_state(std::to_string(pid));
    return state ? state : '?';
}

// The time a ctime text names ("Wed Dec 30 08:44:20 2026"), -1 when it
// names none: how the daemons print a gang matrix's identifier.
long long ctime_seconds(const std::string& text) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), "%a %b %d %H:%M:%S %Y", &tm);
    if (!end || *end) return -1;
    tm.tm_isdst = -1;
    return static_cast<long long>(std::mktime(&tm));
}

bool all_in(const std::vector<pid_t>& pids, const std::string& states) {
    if (pids.empty()) return false;
    for (pid_t p : pids)
        if (states.find(task_state(p)) == std::string::npos) return false;
    return true;
}

class Gang : public ::testing::Test {
protected:
    void SetUp() override {
        if (!running_as_root()) GTEST_SKIP() << "the jobs' owner is a plain user: root is needed to make it";
        user_ = std::make_unique<TestUser>("wqgg");
        ASSERT_TRUE(user_->ok()) << user_->error();
        ClusterSpec spec;
        const Keywords debug = {{"SCHEDD_DEBUG", "D_SCHEDD D_FULLDEBUG"},
                                {"NEGOTIATOR_DEBUG", "D_NEGOTIATE D_FULLDEBUG"},
                                {"STARTD_DEBUG", "D_STARTD D_FULLDEBUG"},
                                {"STARTER_DEBUG", "D_FULLDEBUG"}};
        const char* addresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
        for (int i = 0; i < 3; ++i) spec.machine(kMachines[i], addresses[i], i == 0 ? "true" : "", debug);
        for (MachineSpec& m : spec.machines) {
            m.schedd = m.name == kFirst;
            m.keywords.emplace_back("CLASS", "low(1) high(1)");
            // Machines that can stop a step's processes and continue them.
            m.keywords.emplace_back("OPSYS", "OVX");
        }
        spec.stanza("low", "class", {{"priority", "0"}});
        spec.stanza("high", "class", {{"priority", "100"}});
        spec.set("MAX_STARTERS", "1");
        spec.set("SYSPRIO", "ClassSysprio");
        spec.set("PREEMPT_CLASS[high]", "ALL:SUSPEND { low }");
        spec.set("ACCT", "A_ON");
        spec.set("SCHEDULER_TYPE", "GANG");
        spec.set("GANG_MATRIX_TIME_SLICES", "2");
        spec.set("NEGOTIATOR_INTERVAL", "5");
        // The daemons' own reports are how a restarted central manager
        // learns of them (no master runs to tell them it is back): often
        // enough to wait for (every 5 s and every 10 s).
        spec.set("SCHEDD_INTERVAL", "5");
        spec.set("POLLS_PER_UPDATE", "2");
        configure(spec);
        c_ = std::make_unique<Cluster>(spec);
        ASSERT_TRUE(c_->ok()) << c_->error();
        know_machines(*c_);
        dir_ = c_->dir() + "/home/" + user_->name();
        std::string why;
        ASSERT_TRUE(make_user_dir(*user_, dir_, &why)) << why;
        ASSERT_TRUE(link_daemons(*c_, &why)) << why;
        WQ_START_MUNGE(*c_);
        cm_ = c_->startAndWait(kFirst, Daemon::Negotiator);
        ASSERT_NE(cm_, nullptr);
        ASSERT_NE(c_->startAndWait(kFirst, Daemon::Schedd), nullptr);
        for (const char* m : kMachines) ASSERT_NE(c_->startAndWait(m, Daemon::Startd), nullptr);
        const std::string cmLog = c_->logPath(kFirst, Daemon::Negotiator);
        ASSERT_TRUE(c_->waitForLog(cmLog, "The GANG scheduler will be used.", cm_, Ms(20000)));
        for (const char* m : kMachines)
            ASSERT_TRUE(c_->waitForLog(cmLog, std::string("Startd on machine ") + m + " is up", cm_, Ms(60000)));
        ASSERT_TRUE(c_->waitForLog(cmLog, "Schedd on machine node1 is up", cm_, Ms(60000)));
        writeTask();
    }

    // What a fixture of its own changes of the configuration above.
    virtual void configure(ClusterSpec&) {}

    void writeFile(const std::string& name, const std::string& text, int mode = 0644) {
        ASSERT_EQ(wqe2e::write_owned(dir_ + "/" + name, text, mode, user_->uid(), user_->gid()), "");
    }

    std::string submit(const std::string& name, const std::string& cls, int nodes, const std::string& program,
                       const std::string& args = "", const std::string& keywords = "") {
        // No node count (0) for a step whose keywords shape it otherwise.
        std::string jcf = "# @ job_name = " + name + "\n# @ class = " + cls + "\n# @ job_type = parallel\n" +
                          (nodes > 0 ? "# @ node = " + std::to_string(nodes) + "\n" : std::string()) +
                          "# @ wall_clock_limit = 300\n# @ executable = " + program + "\n";
        if (!args.empty()) jcf += "# @ arguments = " + args + "\n";
        jcf += keywords;
        jcf += "# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n";
        writeFile(name + ".cmd", jcf);
        RunResult r = run_as(*c_, *user_, kFirst, {command_program("wqsubmit"), name + ".cmd"}, dir_);
        const std::string job = submitted_job(r.out + r.err);
        EXPECT_TRUE(r.status.ok() && !job.empty()) << r.describe();
        return job.empty() ? "" : job + ".0";
    }
    RunResult as_user(const std::vector<std::string>& argv) {
        std::vector<std::string> full = argv;
        full[0] = command_program(argv[0]);
        return run_as(*c_, *user_, kFirst, full, dir_);
    }
    std::string listing(const std::string& step) { return as_user({"wqq", "-l", step}).out; }
    // The steps wqstatus -l says run on the machine.
    std::string runningOn(const std::string& machine) {
        for (const std::string& l : lines_with(as_user({"wqstatus", "-l", machine}).out, "Running Steps       = "))
            return l.substr(l.find('=') + 2);
        return "";
    }
    bool runsOn(const std::string& step, int machines) {
        int n = 0;
        for (const char* m : kMachines) n += runningOn(m).find(step) != std::string::npos ? 1 : 0;
        return n == machines;
    }
    // The task script: writes its pid into $2, runs until the file $1 appears.
    void writeTask() {
        writeFile("task.sh",
                  "#!/bin/sh\necho $$ >> \"$2\"\nn=0\nwhile [ ! -e \"$1\" ] && [ $n -lt 3000 ]; do sleep 0.1; "
                  "n=$((n + 1)); done\n",
                  0755);
    }
    // Whether some machine's start daemon logged a matrix whose slot on its
    // first CPU held `from` and a later one whose slot there holds `to`.
    bool slotPassed(const std::string& from, const std::string& to) {
        for (const char* m : kMachines) {
            const std::string text = wqe2e::read_file(c_->logPath(m, Daemon::Startd));
            const size_t first = text.find("gives " + std::string(m) + ": cpu 0: " + from + " ");
            if (first != std::string::npos &&
                text.find("gives " + std::string(m) + ": cpu 0: " + to + " ", first) != std::string::npos)
                return true;
        }
        return false;
    }
    // A step running the task script until its gate file appears.
    struct Task {
        std::string step, gate, pids;
    };
    Task submitTask(const std::string& name, const std::string& cls, int nodes, const std::string& keywords = "") {
        Task t{"", dir_ + "/" + name + ".gate", dir_ + "/" + name + ".pids"};
        t.step = submit(name, cls, nodes, dir_ + "/task.sh", t.gate + " " + t.pids, keywords);
        return t;
    }
    // Until wqq says the step runs and its task has started.
    ::testing::AssertionResult running(const Task& t) {
        if (t.step.empty()) return ::testing::AssertionFailure() << "the step was not submitted";
        ::testing::AssertionResult r =
            c_->waitFor([&] { return has(listing(t.step), "Status: Running") && !pids_in(t.pids).empty(); }, Ms(60000),
                        t.step + " running", cm_);
        return r ? r : r << "\n" << listing(t.step);
    }
    ::testing::AssertionResult gone(const std::string& step) {
        return c_->waitFor([&] { return !has(listing(step), "Status: "); }, Ms(60000), step + " left the queue", cm_);
    }
    // A peer script run from node2's address against the central manager.
    RunResult fromNode2(const std::string& script) {
        return c_->runPeer("node2", "connect " + c_->address(kFirst) + " " +
                                        std::to_string(c_->port(Port::NegotiatorStream)) +
                                        " from=" + c_->address("node2") + "\n" + script);
    }
    static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

    std::unique_ptr<TestUser> user_;
    std::string dir_;
    std::unique_ptr<Cluster> c_;
    Process* cm_ = nullptr;
};

// A step of class low on two machines runs; a step of class high on all
// three arrives and takes the machines: the low step's tasks stop (T), wqq
// says Preempted, wqstatus names the high step on every machine and the
// start daemons are given matrices whose slots hold the high step. The
// high step ends: the low step's slots come back to it, its tasks run
// again, wqq says Running, and the step ends normally.
TEST_F(Gang, AHigherClassStepStopsALowerOneOnItsMachinesAndTheLowerOneRunsAgainWhenItLeaves) {
    const Task low = submitTask("low", "low", 2);
    ASSERT_TRUE(running(low));
    const std::vector<pid_t> lowTasks = pids_in(low.pids);
    EXPECT_TRUE(all_in(lowTasks, "SR"));

    const Task high = submitTask("high", "high", 3);
    ASSERT_FALSE(high.step.empty());
    // wqq says which step preempted it.
    std::string lowText, highText;
    ASSERT_TRUE(c_->waitFor(
        [&] {
            lowText = listing(low.step);
            highText = listing(high.step);
            return has(lowText, "Status: Preempted (system-initiated-" + high.step + ")") &&
                   has(highText, "Status: Running") && !pids_in(high.pids).empty() && all_in(lowTasks, "T");
        },
        Ms(90000), "the low step stopped, the high step running on three machines", cm_))
        << lowText << "\n----\n"
        << highText;
    EXPECT_TRUE(all_in(pids_in(high.pids), "SR"));
    ASSERT_TRUE(c_->waitFor([&] { return runsOn(high.step, 3) && runsOn(low.step, 0); }, Ms(30000),
                            "wqstatus shows the high step on every machine", cm_));
    ASSERT_TRUE(c_->waitFor([&] { return slotPassed(low.step, high.step); }, Ms(30000),
                            "a slot of the low step given to the high one", cm_));

    std::ofstream(high.gate) << "x";
    ASSERT_TRUE(c_->waitFor(
        [&] {
            lowText = listing(low.step);
            return has(lowText, "Status: Running") && all_in(lowTasks, "SR");
        },
        Ms(90000), "the low step running again", cm_))
        << lowText;
    ASSERT_TRUE(c_->waitFor([&] { return runsOn(low.step, 2) && runsOn(high.step, 0); }, Ms(30000),
                            "wqstatus shows the low step on two machines", cm_));
    ASSERT_TRUE(c_->waitFor([&] { return slotPassed(high.step, low.step); }, Ms(30000),
                            "the low step's slot given back to it", cm_));
    std::ofstream(low.gate) << "x";
    ASSERT_TRUE(gone(low.step)) << listing(low.step);
}

// A step of two machines runs; a second step of two machines of the same
// class waits (one machine is free, and the class preempts none); it
// starts once the first is cancelled, on the slots the first left. A start
// daemon that asks for its matrices again is sent them.
TEST_F(Gang, AWaitingStepTakesTheSlotsOfAStepThatLeaves) {
    const Task a = submitTask("a", "low", 2);
    ASSERT_TRUE(running(a));
    ASSERT_TRUE(c_->waitFor([&] { return runsOn(a.step, 2); }, Ms(30000), "a on two machines", cm_));

    LogWatch log(c_->logPath(kFirst, Daemon::Negotiator), true);
    const Task b = submitTask("b", "low", 2);
    ASSERT_FALSE(b.step.empty());
    // A cycle has looked at b and left it waiting: one machine is free.
    ASSERT_TRUE(log.waitFor("Looking at step " + b.step, Ms(60000), cm_));
    ASSERT_TRUE(log.waitFor("Do_Gang_dispatching_time", Ms(60000), cm_));
    EXPECT_TRUE(has(listing(b.step), "Status: Idle")) << listing(b.step);
    EXPECT_TRUE(pids_in(b.pids).empty());

    RunResult r = as_user({"wqcancel", a.step});
    ASSERT_TRUE(r.status.ok()) << r.describe();
    ASSERT_TRUE(running(b));
    ASSERT_TRUE(c_->waitFor([&] { return runsOn(b.step, 2); }, Ms(30000), "b on two machines", cm_));
    ASSERT_TRUE(gone(a.step)) << listing(a.step);
    // A machine's start daemon was given its slot for a, then for b.
    ASSERT_TRUE(c_->waitFor([&] { return slotPassed(a.step, b.step); }, Ms(30000), "a slot of a given to b", cm_));

    // node2's start daemon asks for its matrices again: the central
    // manager sends them (the daemon reads one more matrix list).
    const std::string startdLog = c_->logPath("node2", Daemon::Startd);
    auto lists = [&] {
        const std::string text = wqe2e::read_file(startdLog);
        int n = 0;
        for (size_t at = text.find("Reading matricies from buffer"); at != std::string::npos;
             at = text.find("Reading matricies from buffer", at + 1))
            ++n;
        return n;
    };
    const int before = lists();
    RunResult ask = fromNode2("send RequestMatrixCmd\nend\nexpect body Ack value=1\neot\n");
    ASSERT_TRUE(ask.status.ok()) << ask.describe();
    ASSERT_TRUE(c_->waitFor([&] { return lists() > before; }, Ms(30000), "node2 given its matrices again", cm_));

    std::ofstream(b.gate) << "x";
    ASSERT_TRUE(gone(b.step)) << listing(b.step);
}

// An administrator preempts a running parallel step with wqpreempt: its
// task stops (T) and wqq says Preempted; wqpreempt -r lets it run again
// (the gang cycle gives it its slots back) and it ends normally.
TEST_F(Gang, WqpreemptStopsAStepAndWqpreemptRLetsItRunAgain) {
    const Task t = submitTask("s", "low", 2);
    ASSERT_TRUE(running(t));
    const std::vector<pid_t> tasks = pids_in(t.pids);
    const std::string& step = t.step;

    RunResult r = c_->run(kFirst, {command_program("wqpreempt"), step}, Ms(60000));
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    ASSERT_TRUE(
        c_->waitFor([&] { return has(listing(step), "Status: Preempted (user-initiated)") && all_in(tasks, "T"); },
                    Ms(60000), "the step preempted, its task stopped", cm_))
        << listing(step);

    r = c_->run(kFirst, {command_program("wqpreempt"), "-r", step}, Ms(60000));
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    ASSERT_TRUE(c_->waitFor([&] { return has(listing(step), "Status: Running") && all_in(tasks, "SR"); }, Ms(60000),
                            "the step running again", cm_))
        << listing(step);
    EXPECT_TRUE(runsOn(step, 2));
    std::ofstream(t.gate) << "x";
    ASSERT_TRUE(gone(step)) << listing(step);
}

// An administrator gives a running step execution factor 2 (wqmodify -x):
// the matrices go out expanded, the step's slice twice in each turn, and
// whole: the machine that does not run the step is given the new matrix
// too, with the three slices every machine now switches at.
TEST_F(Gang, AnExecutionFactorOfTwoGivesTheStepTwoSlicesOnEveryMachinesMatrix) {
    const Task t = submitTask("x", "low", 2);
    ASSERT_TRUE(running(t));
    ASSERT_TRUE(c_->waitFor([&] { return runsOn(t.step, 2); }, Ms(30000), "the step on two machines", cm_));
    RunResult r = c_->run(kFirst, {command_program("wqmodify"), "-x", "2", t.step}, Ms(60000));
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    for (const char* m : kMachines) {
        const bool runs = runningOn(m).find(t.step) != std::string::npos;
        const std::string row = std::string("gives ") + m +
                                ": cpu 0: " + (runs ? t.step + " " + t.step + " -" : std::string("- - -")) + "\n";
        ASSERT_TRUE(c_->waitFor([&] { return has(wqe2e::read_file(c_->logPath(m, Daemon::Startd)), row); }, Ms(60000),
                                std::string(m) + " given the expanded matrix", cm_))
            << row;
    }
    EXPECT_TRUE(has(listing(t.step), "Execution Factor: 2")) << listing(t.step);
    std::ofstream(t.gate) << "x";
    ASSERT_TRUE(gone(t.step)) << listing(t.step);
}

// No master runs under this scheduler, so the central manager itself tells
// the start daemons that a matrix is cancelled. A notice that a matrix was
// not delivered (as a forwarding master would send it) makes the central
// manager cancel the matrix on every machine it names and send it again:
// each start daemon of the step's machines logs the cancellation and then
// the same matrix once more.
TEST_F(Gang, AMatrixNotDeliveredIsCancelledOnItsMachinesAndSentAgainWithoutAMaster) {
    const Task t = submitTask("m", "low", 2);
    ASSERT_TRUE(running(t));
    ASSERT_TRUE(c_->waitFor([&] { return runsOn(t.step, 2); }, Ms(30000), "the step on two machines", cm_));
    // The newest matrix node2 was given that holds the step.
    const std::string startdLog = c_->logPath("node2", Daemon::Startd);
    const std::string head = "Startd: Gang Scheduling Matrix ";
    std::string id;
    ASSERT_TRUE(c_->waitFor(
        [&] {
            for (const std::string& l : lines_with(wqe2e::read_file(startdLog), head)) {
                const size_t at = l.find(head) + head.size(), gives = l.find(" gives node2: ", at);
                if (gives != std::string::npos && l.find(t.step, gives) != std::string::npos)
                    id = l.substr(at, gives - at);
            }
            return !id.empty();
        },
        Ms(30000), "node2 given a matrix with the step", cm_));
    const long long seconds = ctime_seconds(id);
    ASSERT_GT(seconds, 0) << id;
    auto count = [&](const std::string& file, const std::string& part) {
        const std::string text = wqe2e::read_file(file);
        int n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    std::vector<std::string> machines;
    for (const char* m : kMachines)
        if (count(c_->logPath(m, Daemon::Startd), head + id + " gives ") > 0) machines.push_back(m);
    ASSERT_GE(machines.size(), 2u);

    RunResult r = fromNode2("send CannotSendGangSchedulingMatrixCmd\nrecord 78\nfield 52201\nelem int64 " +
                            std::to_string(seconds) + "\nrecord-end\nend\neot\n");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    for (const std::string& m : machines) {
        const std::string log = c_->logPath(m, Daemon::Startd);
        ASSERT_TRUE(c_->waitFor(
            [&] {
                const std::string text = wqe2e::read_file(log);
                const size_t cancelled = text.find(head + id + " is cancelled");
                return cancelled != std::string::npos &&
                       text.find(head + id + " gives ", cancelled) != std::string::npos;
            },
            Ms(60000), m + " told of the cancellation and given the matrix again", cm_));
    }
    EXPECT_TRUE(has(listing(t.step), "Status: Running")) << listing(t.step);
    std::ofstream(t.gate) << "x";
    ASSERT_TRUE(gone(t.step)) << listing(t.step);
}

// The central manager is killed and started again (no master runs to
// tell the daemons so): the schedule daemon's next report makes it ask for
// the daemon's jobs again, and the start daemons' next reports give it
// their machines; the running step is seen Running again and a step
// submitted while it was down is scheduled on the free machine.
TEST_F(Gang, ARestartedCentralManagerLearnsTheScheduleDaemonsStepsAgain) {
    const Task a = submitTask("r", "low", 2);
    ASSERT_TRUE(running(a));
    const std::vector<pid_t> tasks = pids_in(a.pids);
    cm_->kill();
    const Task b = submitTask("w", "low", 1);
    ASSERT_FALSE(b.step.empty());
    cm_ = c_->startAndWait(kFirst, Daemon::Negotiator);
    ASSERT_NE(cm_, nullptr);
    ASSERT_TRUE(c_->waitFor([&] { return has(listing(a.step), "Status: Running") && runsOn(a.step, 2); }, Ms(60000),
                            "the running step known again", cm_))
        << listing(a.step);
    EXPECT_TRUE(all_in(tasks, "SR"));
    ASSERT_TRUE(running(b));
    std::ofstream(a.gate) << "x";
    std::ofstream(b.gate) << "x";
    ASSERT_TRUE(gone(a.step)) << listing(a.step);
    ASSERT_TRUE(gone(b.step)) << listing(b.step);
}

}  // namespace

namespace {

// The parallel environment's report of the task pids (TaskInstancePidsUpdate,
// as the master of a parallel step sends it to its own starter): the
// starter records the pids on this machine's task instances in list order
// (the master's first, then the task's), takes no more than it has
// instances, and says whether each pid's process group is one of the
// step's task processes.
TEST_F(Gang, TheReportedTaskPidsAreRecordedInListOrder) {
    std::string why;
    ASSERT_TRUE(c_->linkProgram("wqtaskstart", build_dir() + "/bin/wqtaskstart", &why)) << why;
    ASSERT_TRUE(c_->linkProgram("wqtestpeer", peer_program(), &why)) << why;
    const std::string bin = c_->releaseDir() + "/bin";
    // Each task writes its process group (the task process leads it) and
    // its machine's directory.
    writeFile("pidtask.sh",
              "#!/bin/sh\nset -- $(cat /proc/$$/stat)\necho \"$5 $WAVEQ_COMM_DIR\" > " + dir_ + "/tpid.new.$$\nmv " +
                  dir_ + "/tpid.new.$$ " + dir_ + "/tpid.$(basename $WAVEQ_COMM_DIR)." + "$$\nwhile [ ! -f " + dir_ +
                  "/tgate ]; do sleep 0.1; done\n",
              0755);
    // The master finds the task of its own machine and, as itself (exec),
    // sends the list: its own pid, the task's, and one more that no
    // instance takes.
    writeFile("pidmaster.sh",
              "#!/bin/sh\ni=0\nfor h in $WAVEQ_PROCESSOR_LIST; do\n  (" + bin + "/wqtaskstart -t $i $h " + dir_ +
                  "/pidtask.sh > " + dir_ +
                  "/pidtask.$i.out 2>&1) &\n  i=$((i+1))\ndone\nmine=\n"
                  "while [ -z \"$mine\" ]; do\n  for f in " +
                  dir_ +
                  "/tpid.*; do\n    [ -f \"$f\" ] || continue\n    read p d < \"$f\"\n"
                  "    [ \"$d\" = \"$WAVEQ_COMM_DIR\" ] && mine=$p\n  done\n  [ -n \"$mine\" ] || sleep 0.1\ndone\n"
                  "printf 'connect-unix %s/.%s_child_sun\\nsend 122\\nint 3\\nint %s\\nint %s\\nint %s\\nend\\n"
                  "expect int 1\\n' \"$WAVEQ_COMM_DIR\" \"$WAVEQ_STEP_ID\" $$ \"$mine\" \"$mine\" > " +
                  dir_ + "/pids.peer\necho $$ $mine > " + dir_ + "/pids.sent\nexec " + bin + "/wqtestpeer " + dir_ +
                  "/pids.peer > " + dir_ + "/pids.out 2>&1\n",
              0755);
    const std::string step = submit("pids", "low", 2, dir_ + "/pidmaster.sh", "", "# @ environment = COPY_ALL\n");
    ASSERT_FALSE(step.empty());
    ASSERT_TRUE(c_->waitFor([&] { return wqe2e::read_file(dir_ + "/pids.out").find("done") != std::string::npos; },
                            Ms(120000), "the master's pid report answered", cm_))
        << wqe2e::read_file(dir_ + "/pids.out");
    std::istringstream sent(wqe2e::read_file(dir_ + "/pids.sent"));
    std::string master, task;
    sent >> master >> task;
    ASSERT_FALSE(master.empty() || task.empty());
    const std::vector<std::string> lines = {
        "Task -1: process id " + master + " (entry 0 of the list) recorded; process group " + master +
            " is a process of this step.",
        "process id " + task + " (entry 1 of the list) recorded; process group " + task + " is a process of this step.",
        "Task instance process ids updated: 3 received, 2 taken."};
    std::string where;
    const bool seen = c_->waitFor(
        [&] {
            for (const char* m : kMachines) {
                const std::string log = wqe2e::read_file(c_->logPath(m, Daemon::Starter));
                bool all = true;
                for (const std::string& l : lines) all = all && log.find(l) != std::string::npos;
                if (all) where = m;
            }
            return !where.empty();
        },
        Ms(30000), "the starter's record of the pids", cm_);
    std::ofstream(dir_ + "/tgate") << "x";
    ASSERT_TRUE(seen) << "master " << master << ", task " << task;
    // The entry past this machine's instances is no instance's.
    EXPECT_EQ(wqe2e::read_file(c_->logPath(where, Daemon::Starter)).find("(entry 2 of the list)"), std::string::npos);
    ASSERT_TRUE(gone(step)) << listing(step);
}

// A parallel step on two machines under the gang scheduler: its master
// (the executable, on the primary machine) starts one task on each machine
// of its processor list with wqtaskstart, as a parallel launcher would;
// each task runs on its own machine and the step ends normally.
TEST_F(Gang, AParallelStepsTasksRunOnEachOfItsMachines) {
    std::string why;
    ASSERT_TRUE(c_->linkProgram("wqtaskstart", build_dir() + "/bin/wqtaskstart", &why)) << why;
    writeFile("ptask.sh", "#!/bin/sh\necho task=$1 dir=$WAVEQ_COMM_DIR\n", 0755);
    writeFile("pmaster.sh",
              "#!/bin/sh\ni=0\nfor h in $WAVEQ_PROCESSOR_LIST; do\n  (" + c_->releaseDir() +
                  "/bin/wqtaskstart -t $i $h " + dir_ + "/ptask.sh $i > " + dir_ +
                  "/ptask.$i.out 2>&1) &\n  i=$((i+1))\ndone\nwait\n",
              0755);
    // The launcher reads the cluster's configuration as the submitter does.
    const std::string step = submit("p", "low", 2, dir_ + "/pmaster.sh", "", "# @ environment = COPY_ALL\n");
    ASSERT_FALSE(step.empty());
    ASSERT_TRUE(gone(step)) << listing(step);
    std::map<std::string, int> where;
    for (int i = 0; i < 2; ++i) {
        const std::string out = wqe2e::read_file(dir_ + "/ptask." + std::to_string(i) + ".out");
        EXPECT_NE(out.find("task=" + std::to_string(i) + " "), std::string::npos) << i << ": " << out;
        for (const char* m : kMachines)
            if (out.find(std::string("/machines/") + m + "/") != std::string::npos) ++where[m];
    }
    EXPECT_EQ(where.size(), 2u);
    for (const auto& [m, n] : where) EXPECT_EQ(n, 1) << m;
}

}  // namespace

namespace {

// The central manager's lines that give a step's map of machines.
std::vector<std::string> map_lines(const std::string& log, const std::string& step) {
    return lines_with(wqe2e::read_file(log), "AR: Step " + step + " vector[0]: ");
}

// Under the gang scheduler a machine's starters as configured (1 here)
// must hold one block of a blocked step's tasks. A step of blocks of two
// is given no machine (its map holds none) and stays Idle while a step
// blocked by one runs a task on each of two machines, and still after the
// machines are free again; wqq -s says that no machine can run its block.
TEST_F(Gang, AStepWhoseBlockExceedsTheMachinesStartersIsNeverPlacedWhileOneThatFitsRuns) {
    const std::string cmLog = c_->logPath(kFirst, Daemon::Negotiator);
    const Task big = submitTask("big", "low", 0, "# @ total_tasks = 2\n# @ blocking = 2\n");
    ASSERT_FALSE(big.step.empty());
    auto refused = [&] {
        int maps = 0;
        for (const std::string& l : map_lines(cmLog, big.step)) {
            if (l.empty() || l.back() != '>') continue;  // a line still being written
            if (l.compare(l.size() - 2, 2, "<>") != 0) return false;
            ++maps;
        }
        return maps > 0 && has(listing(big.step), "Status: Idle");
    };
    ASSERT_TRUE(c_->waitFor(refused, Ms(60000), "the big step mapped to no machine and Idle", cm_))
        << listing(big.step);
    EXPECT_TRUE(has(wqe2e::read_file(cmLog), "total_tasks = 2, blocking factor = 2, remainder = 0, max_smp_tasks = 1"));
    // wqq -s gives the reason it waits.
    const RunResult why = as_user({"wqq", "-s", big.step});
    EXPECT_TRUE(has(why.out, "No machine in the Waveqor cluster can run a block of 2 task(s) of this job step."))
        << why.describe();

    const Task fits = submitTask("fits", "low", 0, "# @ total_tasks = 2\n# @ blocking = 1\n");
    ASSERT_TRUE(running(fits));
    ASSERT_TRUE(c_->waitFor([&] { return runsOn(fits.step, 2); }, Ms(30000), "fits on two machines", cm_));
    EXPECT_TRUE(has(listing(big.step), "Status: Idle")) << listing(big.step);
    std::ofstream(fits.gate) << "x";
    ASSERT_TRUE(gone(fits.step)) << listing(fits.step);

    // A cycle after the machines were freed looks at the big step again
    // and leaves it waiting.
    LogWatch log(cmLog, true);
    ASSERT_TRUE(log.waitFor("Looking at step " + big.step, Ms(60000), cm_));
    ASSERT_TRUE(log.waitFor("Do_Gang_dispatching_time", Ms(60000), cm_));
    EXPECT_TRUE(refused()) << listing(big.step);
    EXPECT_TRUE(pids_in(big.pids).empty());
    RunResult r = as_user({"wqcancel", big.step});
    ASSERT_TRUE(r.status.ok()) << r.describe();
    ASSERT_TRUE(gone(big.step)) << listing(big.step);
}

// Machines whose MAX_STARTERS is not limited (-1) and whose class takes
// two steps' tasks.
class GangUnlimitedStarters : public Gang {
protected:
    void configure(ClusterSpec& spec) override {
        spec.set("MAX_STARTERS", "-1");
        for (MachineSpec& m : spec.machines)
            for (auto& kw : m.keywords)
                if (kw.first == "CLASS") kw.second = "low(2) high(2)";
    }
};

// A step of one block of two tasks runs both on one machine: the machine's
// unlimited starters hold the block.
TEST_F(GangUnlimitedStarters, AMachineWithoutAStartersLimitTakesAWholeBlock) {
    const std::string cmLog = c_->logPath(kFirst, Daemon::Negotiator);
    const Task t = submitTask("block", "low", 0, "# @ total_tasks = 2\n# @ blocking = 2\n");
    ASSERT_TRUE(running(t));
    ASSERT_TRUE(c_->waitFor([&] { return runsOn(t.step, 1); }, Ms(30000), "the block on one machine", cm_));
    const std::string text = wqe2e::read_file(cmLog);
    EXPECT_TRUE(has(text, "total_tasks = 2, blocking factor = 2, remainder = 0, max_smp_tasks = -1"));
    EXPECT_TRUE(has(text, "Pass Gang max_smp_task check"));
    std::ofstream(t.gate) << "x";
    ASSERT_TRUE(gone(t.step)) << listing(t.step);
}

}  // namespace
