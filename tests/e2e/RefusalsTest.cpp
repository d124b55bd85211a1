// What a start daemon refuses to run is refused with its reason, and the
// reason is where the owner looks: in `wqq -l` for the step and in the
// schedule daemon's log. A step refused on every machine is offered again
// until it reaches MAX_JOB_REJECT, then held, so nothing waits for ever;
// cancelled, it leaves the system. A parallel step under the default
// scheduler is refused when it arrives, with its reason. A reread of a
// user's limit of running jobs lets a waiting step start without a restart.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Queried.h"
#include "ThreeMachines.h"

namespace {

using namespace wqtest;
using wqe2e::ThreeMachines;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The long listing's block of one step.
std::string step_block(const std::string& listing, const std::string& step) {
    const size_t at = listing.find("=============== Job Step " + step + " ===============");
    if (at == std::string::npos) return std::string();
    const size_t end = listing.find("=============== Job Step ", at + 1);
    return listing.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

bool step_runs(ThreeMachines& t, const std::string& step) {
    for (const std::string& l : lines_with(read_file(t.log(wqe2e::kFirst, Daemon::Schedd)), step + " state change"))
        if (l.find("->Running") != std::string::npos) return true;
    return false;
}

// A step that runs until the file $1 appears (about ten minutes at most:
// a step held at a limit must not see the running one end by itself,
// however long a loaded machine takes over the waits between).
constexpr const char* kGate =
    "#!/bin/sh\nn=0\nwhile [ ! -e \"$1\" ] && [ $n -lt 6000 ]; do sleep 0.1; n=$((n + 1)); done\n";

struct RefusedKind {
    const char* name;
    const char* keywords;  // job command file lines that make the step of this kind
    const char* reason;    // what the start daemon says of it
};

// One row per kind the start daemon refuses.
const RefusedKind kRefused[] = {
    {"checkpointable", "# @ checkpoint = yes\n", "The job step is a checkpoint job."},
};

TEST(Refusals, ARefusedStepShowsItsReasonInTheListingAndTheLogIsHeldAtTheRejectLimitAndCanBeCancelled) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(t.start({{"NEGOTIATOR_INTERVAL", "2"}, {"MAX_JOB_REJECT", "3"}}));
    if (::testing::Test::IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "gate.sh", kGate, 0755));
    std::vector<std::string> steps;
    for (const RefusedKind& k : kRefused) {
        const std::string file = std::string(k.name) + ".cmd";
        ASSERT_NO_FATAL_FAILURE(t.writeUserFile(
            0, file,
            "# @ job_name = " + std::string(k.name) + "\n# @ executable = " + t.userDirs[0] +
                "/gate.sh\n# @ arguments = " + t.userDirs[0] + "/never\n" + k.keywords + "# @ queue\n"));
        RunResult r = t.submit(0, file);
        ASSERT_TRUE(r.status.ok()) << r.describe();
        const std::string job = submitted_job(r.out + r.err);
        ASSERT_FALSE(job.empty()) << r.describe();
        steps.push_back(job + ".0");
    }
    const std::string schedd = t.log(wqe2e::kFirst, Daemon::Schedd);
    for (size_t i = 0; i < steps.size(); ++i) {
        const RefusedKind& k = kRefused[i];
        SCOPED_TRACE(k.name);
        // The schedule daemon logs why, and holds the step once every
        // machine refused it MAX_JOB_REJECT times in all.
        ASSERT_TRUE(t.c->waitForLog(
            schedd, "REJECT_STEP: Step " + steps[i] + " reject_count=", t.masters[wqe2e::kFirst], Ms(60000)));
        ASSERT_TRUE(t.c->waitForLog(schedd,
                                    "REJECT_STEP: Step " + steps[i] + " put on hold because it has been rejected",
                                    t.masters[wqe2e::kFirst], Ms(240000)));
        bool reason_logged = false;
        for (const std::string& l : lines_with(read_file(schedd), k.reason))
            reason_logged = reason_logged || !l.empty();
        EXPECT_TRUE(reason_logged) << k.reason;
        // The owner sees the reason in the step's long listing.
        std::string block;
        ASSERT_TRUE(t.c->waitFor(
            [&] {
                RunResult q = t.command(0, {"wqq", "-l", steps[i]});
                block = q.status.ok() ? step_block(q.out, steps[i]) : std::string();
                return block.find("Step Messages: ") != std::string::npos && block.find(k.reason) != std::string::npos;
            },
            Ms(60000), "wqq -l shows the refusal", t.masters[wqe2e::kFirst]))
            << block;
        EXPECT_FALSE(step_runs(t, steps[i]));
    }
    // Nothing of them is left behind once they are cancelled.
    for (const std::string& s : steps) {
        RunResult r = t.command(0, {"wqcancel", s});
        ASSERT_TRUE(r.status.ok()) << r.describe();
    }
    std::vector<std::string> jobs;
    for (const std::string& s : steps) jobs.push_back(s.substr(0, s.rfind('.')));
    ASSERT_TRUE(t.waitForHistory(jobs, Ms(120000)));
}

