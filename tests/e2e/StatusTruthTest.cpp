// What wqstatus shows of machines that run steps, against real daemons on
// three machines: the Run column counts the steps that run on each machine
// whatever the start and schedule daemons report in between, the Startd
// column agrees with it, the schedule daemon's InQ and Act follow its
// queue, and a drained start daemon with a step still running is Draining
// until the step ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "E2eTools.h"
#include "ThreeMachines.h"

namespace {

using namespace wqtest;
using wqe2e::ThreeMachines;

using wqe2e::has;
using wqe2e::kGate;

// wqstatus -r's line of each machine, without the name.
std::map<std::string, std::string> rawRows(ThreeMachines& t, const std::vector<std::string>& columns) {
    std::vector<std::string> argv = {"wqstatus", "-r", "%n"};
    argv.insert(argv.end(), columns.begin(), columns.end());
    RunResult r = t.command(0, argv);
    std::map<std::string, std::string> out;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) {
        const size_t bang = l.find('!');
        if (bang != std::string::npos) out[l.substr(0, bang)] = l.substr(bang + 1);
    }
    return out;
}

class StatusTruth : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(t.start({{"NEGOTIATOR_INTERVAL", "2"},
                                         {"POLLING_FREQUENCY", "1"},
                                         {"POLLS_PER_UPDATE", "2"},
                                         {"SCHEDD_INTERVAL", "2"},
                                         {"MAX_STARTERS", "1"}}));
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "gate.sh", kGate, 0755));
    }

    // Submits a step bound to `machine` that runs until `gate` is opened;
    // its step identifier.
    std::string submitOn(const std::string& machine, const std::string& gate) {
        const std::string dir = t.userDirs[0];
        const std::string file = "on_" + machine + ".cmd";
        t.writeUserFile(0, file,
                        "# @ job_name = on_" + machine + "\n# @ executable = " + dir +
                            "/gate.sh\n# @ arguments = " + dir + "/" + gate + "\n# @ requirements = (Machine == \"" +
                            machine + "\")\n# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n");
        RunResult r = t.submit(0, file);
        EXPECT_TRUE(r.status.ok()) << r.describe();
        const std::string job = submitted_job(r.out + r.err);
        EXPECT_FALSE(job.empty()) << r.describe();
        return job.empty() ? "" : job + ".0";
    }
    void open(const std::string& gate) { t.writeUserFile(0, gate, ""); }

    // Waits until wqstatus -r with `columns` gives `want` for every machine named there.
    ::testing::AssertionResult rowsBecome(const std::vector<std::string>& columns,
                                          const std::map<std::string, std::string>& want, const std::string& what) {
        std::map<std::string, std::string> last;
        auto ok = t.c->waitFor(
            [&] {
                last = rawRows(t, columns);
                for (const auto& [m, row] : want)
                    if (last[m] != row) return false;
                return true;
            },
            Ms(90000), what, t.masters[wqe2e::kFirst]);
        if (!ok) {
            std::string got;
            for (const auto& [m, row] : last) got += "\n  " + m + "!" + row;
            return ok << "; last rows:" << got;
        }
        return ok;
    }

    ThreeMachines t;
};

TEST_F(StatusTruth, RunStartdInQAndActFollowTheStepsOnTwoMachines) {
    // One step on node1 (which also runs the schedule daemon), one on node2.
    const std::string a = submitOn("node1", "a.open");
    const std::string b = submitOn("node2", "b.open");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    // Each start daemon has reported its starter busy: both reports have
    // come in since the steps started, and the schedule daemon's too.
    ASSERT_TRUE(rowsBecome({"%sts"}, {{"node1", "Busy"}, {"node2", "Busy"}}, "both start daemons report Busy"));
    ASSERT_TRUE(rowsBecome({"%inq", "%act"}, {{"node1", "2!2"}}, "the schedule daemon's two steps are dispatched"));
    // Then, on every later report: one step runs on each, none on node3.
    LogWatch reports(t.log(wqe2e::kFirst, Daemon::Negotiator), true);
    for (int i = 0; i < 3; ++i) {
        std::map<std::string, std::string> rows = rawRows(t, {"%sts", "%r", "%inq", "%act"});
        EXPECT_EQ(rows["node1"], "Busy!1!2!2") << "report " << i;
        EXPECT_EQ(rows["node2"], "Busy!1!0!0") << "report " << i;
        EXPECT_EQ(rows["node3"], "Idle!0!0!0") << "report " << i;
        for (const char* m : {"node1", "node2"})
            ASSERT_TRUE(
                reports.waitFor("STARTD update for \"" + std::string(m) + "\"", Ms(30000), t.masters[wqe2e::kFirst]));
    }
    RunResult l = t.command(0, {"wqstatus", "-l", "node2"});
    EXPECT_TRUE(has(l, "Running             = 1\n")) << l.describe();
    EXPECT_TRUE(has(l, "Running Steps       = " + b + "\n")) << l.describe();
    RunResult l1 = t.command(0, {"wqstatus", "-l", "node1"});
    EXPECT_TRUE(has(l1, "Running Steps       = " + a + "\n")) << l1.describe();
    EXPECT_TRUE(has(l1, "TotalJobs           = 2\n")) << l1.describe();

    // node2's start daemon drained while its step runs: Draining, shown
    // "Drning", until the step ends; then Drained, "Drned", with none running.
    RunResult d = t.c->run("node1", {command_program("wqctl"), "-h", "node2", "drain", "startd"}, Ms(60000));
    ASSERT_TRUE(d.status.exitedWith(0)) << d.describe();
    ASSERT_TRUE(rowsBecome({"%sts", "%r"}, {{"node2", "Draining!1"}}, "node2 is Draining with its step"));
    RunResult s = t.command(0, {"wqstatus", "node2"});
    EXPECT_TRUE(has(s, " Drning   1 ")) << s.describe();
    open("b.open");
    ASSERT_TRUE(rowsBecome({"%sts", "%r"}, {{"node2", "Drained!0"}}, "node2 is Drained once its step ended"));
    s = t.command(0, {"wqstatus", "node2"});
    EXPECT_TRUE(has(s, " Drned    0 ")) << s.describe();

    // The queue empties: the schedule daemon's figures follow it.
    open("a.open");
    ASSERT_TRUE(rowsBecome({"%sts", "%r", "%inq", "%act"}, {{"node1", "Idle!0!0!0"}}, "node1 idle, its queue empty"));
}

}  // namespace

