// wqctl against three machines, each with its own master: drain, resume,
// reconfig, recycle, stop and start of one machine, then drain and stop of
// every machine, each checked through wqstatus (and the masters' ends); a
// plain user is refused everything but start, and an unreachable machine is
// an error that does not stop the others.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Cluster.h"
#include "JobRoad.h"
#include "Process.h"

namespace {

using namespace wqtest;

const char* const kMachines[] = {"node1", "node2", "node3"};

class Wqctl : public ::testing::Test {
protected:
    void SetUp() override {
        if (!running_as_root()) GTEST_SKIP() << "needs root: the masters run as root and a plain user is made";
        user = std::make_unique<TestUser>("wqc");
        ASSERT_TRUE(user->ok()) << user->error();
        ClusterSpec spec;
        spec.machine("node1", "127.0.0.2", "true", {{"MASTER_DEBUG", "D_FULLDEBUG"}});
        spec.machine("node2", "127.0.0.3", "", {{"MASTER_DEBUG", "D_FULLDEBUG"}});
        spec.machine("node3", "127.0.0.4", "", {{"MASTER_DEBUG", "D_FULLDEBUG"}});
        for (MachineSpec& m : spec.machines) m.schedd = m.name == "node1";
        spec.set("STARTER", "/bin/true");
        c = std::make_unique<Cluster>(spec);
        ASSERT_TRUE(c->ok()) << c->error();
        home = c->dir() + "/home";
        std::string why;
        ASSERT_TRUE(make_user_dir(*user, home, &why)) << why;
        WQ_START_MUNGE(*c);
        ASSERT_TRUE(start_masters(*c, {"node1", "node2", "node3"}, &masters, &why)) << why;
        for (const char* m : kMachines)
            ASSERT_TRUE(c->waitFor([&] { return startd(m) == "Idle"; }, Ms(90000),
                                   std::string("wqstatus lists ") + m + " Idle", masters["node1"]));
    }

    // wqctl as root, a command of `machine`.
    RunResult wqctl(std::vector<std::string> args, const std::string& machine = "node1") {
        args.insert(args.begin(), command_program("wqctl"));
        return c->run(machine, args, Ms(60000));
    }
    // The start daemon's state wqstatus lists for the machine ("" none).
    std::string startd(const std::string& machine) {
        RunResult r = c->run("node1", {command_program("wqstatus"), "-r", "%n", "%sts"}, Ms(30000));
        if (!r.status.exitedWith(0)) return "";
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);)
            if (l.rfind(machine + "!", 0) == 0) return l.substr(machine.size() + 1);
        return "";
    }
    ::testing::AssertionResult listed(const std::string& machine, const std::string& state) {
        return c->waitFor([&] { return startd(machine) == state; }, Ms(90000),
                          "wqstatus lists " + machine + " " + state, masters["node1"]);
    }
    int masterPort() { return c->port(Port::MasterStream); }

    std::unique_ptr<TestUser> user;
    std::unique_ptr<Cluster> c;
    std::map<std::string, Process*> masters;
    std::string home;
};