// A parallel step of two tasks on its node runs under the schedulers that
// place such steps; the default one refuses it when it arrives, with its reason in
// the central manager's log, the schedule daemon's log and the step's
// messages (wqq -l), and the step ends Not Run at once: nothing waits. (A
// held second step keeps the job, and so the listing of the first, in the
// queue until it is cancelled: a job of that step alone may leave before
// wqq asks.)
TEST(Refusals, TheDefaultSchedulerRefusesAParallelStepWithItsReasonAndItLeavesTheQueue) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(t.start({{"NEGOTIATOR_INTERVAL", "2"}, {"SCHEDD_DEBUG", "D_SCHEDD D_FULLDEBUG"}}));
    if (::testing::Test::IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "gate.sh", kGate, 0755));
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(
        0, "par.cmd",
        "# @ job_name = par\n# @ executable = " + t.userDirs[0] + "/gate.sh\n# @ arguments = " + t.userDirs[0] +
            "/never\n# @ job_type = parallel\n# @ node = 1\n# @ tasks_per_node = 2\n# @ queue\n"
            "# @ hold = user\n# @ queue\n"));
    RunResult r = t.submit(0, "par.cmd");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    const std::string job = submitted_job(r.out + r.err);
    ASSERT_FALSE(job.empty()) << r.describe();
    const std::string step = job + ".0";
    const char* reason = "The default scheduler does not support multiple tasks per node.";
    ASSERT_TRUE(t.c->waitForLog(t.log(wqe2e::kFirst, Daemon::Negotiator),
                                "Step " + step + " cannot be scheduled because of the following reasons: " + reason,
                                t.masters[wqe2e::kFirst], Ms(60000)));
    const std::string schedd = t.log(wqe2e::kFirst, Daemon::Schedd);
    ASSERT_TRUE(t.c->waitForLog(schedd, "NOT_RUN: Marking step " + step + " as not runnable.", t.masters[wqe2e::kFirst],
                                Ms(60000)));
    EXPECT_FALSE(lines_with(read_file(schedd), "7858-852 " + std::string(reason)).empty());
    // The owner sees the step Not Run with the reason among its messages.
    std::string block;
    ASSERT_TRUE(t.c->waitFor(
        [&] {
            RunResult q = t.command(0, {"wqq", "-l", step});
            block = q.status.ok() ? step_block(q.out, step) : std::string();
            return block.find("Status: Not Run") != std::string::npos &&
                   block.find("Step Messages: Negotiator: 7858-852 " + std::string(reason)) != std::string::npos;
        },
        Ms(60000), "wqq -l shows the refusal", t.masters[wqe2e::kFirst]))
        << block;
    RunResult cancel = t.command(0, {"wqcancel", job + ".1"});
    ASSERT_TRUE(cancel.status.ok()) << cancel.describe();
    ASSERT_TRUE(t.waitForHistory({job}, Ms(120000)));
    EXPECT_FALSE(step_runs(t, step));
}