namespace {

// wqq -r's state of a step ("" when it lists none).
std::string stateOf(ThreeMachines& t, const std::string& step) {
    RunResult r = t.command(0, {"wqq", "-r", "%id", "%st", step});
    const std::string head = step + "!";
    return r.out.rfind(head, 0) == 0 ? r.out.substr(head.size(), r.out.find('\n') - head.size()) : "";
}

TEST_F(StatusTruth, AReleasedStepIsNoLongerHeldInWqqOrInTheHeldFigure) {
    // Submitted on user hold by its job command file; no machine matches it.
    t.writeUserFile(0, "held.cmd",
                    "# @ job_name = held\n# @ executable = /bin/true\n# @ hold = user\n"
                    "# @ requirements = (Machine == \"nowhere\")\n# @ output = /dev/null\n# @ error = /dev/null\n"
                    "# @ queue\n");
    RunResult r = t.submit(0, "held.cmd");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    const std::string job = submitted_job(r.out + r.err);
    ASSERT_FALSE(job.empty()) << r.describe();
    const std::string step = job + ".0";
    auto heldFigure = [&](const std::string& want) {
        RunResult l;
        return t.c->waitFor(
            [&] {
                l = t.command(0, {"wqstatus", "-l", "node1"});
                return has(l, "Held                = " + want + "\n");
            },
            Ms(60000), "wqstatus -l says Held " + want, t.masters[wqe2e::kFirst]);
    };
    ASSERT_TRUE(t.c->waitFor([&] { return stateOf(t, step) == "H"; }, Ms(60000), "the step is listed H"));
    EXPECT_TRUE(heldFigure("1"));
    // Its owner releases it: Idle in wqq, and no longer counted as held.
    RunResult rel = t.command(0, {"wqhold", "-r", step});
    ASSERT_TRUE(rel.status.exitedWith(0)) << rel.describe();
    EXPECT_TRUE(t.c->waitFor([&] { return stateOf(t, step) == "I"; }, Ms(60000), "the released step is listed I"))
        << stateOf(t, step);
    EXPECT_TRUE(heldFigure("0"));
    // Held again by wqhold and released again: the same two states.
    RunResult hold = t.command(0, {"wqhold", step});
    ASSERT_TRUE(hold.status.exitedWith(0)) << hold.describe();
    EXPECT_TRUE(t.c->waitFor([&] { return stateOf(t, step) == "H"; }, Ms(60000), "the step is held again"));
    EXPECT_TRUE(heldFigure("1"));
    rel = t.command(0, {"wqhold", "-r", step});
    ASSERT_TRUE(rel.status.exitedWith(0)) << rel.describe();
    EXPECT_TRUE(t.c->waitFor([&] { return stateOf(t, step) == "I"; }, Ms(60000), "released again"));
    EXPECT_TRUE(heldFigure("0"));
}

}  // namespace

namespace {

// The starters the process `parent` runs now (its children named Waveq_starter).
int startersOf(pid_t parent) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // pid (comm) state ppid ...: comm may hold blanks, so read after its ')'.
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && stat.substr(open + 1, close - open - 1).rfind("Waveq_starter", 0) == 0) ++n;
    }
    return n;
}