TEST_F(Wqctl, ControlsOneMachineAndEveryMachineAndRefusesAPlainUser) {
    // A plain user is refused before anything is sent, for one machine and
    // for all; the masters go on.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-h", "node2", "stop"}, std::vector<std::string>{"-g", "drain"}}) {
        args.insert(args.begin(), command_program("wqctl"));
        RunResult r = run_as(*c, *user, "node1", args, home);
        EXPECT_TRUE(r.status.exitedWith(1)) << r.describe();
        EXPECT_NE(r.out.find("7831-025 Only the Waveqor administrator is permitted"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(masters["node2"]->running());
    EXPECT_EQ(startd("node2"), "Idle");

    // drain and resume of node2 alone.
    RunResult r = wqctl({"-h", "node2", "drain"});
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_NE(r.out.find("wqctl: Sent drain command to host node2"), std::string::npos) << r.out;
    EXPECT_TRUE(listed("node2", "Drained"));
    EXPECT_EQ(startd("node1"), "Idle");
    r = wqctl({"-q", "-h", "node2", "resume"});
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(listed("node2", "Idle"));

    // A class drain and resume pass the class check and reach the master;
    // a class node2 does not run is refused before anything is sent.
    r = wqctl({"-h", "node2", "drain", "startd", "No_Class"});
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_NE(r.out.find("wqctl: Sent drain command to host node2"), std::string::npos) << r.out;
    r = wqctl({"-h", "node2", "resume", "startd", "No_Class"});
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    r = wqctl({"-h", "node2", "resume", "startd", "nosuch"});
    EXPECT_TRUE(r.status.exitedWith(22)) << r.describe();
    EXPECT_NE(r.out.find("The class nosuch is not configured on node2"), std::string::npos) << r.out;
    EXPECT_TRUE(listed("node2", "Idle"));

    // reconfig: node2's master rereads and its start daemon stays listed.
    LogWatch m2(c->logPath("node2", Daemon::Master));
    r = wqctl({"-h", "node2", "reconfig"});
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_TRUE(m2.waitFor("Got RECONFIG command", Ms(30000), masters["node2"]));
    EXPECT_EQ(startd("node2"), "Idle");

    // recycle: a new start daemon on node2, listed Idle again. The master
    // executes itself again, detached: the process the test started ends
    // with 0 once its new image has forked the master that goes on.
    const size_t before = daemon_pids(*c, "node2", "Startd").size();
    r = wqctl({"-h", "node2", "recycle"});
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_TRUE(c->waitFor([&] { return daemon_pids(*c, "node2", "Startd").size() > before; }, Ms(60000),
                           "node2's start daemon restarted"));
    std::optional<ExitStatus> end = masters["node2"]->wait(Ms(60000));
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->ok()) << end->text();
    EXPECT_TRUE(listed("node2", "Idle"));

    // stop: node2's master ends; a control operation to it is then an error.
    r = wqctl({"-h", "node2", "stop"});
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_TRUE(c->waitFor([&] { return !port_accepts(c->machine("node2").address, masterPort()); }, Ms(60000),
                           "node2's master ended"));
    EXPECT_TRUE(c->waitFor([&] { return startd("node2") != "Idle"; }, Ms(90000), "node2 no longer Idle"));
    r = wqctl({"-h", "node2", "drain"});
    EXPECT_TRUE(r.status.exitedWith(1)) << r.describe();
    EXPECT_NE(r.out.find("7831-183 Error occurred sending drain command to node2"), std::string::npos) << r.out;

    // start, on node2 itself: the master comes up with its start daemon.
    r = wqctl({"-h", "node2", "start"}, "node2");
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_NE(r.out.find("wqctl: Attempting to start Waveqor on host node2"), std::string::npos) << r.out;
    EXPECT_TRUE(listed("node2", "Idle"));

    // start of another machine needs the remote shell: where there is
    // none, the refusal says which program could not be run and why.
    if (::access("/usr/bin/rsh", F_OK) != 0) {
        r = wqctl({"-h", "node3", "start"});
        EXPECT_TRUE(r.status.exitedWith(1)) << r.describe();
        EXPECT_NE((r.out + r.err).find("wqctl: Not starting Waveqor on node3."), std::string::npos) << r.describe();
        EXPECT_NE((r.out + r.err).find("wqctl: /usr/bin/rsh could not be run: No such file or directory."),
                  std::string::npos)
            << r.describe();
    }

    // purge goes to the schedule daemon of the host, which drops what it
    // holds for the listed machine.
    LogWatch schedd(c->logPath("node1", Daemon::Schedd));
    r = wqctl({"-h", "node1", "purge", "node3"});
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_NE(r.out.find("wqctl: Sent purge command to host node1"), std::string::npos) << r.out;
    EXPECT_TRUE(schedd.waitFor("PURGE: Purging machine node3.", Ms(30000), masters["node1"]));

    // An unknown host is no machine of the cluster: nothing is run or sent.
    r = wqctl({"-h", "elsewhere", "stop"});
    EXPECT_TRUE(r.status.exitedWith(1)) << r.describe();
    EXPECT_NE(r.out.find("Host name elsewhere not in machine list"), std::string::npos) << r.out;

    // Every machine: drained, then stopped.
    r = wqctl({"-g", "drain", "startd"});
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    for (const char* m : kMachines) {
        EXPECT_NE(r.out.find(std::string("Sent drain command to host ") + m), std::string::npos) << r.out;
        EXPECT_TRUE(listed(m, "Drained")) << m;
    }
    r = wqctl({"-g", "stop"});
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    for (const char* m : {"node1", "node3"}) {
        end = masters[m]->wait(Ms(60000));
        ASSERT_TRUE(end.has_value()) << m;
        EXPECT_TRUE(end->ok()) << m << " " << end->text();
    }
    // The master wqctl started has no Process of the test: its port closes.
    EXPECT_TRUE(c->waitFor([&] { return !port_accepts(c->machine("node2").address, masterPort()); }, Ms(60000),
                           "node2's master ended"));
}

}  // namespace