TEST(Refusals, AReadLimitOfAUsersRunningJobsTakesEffectWithoutARestart) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(t.start({{"NEGOTIATOR_INTERVAL", "2"}}));
    if (::testing::Test::IsSkipped()) return;
    const std::string user = t.users[0]->name();
    const std::string cm = t.log(wqe2e::kFirst, Daemon::Negotiator);
    // Rereads the administration file with the user's limit at `maxjobs`:
    // the master passes SIGHUP on to its daemons.
    auto reread = [&](const char* maxjobs) {
        LogWatch watch(cm, true);
        ClusterSpec& spec = t.c->spec();
        std::vector<StanzaSpec> kept;
        for (const StanzaSpec& st : spec.stanzas)
            if (st.name != user) kept.push_back(st);
        spec.stanzas = kept;
        spec.stanza(user, "user", {{"maxjobs", maxjobs}});
        std::string why;
        if (!t.c->writeFiles(&why)) return ::testing::AssertionFailure() << why;
        if (!t.masters[wqe2e::kFirst]->signal(SIGHUP)) return ::testing::AssertionFailure() << "no SIGHUP";
        return watch.waitForAll({"cm::reconfig requests NEGOTIATOR CYCLE", "The configuration is reread."}, Ms(60000),
                                t.masters[wqe2e::kFirst]);
    };
    ASSERT_TRUE(reread("1"));

    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "gate.sh", kGate, 0755));
    std::vector<std::string> steps;
    for (const char* g : {"a.open", "b.open"}) {
        const std::string file = std::string("limit-") + g + ".cmd";
        ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, file,
                                                "# @ job_name = limit\n# @ executable = " + t.userDirs[0] +
                                                    "/gate.sh\n# @ arguments = " + t.userDirs[0] + "/" + g +
                                                    "\n# @ queue\n"));
        RunResult r = t.submit(0, file);
        ASSERT_TRUE(r.status.ok()) << r.describe();
        const std::string job = submitted_job(r.out + r.err);
        ASSERT_FALSE(job.empty()) << r.describe();
        steps.push_back(job + ".0");
    }
    ASSERT_TRUE(t.c->waitFor([&] { return step_runs(t, steps[0]) || step_runs(t, steps[1]); }, Ms(60000),
                             "one step runs", t.masters[wqe2e::kFirst]));
    const size_t waiting = step_runs(t, steps[0]) ? 1 : 0;
    // The central manager holds the other back at the user's limit.
    std::string block;
    ASSERT_TRUE(t.c->waitFor(
        [&] {
            RunResult q = t.command(0, {"wqq", "-l", steps[waiting]});
            block = q.status.ok() ? step_block(q.out, steps[waiting]) : std::string();
            return block.find("User = " + user + " has reached the maximum number jobs allowed running.") !=
                   std::string::npos;
        },
        Ms(60000), "wqq -l shows the user at the limit", t.masters[wqe2e::kFirst]))
        << block;
    EXPECT_FALSE(step_runs(t, steps[waiting]));

    // A larger limit, read again: the waiting step starts beside the first.
    ASSERT_TRUE(reread("2"));
    ASSERT_TRUE(t.c->waitFor([&] { return step_runs(t, steps[waiting]); }, Ms(60000), "the waiting step runs",
                             t.masters[wqe2e::kFirst]));
    for (const char* g : {"a.open", "b.open"}) std::ofstream(t.userDirs[0] + "/" + g);
    std::vector<std::string> jobs;
    for (const std::string& s : steps) jobs.push_back(s.substr(0, s.rfind('.')));
    ASSERT_TRUE(t.waitForHistory(jobs, Ms(120000)));
}

}  // namespace

// A command from an address the administration file does not list (the
// commands play node1, but their connections come from another loopback
// address): the daemon says at the opening that it runs none of that
// connection's transactions, and every command says at once that the
// daemon on that host refused it, and fails; nothing of them ran.
struct StrangerCase {
    const char* name;
    std::vector<std::string> argv;  // {program, args...}; "STEP" is a step of node1's
    bool asAdmin;                   // run as the administrator (root) instead of the user
    const char* host;               // the daemon's host the message names
};

