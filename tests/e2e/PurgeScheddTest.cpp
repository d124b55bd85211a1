// A schedule daemon's machine is lost while its jobs run and wait:
// node2 runs the schedule daemon alone, node1 the central manager and a
// start daemon, node3 a start daemon. Two steps run (one on each start
// daemon) and one waits when node2's master and schedule daemon are
// killed. wqpurgeschedd refuses while node2 is not fenced; once the
// administration file fences it and the central manager has reread, it
// has node1's start daemon end its step and remove its files, gives up on
// node3's start daemon (down as well) and forces its step, and the central
// manager takes every step out of its queues, each once; the summary lists
// each step with its node, node3's not confirmed; each owner's mail comes
// once. A plain user may not run it.
// Then the lost machine comes back, no longer fenced, after the central
// manager itself restarted: its schedule daemon still holds the purged
// steps and resends them; none is filed or started again, the daemon ends
// each once, and each purged job has exactly one history record.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Cluster.h"
#include "E2eTools.h"
#include "JobRoad.h"
#include "Process.h"
#include "Queried.h"
#include "records/Step.h"

namespace {

using namespace wqtest;
using wqe2e::kGate;
using wqe2e::read_file;

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    ::closedir(d);
    return names;
}

// How many times each step logged each event, over every log of the cluster.
std::map<std::string, std::map<std::string, int>> event_counts(const Cluster& c) {
    std::map<std::string, std::map<std::string, int>> counts;
    const std::string lead = " EVENT step ";
    for (const MachineSpec& m : c.spec().machines) {
        const std::string dir = c.dirs(m.name).log;
        for (const std::string& name : list_dir(dir)) {
            std::istringstream in(read_file(dir + "/" + name));
            for (std::string line; std::getline(in, line);) {
                const size_t at = line.find(lead);
                if (at == std::string::npos) continue;
                std::istringstream words(line.substr(at + lead.size()));
                std::string step, event;
                if (words >> step >> event) ++counts[step][event];
            }
        }
    }
    return counts;
}

size_t count_lines(const std::string& text, const std::string& part) {
    size_t n = 0;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);)
        if (l.find(part) != std::string::npos) ++n;
    return n;
}

class PurgeSchedd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!running_as_root()) GTEST_SKIP() << "the jobs' owner is a plain user: root is needed to make it";
        user = std::make_unique<TestUser>("wqpg");
        ASSERT_TRUE(user->ok()) << user->error();
        const Keywords debug = {{"SCHEDD_DEBUG", "D_SCHEDD D_FULLDEBUG"},
                                {"NEGOTIATOR_DEBUG", "D_NEGOTIATE D_FULLDEBUG"},
                                {"STARTD_DEBUG", "D_STARTD D_FULLDEBUG"},
                                {"MASTER_DEBUG", "D_FULLDEBUG"}};
        ClusterSpec spec;
        spec.machine("node1", "127.0.0.2", "true", debug);
        spec.machine("node2", "127.0.0.3", "", debug);
        spec.machine("node3", "127.0.0.4", "", debug);
        for (MachineSpec& m : spec.machines) {
            m.schedd = m.name == "node2";
            m.startd = m.name != "node2";
            // One step at a time on each start daemon.
            if (m.startd) m.keywords.push_back({"MAX_STARTERS", "1"});
        }
        spec.set("ACCT", "A_ON");
        c = std::make_unique<Cluster>(spec);
        ASSERT_TRUE(c->ok()) << c->error();
        home = c->dir() + "/home/" + user->name();
        std::string why;
        ASSERT_TRUE(make_user_dir(*user, home, &why)) << why;
        WQ_START_MUNGE(*c);
        ASSERT_TRUE(start_masters(*c, {"node1", "node2", "node3"}, &masters, &why)) << why;
        const std::string cm = c->logPath("node1", Daemon::Negotiator);
        for (const char* m : {"node1", "node3"})
            ASSERT_TRUE(
                c->waitForLog(cm, std::string("Startd on machine ") + m + " is up", masters["node1"], Ms(60000)));
        ASSERT_TRUE(c->waitForLog(cm, "Schedd on machine node2 is up", masters["node1"], Ms(60000)));
    }

    void writeUserFile(const std::string& name, const std::string& text, int mode) {
        const std::string path = home + "/" + name;
        {
            std::ofstream out(path, std::ios::trunc);
            out << text;
        }
        ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
        ASSERT_EQ(::chown(path.c_str(), user->uid(), user->gid()), 0) << path;
    }
    // Submits the job file to node2's schedule daemon; the job's id.
    std::string submit(const std::string& file) {
        RunResult r = run_as(*c, *user, "node2", {command_program("wqsubmit"), file}, home, Ms(60000));
        EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
        return submitted_job(r.out + r.err);
    }
    RunResult purge(const std::vector<std::string>& args, Ms timeout = Ms(180000)) {
        std::vector<std::string> argv = {command_program("wqpurgeschedd")};
        argv.insert(argv.end(), args.begin(), args.end());
        return c->run("node1", argv, timeout);
    }
    std::map<std::string, QueriedStep> cmSteps() {
        std::map<std::string, QueriedStep> steps;
        std::string why;
        EXPECT_TRUE(query_steps(*c, "node1", QueryFrom::CentralManager, &steps, &why)) << why;
        return steps;
    }

    std::unique_ptr<TestUser> user;
    std::unique_ptr<Cluster> c;
    std::map<std::string, Process*> masters;
    std::string home;
};