namespace {

// The command line alone: no daemon is asked.
TEST(WqctlCommandLine, UsageErrorsAndRefusedKeywordsEndBeforeAnythingIsSent) {
    ClusterSpec spec;
    spec.machine("node1", "127.0.0.2", "true", {{"CLASS", "small(2) big(1)"}});
    spec.machine("node2", "127.0.0.3", "", {{"CLASS", "small(1)"}});
    spec.stanza("small", "class").stanza("big", "class").stanza("spare", "class");
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;  // a text the output holds ("" none: the output is empty)
    };
    const Case cases[] = {
        {{"-H"}, 0, "\t\t\"purge <machinelist>\""},
        {{"stop", "-?"}, 0, "Where <keyword> is one of"},
        {{"-v"}, 0, "wqctl"},
        {{}, 1, "Usage: wqctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>"},
        {{"-h"}, 1, "wqctl: Usage: wqctl"},
        {{"-x", "stop"}, 1, "wqctl: Usage: wqctl"},
        {{"-q", "-x", "stop"}, 1, "wqctl: Usage: wqctl"},
        {{"-q", "-a", "stop"}, 1, ""},
        {{"-a", "stop"}, 1, "Where <keyword> is one of"},
        {{"stop", "-g"}, 1, "Where <keyword> is one of"},
        {{"purge"}, 1, "7831-181 No machinelist specified for purge. Command was not sent."},
        {{"capture"}, 1, "7831-185 No event name specified for capture. Command was not sent."},
        {{"halt"}, 1, "7831-182 The keyword halt is not valid."},
        {{"-h", "node9", "drain"}, 1, "wqctl: Host name node9 not in machine list."},
        {{"-h", "-g", "drain"}, 1, "Host name -g not in machine list."},
        // The class check comes before anything is sent: a class no machine
        // runs, or (resume of one machine) one that machine does not run,
        // ends with status 22; with no master up a class that passes is
        // then an error of the host.
        {{"drain", "startd", "small", "huge"}, 22, "wqctl: The class huge is not configured in this cluster."},
        {{"drain", "startd", "spare"}, 22, "wqctl: The class spare is not configured in this cluster."},
        {{"-h", "node2", "resume", "startd", "big"}, 22, "wqctl: The class big is not configured on node2."},
        {{"-h", "node2", "drain", "startd", "big"}, 1, "7831-183 Error occurred sending drain command to node2"},
        {{"-h", "node2", "resume", "startd", "small"}, 1, "7831-183 Error occurred sending resume command to node2"},
        {{"resume", "startd", "big"}, 1, "7831-183 Error occurred sending resume command to node1"},
        {{"drain", "startd", "allclasses"}, 1, "7831-183 Error occurred sending drain command to node1"},
        // A reconfiguration from a listed machine under machine
        // authentication is sent as any other.
        {{"reconfig"}, 1, "7831-183 Error occurred sending reconfig command to node1"},
    };
    for (const Case& k : cases) {
        std::vector<std::string> argv = k.args;
        argv.insert(argv.begin(), command_program("wqctl"));
        RunResult r = c.run("node1", argv, Ms(30000));
        std::string line;
        for (const std::string& a : k.args) line += " " + a;
        EXPECT_TRUE(r.status.exitedWith(k.status)) << line << "\n" << r.describe();
        if (*k.out)
            EXPECT_NE(r.out.find(k.out), std::string::npos) << line << "\n" << r.out;
        else
            EXPECT_EQ(r.out + r.err, "") << line;
    }
    // No master runs: each host is an error, and every one is tried.
    RunResult r = c.run("node1", {command_program("wqctl"), "-g", "flush"}, Ms(60000));
    EXPECT_TRUE(r.status.exitedWith(1)) << r.describe();
    for (const char* m : {"node1", "node2"})
        EXPECT_NE(r.out.find(std::string("7831-183 Error occurred sending flush command to ") + m), std::string::npos)
            << r.out;
}

}  // namespace