TEST(Refusals, EveryCommandFromAnUnlistedAddressIsRefusedAtOnceAndSaysSo) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;
    constexpr const char* kStranger = "127.0.0.250";
    const std::vector<std::string> away = t.c->fromAddress(wqe2e::kFirst, kStranger);
    // A job of node1's from its own address, which the commands then name.
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "gate.sh", kGate, 0755));
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "held.cmd",
                                            "# @ job_name = held\n# @ executable = " + t.userDirs[0] +
                                                "/gate.sh\n# @ arguments = " + t.userDirs[0] +
                                                "/never\n# @ hold = user\n# @ queue\n"));
    RunResult r = t.submit(0, "held.cmd");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    const std::string job = submitted_job(r.out + r.err);
    ASSERT_FALSE(job.empty()) << r.describe();
    const std::string step = job + ".0";

    const StrangerCase cases[] = {
        {"wqq", {"wqq"}, false, "node1"},
        {"wqstatus", {"wqstatus"}, false, "node1"},
        {"wqcancel", {"wqcancel", "STEP"}, false, "node1"},
        {"wqhold", {"wqhold", "-r", "STEP"}, false, "node1"},
        {"wqprio", {"wqprio", "-p", "70", "STEP"}, false, "node1"},
        {"wqmodify", {"wqmodify", "-W", "5", "STEP"}, false, "node1"},
        {"wqctl", {"wqctl", "-h", "node2", "drain"}, true, "node2"},
        {"wqclass", {"wqclass"}, false, "node1"},
        {"wqqres", {"wqqres"}, false, "node1"},
        // The submission goes to the schedule daemon, which refuses it as
        // the central manager refuses the others.
        {"wqsubmit", {"wqsubmit", "held.cmd"}, false, "node1"},
    };
    for (const StrangerCase& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::string> argv = k.argv;
        for (std::string& a : argv)
            if (a == "STEP") a = step;
        // The installed wqsubmit holds the library and is static, out of
        // the preload shim's reach: this one is built from its sources.
        argv[0] = argv[0] == "wqsubmit" ? std::string(WQSUBMIT_LINKED) : command_program(argv[0]);
        const auto began = std::chrono::steady_clock::now();
        RunResult got = k.asAdmin ? t.c->run(wqe2e::kFirst, argv, Ms(60000), "", away)
                                  : run_as(*t.c, *t.users[0], wqe2e::kFirst, argv, t.userDirs[0], Ms(60000), away);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        EXPECT_FALSE(got.status.ok()) << got.describe();
        const std::string said = got.out + got.err;
        EXPECT_NE(said.find(std::string(" on ") + k.host + " refused the request: " + kStranger +
                            " is not the address of one of its configured machines"),
                  std::string::npos)
            << got.describe();
        // An answer, not a time-out: well under the 30 s the commands wait.
        EXPECT_LT(took.count(), 10000) << got.describe();
    }
    // The step is as it was: nothing of the refused commands ran, and the
    // schedule daemon holds no job but the first.
    RunResult q = t.command(0, {"wqq", "-l", step});
    ASSERT_TRUE(q.status.ok()) << q.describe();
    EXPECT_NE(step_block(q.out, step).find("Status: User Hold"), std::string::npos) << q.out;
    RunResult all = t.command(0, {"wqq"});
    ASSERT_TRUE(all.status.ok()) << all.describe();
    EXPECT_EQ(all.out.find(job + ".1"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find(step), std::string::npos) << all.out;
    std::map<std::string, QueriedStep> held;
    ASSERT_TRUE(query_steps(*t.c, wqe2e::kFirst, QueryFrom::Schedd, &held));
    EXPECT_EQ(held.size(), 1u);
    EXPECT_EQ(held.count(step), 1u);
}