TEST_F(StatusTruth, AFlushVacatesTheRunningStepAndWqstatusShowsTheMachineFlushed) {
    const std::string a = submitOn("node2", "a.open");
    ASSERT_FALSE(a.empty());
    ASSERT_TRUE(t.c->waitFor([&] { return stateOf(t, a) == "R"; }, Ms(60000), "the step runs on node2"));
    RunResult f = t.c->run("node1", {command_program("wqctl"), "-h", "node2", "flush"}, Ms(60000));
    ASSERT_TRUE(f.status.exitedWith(0)) << f.describe();
    // Vacated back to the queue: node2 is the only machine it may run on,
    // and a flushed machine starts nothing, so it waits there.
    EXPECT_TRUE(t.c->waitFor([&] { return stateOf(t, a) == "I"; }, Ms(90000), "the flushed step is back in the queue"))
        << stateOf(t, a);
    EXPECT_TRUE(rowsBecome({"%sts", "%r"}, {{"node2", "Flush!0"}}, "node2 is Flush with no step"));
    // Resumed, the machine takes steps again: the vacated step runs there
    // again at once.
    RunResult r = t.c->run("node1", {command_program("wqctl"), "-h", "node2", "resume", "startd"}, Ms(60000));
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_TRUE(rowsBecome({"%sts", "%r"}, {{"node2", "Busy!1"}}, "node2 runs the step again after resume"));
    open("a.open");
}

TEST_F(StatusTruth, AReconfigResizesThePrestartedStarters) {
    std::string why;
    t.c->spec().set("PRESTARTED_STARTERS", "2");
    t.c->spec().set("MAX_STARTERS", "2");
    ASSERT_TRUE(t.c->writeFiles(&why)) << why;
    auto reconfig = [&] {
        RunResult r = t.c->run("node1", {command_program("wqctl"), "-h", "node2", "reconfig"}, Ms(60000));
        ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    };
    const std::vector<pid_t> startds = daemon_pids(*t.c, "node2", "Startd");
    ASSERT_FALSE(startds.empty());
    const pid_t startd = startds.back();
    LogWatch log(t.log("node2", Daemon::Startd), true);
    ASSERT_NO_FATAL_FAILURE(reconfig());
    EXPECT_TRUE(t.c->waitFor([&] { return startersOf(startd) == 2; }, Ms(60000), "two prestarted starters"))
        << startersOf(startd);
    // Down to one: the other is killed, the one kept rereads its configuration.
    t.c->spec().set("PRESTARTED_STARTERS", "1");
    ASSERT_TRUE(t.c->writeFiles(&why)) << why;
    ASSERT_NO_FATAL_FAILURE(reconfig());
    EXPECT_TRUE(log.waitFor("is told to reread its configuration", Ms(60000), t.masters["node2"]));
    EXPECT_TRUE(t.c->waitFor([&] { return startersOf(startd) == 1; }, Ms(60000), "one prestarted starter"))
        << startersOf(startd);
    // None: the idle starters go.
    t.c->spec().set("PRESTARTED_STARTERS", "0");
    ASSERT_TRUE(t.c->writeFiles(&why)) << why;
    ASSERT_NO_FATAL_FAILURE(reconfig());
    EXPECT_TRUE(t.c->waitFor([&] { return startersOf(startd) == 0; }, Ms(60000), "no prestarted starter"))
        << startersOf(startd);
}

}  // namespace

namespace {

TEST_F(StatusTruth, WqqXListsTheNamedJobAndTheNamedStepOfAnother) {
    const std::string nowhere =
        "# @ executable = /bin/true\n# @ requirements = (Machine == \"nowhere\")\n# @ output = /dev/null\n"
        "# @ error = /dev/null\n# @ queue\n";
    t.writeUserFile(0, "two.cmd", "# @ job_name = two\n" + nowhere + nowhere);
    std::string jobs[2];
    for (std::string& j : jobs) {
        RunResult r = t.submit(0, "two.cmd");
        ASSERT_TRUE(r.status.ok()) << r.describe();
        j = submitted_job(r.out + r.err);
        ASSERT_FALSE(j.empty()) << r.describe();
    }
    ASSERT_TRUE(t.c->waitFor([&] { return stateOf(t, jobs[1] + ".1") == "I"; }, Ms(60000), "both jobs queued"));
    // The schedule daemon answers: the first job whole, of the second only the step named.
    RunResult x = t.command(0, {"wqq", "-x", jobs[0], jobs[1] + ".1"});
    ASSERT_TRUE(x.status.exitedWith(0)) << x.describe();
    std::vector<std::string> ids;
    std::istringstream in(x.out);
    for (std::string l; std::getline(in, l);)
        if (l.rfind("node1.", 0) == 0) ids.push_back(l.substr(0, l.find(' ')));
    std::sort(ids.begin(), ids.end());
    const std::vector<std::string> want = {jobs[0] + ".0", jobs[0] + ".1", jobs[1] + ".1"};
    EXPECT_EQ(ids, want) << x.out;
}

}  // namespace