TEST_F(PurgeSchedd, TheStepsOfALostScheddLeaveTheCentralManagerAndTheStartDaemonsOnce) {
    ASSERT_NO_FATAL_FAILURE(writeUserFile("gate.sh", kGate, 0755));
    const std::string running = "# @ executable = " + home + "/gate.sh\n# @ arguments = " + home +
                                "/never\n# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n";
    ASSERT_NO_FATAL_FAILURE(
        writeUserFile("run.cmd", "# @ job_name = run\n# @ notification = always\n" + running + running, 0644));
    ASSERT_NO_FATAL_FAILURE(writeUserFile(
        "wait.cmd", "# @ job_name = wait\n# @ requirements = (Machine == \"nowhere\")\n" + running, 0644));
    const std::string run = submit("run.cmd");
    const std::string wait = submit("wait.cmd");
    ASSERT_FALSE(run.empty());
    ASSERT_FALSE(wait.empty());
    const std::vector<std::string> runningSteps = {run + ".0", run + ".1"};
    const std::string idle = wait + ".0";
    for (const std::string& s : runningSteps)
        ASSERT_TRUE(wait_for_step_state(*c, "node1", QueryFrom::CentralManager, s, Step::RUNNING, Ms(120000),
                                        masters["node1"]));
    ASSERT_TRUE(
        wait_for_step_state(*c, "node1", QueryFrom::CentralManager, idle, Step::IDLE, Ms(60000), masters["node1"]));
    const std::string startdLog1 = c->logPath("node1", Daemon::Startd);
    for (const std::string& s : runningSteps)
        ASSERT_TRUE(c->waitFor([&] { return step_events(*c)[s].count("running") != 0; }, Ms(60000),
                               s + " running at its start daemon"));

    // node2 is lost: its master first, so that nobody starts its schedule
    // daemon again.
    ASSERT_TRUE(masters["node2"]->signal(SIGKILL));
    ASSERT_TRUE(masters["node2"]->wait(Ms(30000)).has_value());
    for (pid_t p : daemon_pids(*c, "node2", "Schedd")) ::kill(p, SIGKILL);
    ASSERT_TRUE(c->waitFor([&] { return !port_accepts(c->machine("node2").address, c->port(Port::ScheddStream)); },
                           Ms(30000), "node2's schedule daemon gone"));

    std::string why;
    // A plain user may not purge; without -h nothing happens.
    RunResult r = run_as(*c, *user, "node1", {command_program("wqpurgeschedd"), "-h", "node2"}, home, Ms(60000));
    EXPECT_TRUE(r.status.exitedWith(16)) << r.describe();
    EXPECT_NE(r.err.find("7831-025 Only the Waveqor administrator is permitted"), std::string::npos) << r.err;
    r = purge({});
    EXPECT_TRUE(r.status.exitedWith(1)) << r.describe();
    EXPECT_NE(r.err.find("7831-189 No schedd host was specified."), std::string::npos) << r.err;
    r = purge({"-x"});
    EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_NE(r.out.find("-h means \"purge jobs scheduled by <hostname>\""), std::string::npos) << r.out;

    // Not fenced yet: nothing is purged, and the refusal is no success.
    // wqctl runs the program beside the schedule daemon's and ends with
    // its status.
    ASSERT_TRUE(c->linkProgram("wqpurgeschedd", command_program("wqpurgeschedd"), &why)) << why;
    r = c->run("node1", {command_program("wqctl"), "-h", "node2", "purgeschedd"}, Ms(180000));
    EXPECT_TRUE(r.status.exitedWith(1)) << r.describe();
    EXPECT_NE(r.err.find("Central Manager has not fenced off the target schedd (node2)."), std::string::npos) << r.err;
    EXPECT_EQ(cmSteps()[runningSteps[0]].state, Step::RUNNING);

    // Fenced in the administration file, which the central manager has not
    // reread yet: its fence is what counts. Refused, said so, status 1, and
    // nothing purged: the steps still run, no start daemon was told.
    LogWatch cmLog(c->logPath("node1", Daemon::Negotiator));
    c->spec().find("node2")->keywords.push_back({"schedd_fenced", "true"});
    ASSERT_TRUE(c->writeFiles(&why)) << why;
    r = purge({"-h", "node2"});
    EXPECT_TRUE(r.status.exitedWith(1)) << r.describe();
    EXPECT_NE(r.err.find("Central Manager has not fenced off the target schedd (node2)."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Reconfig the central manager and then retry this command."), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("were purged"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("was purged"), std::string::npos) << r.out;
    for (const std::string& s : runningSteps) EXPECT_EQ(cmSteps()[s].state, Step::RUNNING) << s;
    EXPECT_EQ(read_file(startdLog1).find("PURGE_JOB:"), std::string::npos);

    // The central manager rereads.
    RunResult rc = c->run("node1", {command_program("wqctl"), "-h", "node1", "reconfig"}, Ms(60000));
    ASSERT_TRUE(rc.status.exitedWith(0)) << rc.describe();
    ASSERT_TRUE(cmLog.waitFor("The schedd of machine node2 is fenced.", Ms(60000), masters["node1"]));

    // node3's start daemon goes down as well: its step cannot be
    // confirmed there and is forced once the order is given up.
    ASSERT_TRUE(masters["node3"]->signal(SIGKILL));
    ASSERT_TRUE(masters["node3"]->wait(Ms(30000)).has_value());
    for (pid_t p : daemon_pids(*c, "node3", "Startd")) ::kill(p, SIGKILL);
    ASSERT_TRUE(c->waitFor([&] { return !port_accepts(c->machine("node3").address, c->port(Port::StartdStream)); },
                           Ms(30000), "node3's start daemon gone"));

    r = purge({"-h", "node2"});
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_NE(r.out.find("The following 3 job steps, which were scheduled from node2, were purged:"), std::string::npos)
        << r.out;
    // Each running step with its node: node1's confirmed, node3's not.
    std::map<std::string, std::string> nodeOf;
    for (const std::string& s : runningSteps) {
        const std::string head = "\t" + s + " was running on the following nodes:\n\t\t";
        const size_t at = r.out.find(head);
        ASSERT_NE(at, std::string::npos) << r.out;
        const size_t from = at + head.size();
        const std::string line = r.out.substr(from, r.out.find('\n', from) - from);
        nodeOf[s] = line.substr(0, 5);
        EXPECT_EQ(line, nodeOf[s] == "node3" ? "node3 - PURGE NOT CONFIRMED" : "node1") << r.out;
    }
    EXPECT_NE(nodeOf[runningSteps[0]], nodeOf[runningSteps[1]]) << r.out;
    EXPECT_NE(r.out.find("\t" + idle + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("to Startd on node3 4 times. Giving up."), std::string::npos) << r.err;

    // Every step is out of the central manager's queues, as Removed, once.
    // The central manager answers each removal once it has filed it; the
    // query waits on state all the same.
    std::map<std::string, QueriedStep> steps;
    ASSERT_TRUE(c->waitFor(
        [&] {
            steps = cmSteps();
            for (const std::string& s : {runningSteps[0], runningSteps[1], idle}) {
                auto it = steps.find(s);
                if (it != steps.end() && it->second.state != Step::REMOVED) return false;
            }
            return true;
        },
        Ms(60000), "every purged step Removed at the central manager", masters["node1"]));
    for (const std::string& s : {runningSteps[0], runningSteps[1], idle}) {
        auto it = steps.find(s);
        if (it != steps.end()) {
            EXPECT_EQ(it->second.state, Step::REMOVED) << s << " " << it->second.stateName;
        }
        const std::string t = read_file(c->logPath("node1", Daemon::Negotiator));
        EXPECT_NE(t.find("JobRemoved for step " + s + " of the fenced schedd node2 comes from node1"),
                  std::string::npos)
            << s;
        size_t n = 0;
        std::istringstream lines(t);
        for (std::string l; std::getline(lines, l);)
            if (l.find(s + " state change ") != std::string::npos && l.find("->Removed(new)") != std::string::npos) ++n;
        EXPECT_EQ(n, 1u) << s << " became Removed " << n << " times";
    }
    // Each running step's owner is told once that the administrator
    // cancelled it.
    for (const std::string& st : runningSteps) {
        int n = 0;
        for (const std::string& m : c->mails())
            if (m.find("Waveqor Job Step: " + st + "\n") != std::string::npos &&
                m.find("The job step was canceled by the Waveqor administrator") != std::string::npos &&
                // Its dispatch count, as the central manager counted it.
                m.find("This job step was dispatched to run 1 time(s).") != std::string::npos)
                ++n;
        EXPECT_EQ(n, 1) << st;
    }
    // node1's start daemon ended its step and removed its files.
    const std::string startds = read_file(startdLog1);
    for (const std::string& s : runningSteps) {
        if (nodeOf[s] != "node1") continue;
        EXPECT_NE(startds.find("PURGE_JOB: Step " + s + ": its status reports go to the purge program on node1"),
                  std::string::npos)
            << s;
        EXPECT_NE(startds.find("REMOVE_FILES: The files of step " + s + " are removed."), std::string::npos) << s;
    }

    // The central manager keeps the purged steps in its spool, and a
    // restart reads them back. The lost machine is no longer fenced.
    const std::vector<std::string> purged = {runningSteps[0], runningSteps[1], idle};
    const std::string kept = c->dirs("node1").spool + "/cm_purged_steps";
    for (const std::string& s : purged) EXPECT_EQ(count_lines(read_file(kept), " " + s), 1u) << read_file(kept);
    c->spec().find("node2")->keywords.pop_back();
    ASSERT_TRUE(c->writeFiles(&why)) << why;
    LogWatch restarted(c->logPath("node1", Daemon::Negotiator), true);
    const std::vector<pid_t> cms = daemon_pids(*c, "node1", "Negotiator");
    ASSERT_FALSE(cms.empty());
    ASSERT_EQ(::kill(cms.back(), SIGKILL), 0);
    ASSERT_TRUE(c->waitFor([&] { return daemon_pids(*c, "node1", "Negotiator").size() > cms.size(); }, Ms(60000),
                           "the master restarts the central manager", masters["node1"]));
    ASSERT_TRUE(restarted.waitFor("3 purged steps are remembered from " + kept, Ms(60000), masters["node1"]));

    const auto before = event_counts(*c);
    const std::string scheddLog = c->logPath("node2", Daemon::Schedd);
    LogWatch back(c->logPath("node1", Daemon::Negotiator), true);
    ASSERT_TRUE(start_masters(*c, {"node2"}, &masters, &why)) << why;
    ASSERT_TRUE(back.waitFor("Schedd on machine node2 is up", Ms(60000), masters["node1"]));
    for (const std::string& s : purged)
        ASSERT_TRUE(back.waitFor("Step " + s + " was purged while schedd node2 was away", Ms(120000), masters["node1"]))
            << s;

    // The daemon ends each purged step once: both jobs have their history
    // record, one each, every step of them Removed.
    const std::string history = c->dirs("node2").spool + "/history";
    know_machines(*c);
    ASSERT_TRUE(c->waitFor(
        [&] {
            const std::map<std::string, int> n = history_counts(read_history(history));
            return n.count(run) && n.count(wait);
        },
        Ms(240000), "the purged jobs' history records", masters["node2"]));
    // The central manager hears of them no more and the daemon's queue
    // empties: nothing is left to be started.
    ASSERT_TRUE(c->waitFor(
        [&] {
            std::map<std::string, QueriedStep> left;
            std::string w;
            return query_steps(*c, "node2", QueryFrom::Schedd, &left, &w) && left.empty();
        },
        Ms(60000), "node2's schedule daemon holds no job", masters["node2"]));
    const std::map<std::string, int> counts = history_counts(read_history(history));
    EXPECT_EQ(counts.at(run), 1);
    EXPECT_EQ(counts.at(wait), 1);
    for (const HistoryJob& j : read_history(history))
        for (const HistoryStep& st : j.steps) EXPECT_EQ(st.stateName, "Removed") << st.id;
    steps = cmSteps();
    for (const std::string& s : purged) {
        auto it = steps.find(s);
        if (it != steps.end()) {
            EXPECT_EQ(it->second.state, Step::REMOVED) << s << " " << it->second.stateName;
        }
    }
    const auto after = event_counts(*c);
    const std::string scheddText = read_file(scheddLog);
    for (const std::string& s : purged) {
        // Not placed, sent or started again.
        for (const char* e : {"placed", "start_sent", "running"}) {
            const auto b = before.find(s);
            const int was = b == before.end() || !b->second.count(e) ? 0 : b->second.at(e);
            const int now = after.at(s).count(e) ? after.at(s).at(e) : 0;
            EXPECT_EQ(now, was) << s << " " << e;
        }
        EXPECT_EQ(after.at(s).at("ended"), 1) << s;
        EXPECT_EQ(after.at(s).at("history"), 1) << s;
        EXPECT_EQ(count_lines(scheddText, "JOB_PURGED: Step " + s + " "), 1u) << s;
    }
    // The owners were told by the purge program, and not once more.
    for (const std::string& st : runningSteps) {
        int n = 0;
        for (const std::string& m : c->mails())
            if (m.find("Job Step: " + st + "\n") != std::string::npos) ++n;
        EXPECT_EQ(n, 1) << st;
    }
}

}  // namespace