// Daemons that are stopped (SIGSTOP) take the connection and never answer.
// Every command says so, naming the daemon's address and the seconds it
// waited, never that it could not connect; a command that asks several
// daemons in turn waits one timeout in all, not one for each.
TEST(Refusals, AStoppedDaemonIsReportedAsNotAnsweringAndSeveralWaitOneTimeoutInAll) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;
    using Clock = std::chrono::steady_clock;
    auto seconds = [](Clock::time_point since) {
        return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since).count();
    };
    // The daemons' pids, read while the masters' logs are short.
    const std::vector<pid_t> cmPids = daemon_pids(*t.c, wqe2e::kFirst, "Negotiator");
    const std::vector<pid_t> scheddPids = daemon_pids(*t.c, wqe2e::kFirst, "Schedd");
    ASSERT_FALSE(cmPids.empty());
    ASSERT_FALSE(scheddPids.empty());
    std::vector<pid_t> stopped;
    auto stop = [&](pid_t pid) {
        ASSERT_EQ(::kill(pid, SIGSTOP), 0) << pid;
        stopped.push_back(pid);
    };
    struct Continue {
        std::vector<pid_t>& pids;
        ~Continue() {
            for (pid_t p : pids) ::kill(p, SIGCONT);
        }
    } resume{stopped};

    // wqctl -g asks every machine's master: two of them are stopped.
    ASSERT_NO_FATAL_FAILURE(stop(t.masters["node2"]->pid()));
    ASSERT_NO_FATAL_FAILURE(stop(t.masters["node3"]->pid()));
    auto began = Clock::now();
    RunResult ctl = t.c->run(wqe2e::kFirst, {command_program("wqctl"), "-g", "drain"}, Ms(180000));
    const long long ctlTook = seconds(began);
    EXPECT_TRUE(ctl.status.exitedWith(1)) << ctl.describe();
    for (const char* host : {"node2", "node3"}) {
        const std::string at = t.c->address(host) + ":" + std::to_string(t.c->port(Port::MasterStream));
        EXPECT_NE((ctl.out + ctl.err).find("the master at " + at + " did not answer within"), std::string::npos)
            << ctl.describe();
    }
    EXPECT_NE((ctl.out + ctl.err).find("Sent drain command to host node1"), std::string::npos) << ctl.describe();
    EXPECT_EQ((ctl.out + ctl.err).find("cannot connect"), std::string::npos) << ctl.describe();
    // One timeout (30 s) in all, and a little for the second daemon.
    EXPECT_LT(ctlTook, 45) << ctl.describe();

    // A stopped central manager: wqq waits its 30 seconds and says what
    // happened.
    ASSERT_NO_FATAL_FAILURE(stop(cmPids.back()));
    RunResult q = t.command(0, {"wqq"}, Ms(120000));
    EXPECT_TRUE(q.status.exitedWith(1)) << q.describe();
    EXPECT_NE(q.err.find("the central manager at " + t.c->address(wqe2e::kFirst) + ":" +
                         std::to_string(t.c->port(Port::NegotiatorStream)) +
                         " did not answer within 30 seconds (it took the connection)"),
              std::string::npos)
        << q.describe();
    EXPECT_EQ(q.out.find("There is currently no job status to report."), std::string::npos) << q.describe();

    // A stopped schedule daemon: wqsubmit waits its 60 seconds and says it
    // was connected and heard nothing, not only that it could not connect.
    ASSERT_NO_FATAL_FAILURE(stop(scheddPids.back()));
    ASSERT_NO_FATAL_FAILURE(
        t.writeUserFile(0, "one.cmd", "# @ job_name = one\n# @ executable = /bin/true\n# @ queue\n"));
    began = Clock::now();
    RunResult sub = t.submit(0, "one.cmd", Ms(180000));
    EXPECT_FALSE(sub.status.ok()) << sub.describe();
    EXPECT_NE(sub.err.find(" did not answer within 60 seconds (it took the connection)"), std::string::npos)
        << sub.describe();
    EXPECT_GE(seconds(began), 50) << sub.describe();
}
