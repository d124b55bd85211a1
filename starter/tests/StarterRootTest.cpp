// The starter in real processes, as root, with a user and a group made for
// the test: Waveq_starter is started as the start daemon starts it, and a
// test start daemon and schedule daemon (FakeDaemons.h) serve it on the
// real sockets and transactions.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "Cluster.h"
#include "FakeDaemons.h"
#include "StarterFixture.h"
#include "TestTools.h"
#include "fwork/NetProcess.h"
#include "net/Auth.h"
#include "net/Socket.h"
#include "proc/UserCred.h"
#include "trans/BodiesStarter.h"
#include "trans/BodiesStarterChild.h"

using namespace std::chrono_literals;
using startertest::FakeSchedd;
using startertest::FakeStartd;
using startertest::Report;
using startertest::StepSpec;

using startertest::alive;
using startertest::procState;
using startertest::readFile;
using startertest::sendToStarter;
using startertest::statField;
using startertest::tool;
using startertest::writeScript;

class StarterRoot : public startertest::StarterFixture {
protected:
    StarterRoot() : StarterFixture("wqs") {}

    // The cluster with its machine, the programs, the two test daemons and
    // the owner's initial directory.
    void makeCluster(const std::vector<std::pair<std::string, std::string>>& keywords = {}) {
        wqtest::ClusterSpec spec;
        wqtest::Keywords kw;
        for (const auto& k : keywords) kw.push_back(k);
        spec.machine("node1", "127.0.0.2", "true", kw);
        // The schedule daemon of the steps lives on another machine.
        spec.machine("node2", "127.0.0.4", "", {{"STARTD_RUNS_HERE", "false"}});
        spec.set("STARTER_DEBUG", "D_FULLDEBUG D_STARTER");
        startCluster(spec);
    }

    Report finalReport() {
        std::vector<Report> r = startd_->reports();
        return r.empty() ? Report{} : r.back();
    }

    // Runs a starter for `job` to its end, which must be a normal one.
    ::testing::AssertionResult runToEnd(Job* job) {
        wqtest::Process* s = startStarter(job);
        if (!s) return ::testing::AssertionFailure() << "no starter";
        auto end = s->wait(60000ms);
        if (!end.has_value()) return ::testing::AssertionFailure() << "the starter did not end";
        if (!end->ok()) return ::testing::AssertionFailure() << end->text();
        return ::testing::AssertionSuccess();
    }

    // Whether one message of `reports` holds every one of `parts`.
    static bool named(const std::vector<Report>& reports, const std::vector<std::string>& parts) {
        for (const Report& r : reports)
            for (const std::string& m : r.messages) {
                bool all = true;
                for (const std::string& p : parts) all = all && m.find(p) != std::string::npos;
                if (all) return true;
            }
        return false;
    }
};

// A serial step runs as its owner with the job environment, between the
// prolog and the epilog (both as root), and its exit status 3 arrives
// unaltered; the user-environment prolog's variable reaches the task and
// not the root epilog.
TEST_F(StarterRoot, SerialStepRunsAsTheOwnerBetweenPrologAndEpilog) {
    makeCluster();
    if (HasFatalFailure()) return;
    WQ_START_MUNGE(*cluster_);
    std::string out = cluster_->outDir();
    writeScript(out + "/prolog", "id -u > " + out + "/prolog.uid\nenv > " + out + "/prolog.env\n");
    writeScript(out + "/epilog", "id -u > " + out + "/epilog.uid\nenv > " + out + "/epilog.env\n");
    writeScript(out + "/ueprolog", "echo env UEVAR=fromprolog\necho env LD_LIBRARY_PATH=/nonexistent\n");
    cluster_->spec().find("node1")->keywords.push_back({"JOB_PROLOG", out + "/prolog"});
    cluster_->spec().find("node1")->keywords.push_back({"JOB_EPILOG", out + "/epilog"});
    cluster_->spec().find("node1")->keywords.push_back({"JOB_USER_PROLOG", out + "/ueprolog"});
    ASSERT_TRUE(cluster_->writeFiles());

    Job* job = startertest::makeJob(stepSpec(
        "-c 'id; pwd; echo STEP=$WAVEQ_STEP_ID CLASS=$WAVEQ_STEP_CLASS OWNER=$WAVEQ_STEP_OWNER; echo UE=$UEVAR; "
        "test -f " +
        out + "/prolog.uid && echo PROLOG_BEFORE; test -f " + out + "/epilog.uid || echo EPILOG_AFTER; exit 3'"));
    wqtest::Process* s = startStarter(job);
    ASSERT_NE(s, nullptr);
    auto end = s->wait(60000ms);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->ok()) << end->text() << "\n" << starterLog();

    std::string text = readFile(home_ + "/out.txt");
    EXPECT_NE(text.find("uid=" + std::to_string(who_.uid) + "(" + user_ + ")"), std::string::npos) << text;
    EXPECT_NE(text.find("gid=" + std::to_string(who_.gid) + "(" + group_ + ")"), std::string::npos) << text;
    EXPECT_NE(text.find("groups=" + std::to_string(who_.gid)), std::string::npos) << text;
    EXPECT_NE(text.find("\n" + home_ + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("STEP=node2.1.0 CLASS=small OWNER=" + user_), std::string::npos) << text;
    EXPECT_NE(text.find("UE=fromprolog"), std::string::npos) << text;
    EXPECT_NE(text.find("PROLOG_BEFORE"), std::string::npos) << text;
    EXPECT_NE(text.find("EPILOG_AFTER"), std::string::npos) << text;
    struct stat st;
    ASSERT_EQ(stat((home_ + "/out.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, who_.uid);
    // An empty error file is removed at the end.
    EXPECT_NE(stat((home_ + "/err.txt").c_str(), &st), 0) << readFile(home_ + "/err.txt");

    EXPECT_EQ(readFile(out + "/prolog.uid"), "0\n");
    EXPECT_EQ(readFile(out + "/epilog.uid"), "0\n");
    std::string penv = readFile(out + "/prolog.env");
    EXPECT_NE(penv.find("WAVEQ_STEP_ID=node2.1.0"), std::string::npos) << penv;
    std::string eenv = readFile(out + "/epilog.env");
    EXPECT_EQ(eenv.find("UEVAR=fromprolog"), std::string::npos) << eenv;
    EXPECT_EQ(eenv.find("LD_LIBRARY_PATH"), std::string::npos) << eenv;
    EXPECT_NE(eenv.find("WAVEQ_JOB_STEP_EXIT_CODE=768"), std::string::npos) << eenv;

    std::vector<Report> r = startd_->reports();
    EXPECT_TRUE(FakeStartd::hasState(r, Status::READY));
    EXPECT_TRUE(FakeStartd::hasState(r, Status::RUNNING));
    Report last = finalReport();
    EXPECT_EQ(last.state, Status::COMPLETED);
    EXPECT_EQ(last.exitStatus, 3 << 8);
    EXPECT_EQ(startd_->tasksTerminated(), 1);
    EXPECT_EQ(schedd_->credentialRequests(), 1);
    EXPECT_EQ(schedd_->executableRequests(), 1);
    // The executable is asked for on the credentials' connection.
    EXPECT_EQ(schedd_->connections(), 1);
}

// The prolog and the epilog run as the configured administrator with the
// administrator's groups (looked up only for them) and the owner's step in
// between as the owner.
TEST_F(StarterRoot, PrologAndEpilogRunAsTheAdministratorWithItsGroups) {
    startertest::TestUser admin;
    ASSERT_TRUE(admin.make("wqa", 1));
    UserIdentity adm;
    ASSERT_EQ(lookupUser(admin.name.c_str(), adm), 0);
    struct group* extra = getgrnam(admin.groups[1].c_str());
    ASSERT_NE(extra, nullptr);
    const gid_t extraGid = extra->gr_gid;

    wqtest::ClusterSpec spec;
    spec.admins = {admin.name};
    spec.machine("node1", "127.0.0.2", "true", {});
    spec.machine("node2", "127.0.0.4", "", {{"STARTD_RUNS_HERE", "false"}});
    spec.set("STARTER_DEBUG", "D_FULLDEBUG D_STARTER");
    startCluster(spec);
    if (HasFatalFailure()) return;
    WQ_START_MUNGE(*cluster_);
    // The administrator's own directory: the site programs run in it and
    // write there.
    const std::string dir = cluster_->dir() + "/admin";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.c_str(), adm.uid, adm.gid), 0);
    ASSERT_EQ(tool({"/usr/sbin/usermod", "-d", dir, admin.name}), 0);
    writeScript(dir + "/prolog", "id -u > " + dir + "/prolog.uid\nid -G > " + dir + "/prolog.groups\n");
    writeScript(dir + "/epilog", "id -u > " + dir + "/epilog.uid\nid -G > " + dir + "/epilog.groups\n");
    cluster_->spec().find("node1")->keywords.push_back({"JOB_PROLOG", dir + "/prolog"});
    cluster_->spec().find("node1")->keywords.push_back({"JOB_EPILOG", dir + "/epilog"});
    ASSERT_TRUE(cluster_->writeFiles());

    Job* job = startertest::makeJob(stepSpec("-c 'id -u'"));
    ASSERT_TRUE(runToEnd(job)) << starterLog();
    const std::string uid = std::to_string(adm.uid) + "\n";
    EXPECT_EQ(readFile(dir + "/prolog.uid"), uid) << starterLog();
    EXPECT_EQ(readFile(dir + "/epilog.uid"), uid) << starterLog();
    for (const char* f : {"/prolog.groups", "/epilog.groups"}) {
        std::istringstream in(readFile(dir + f));
        std::vector<gid_t> got;
        for (long g; in >> g;) got.push_back(static_cast<gid_t>(g));
        EXPECT_NE(std::find(got.begin(), got.end(), adm.gid), got.end()) << f;
        EXPECT_NE(std::find(got.begin(), got.end(), extraGid), got.end()) << f;
    }
    EXPECT_EQ(readFile(home_ + "/out.txt"), std::to_string(who_.uid) + "\n");
    EXPECT_EQ(finalReport().state, Status::COMPLETED);
}

// The task runs with exactly its owner's groups, whether the start daemon
// handed them to the starter (as it does for the starter it launches) or
// the starter looked them up itself; a hand for another entry than the
// owner's is not used.
TEST_F(StarterRoot, TheTaskRunsWithExactlyTheOwnersGroupsHandedOrLookedUp) {
    startertest::TestUser member;
    ASSERT_TRUE(member.make("wqm", 2));
    user_ = member.name;
    group_ = member.groups[0];
    ASSERT_EQ(lookupUser(user_.c_str(), who_), 0);
    std::vector<gid_t> all = who_.groups;
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), 3u);
    makeCluster();
    if (HasFatalFailure()) return;
    WQ_START_MUNGE(*cluster_);

    UserIdentity fewer = who_;  // as if the owner had since left a group
    fewer.groups.pop_back();
    std::vector<gid_t> lessened = fewer.groups;
    std::sort(lessened.begin(), lessened.end());
    UserIdentity otherName = fewer;
    otherName.name = owner_.name.c_str();
    struct Run {
        const char* what;
        std::vector<std::string> env;
        std::vector<gid_t> expected;
    } runs[] = {
        {"looked up", {}, all},
        {"handed", {handedOwnerEntry(who_).c_str()}, all},
        {"handed as the start daemon found them", {handedOwnerEntry(fewer).c_str()}, lessened},
        {"handed for another name", {handedOwnerEntry(otherName).c_str()}, all},
    };
    int number = 1;
    for (const Run& r : runs) {
        startertest::StepSpec sp =
            stepSpec("-c 'id -G; env | grep -q ^" + std::string(kHandedOwnerVariable) + "= && echo LEAKED; exit 0'");
        sp.jobNumber = ++number;
        sp.output = "groups" + std::to_string(number) + ".txt";
        Job* job = startertest::makeJob(sp);
        wqtest::Process* s = startStarter(job, {}, r.env);
        ASSERT_NE(s, nullptr) << r.what;
        auto end = s->wait(60000ms);
        ASSERT_TRUE(end.has_value()) << r.what;
        EXPECT_TRUE(end->ok()) << r.what << ": " << end->text() << "\n" << starterLog();
        const std::string text = readFile(home_ + "/" + sp.output);
        // The hand is the starter's alone: the task never sees it.
        EXPECT_EQ(text.find("LEAKED"), std::string::npos) << r.what;
        std::istringstream in(text);
        std::vector<gid_t> got;
        for (long g; in >> g;) got.push_back(static_cast<gid_t>(g));
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, r.expected) << r.what;
        EXPECT_EQ(finalReport().state, Status::COMPLETED) << r.what;
    }
}

// The step's nice value is its class stanza's, and the default class
// stanza's for a class without a stanza of its own.
TEST_F(StarterRoot, TheNiceValueIsTheClassStanzasOrTheDefaultOnes) {
    wqtest::ClusterSpec spec;
    spec.machine("node1", "127.0.0.2", "true", {});
    spec.machine("node2", "127.0.0.4", "", {{"STARTD_RUNS_HERE", "false"}});
    spec.stanza("default", "class", {{"nice", "5"}});
    spec.stanza("small", "class", {{"nice", "3"}});
    spec.set("STARTER_DEBUG", "D_FULLDEBUG D_STARTER");
    startCluster(spec);
    if (HasFatalFailure()) return;
    WQ_START_MUNGE(*cluster_);
    struct Case {
        const char* jobClass;
        const char* nice;
    };
    int number = 1;
    for (const Case& c : {Case{"small", "3"}, Case{"large", "5"}}) {
        StepSpec sp = stepSpec("-c 'echo NICE=$WAVEQ_STEP_NICE'");
        sp.jobClass = c.jobClass;
        sp.jobNumber = number++;
        ASSERT_TRUE(runToEnd(startertest::makeJob(sp))) << starterLog();
        EXPECT_EQ(readFile(home_ + "/out.txt"), std::string("NICE=") + c.nice + "\n") << c.jobClass;
    }
}

// A prolog that fails ends the step (removed) without the task; the
// epilog still runs.
TEST_F(StarterRoot, AFailingPrologEndsTheStepAndTheEpilogStillRuns) {
    makeCluster();
    if (HasFatalFailure()) return;
    WQ_START_MUNGE(*cluster_);
    std::string out = cluster_->outDir();
    writeScript(out + "/prolog", "exit 1\n");
    writeScript(out + "/epilog", "touch " + out + "/epilog.ran\n");
    cluster_->spec().find("node1")->keywords.push_back({"JOB_PROLOG", out + "/prolog"});
    cluster_->spec().find("node1")->keywords.push_back({"JOB_EPILOG", out + "/epilog"});
    ASSERT_TRUE(cluster_->writeFiles());
    Job* job = startertest::makeJob(stepSpec("-c 'echo ran'"));
    wqtest::Process* s = startStarter(job);
    ASSERT_NE(s, nullptr);
    auto end = s->wait(60000ms);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->ok()) << end->text();
    struct stat st;
    EXPECT_NE(stat((home_ + "/out.txt").c_str(), &st), 0) << "the task ran";
    EXPECT_EQ(stat((out + "/epilog.ran").c_str(), &st), 0) << starterLog();
    Report last = finalReport();
    EXPECT_EQ(last.state, Status::REMOVED);
    bool named = false;
    for (const std::string& m : last.messages)
        named = named || m.find("exited with an exit status of 1") != std::string::npos;
    EXPECT_TRUE(named);
}

// An input file the owner cannot read: the privilege check fails and the
// step is rejected without the task.
TEST_F(StarterRoot, AnUnreadableInputFileFailsThePrivilegeCheck) {
    makeCluster();
    if (HasFatalFailure()) return;
    WQ_START_MUNGE(*cluster_);
    std::string secret = cluster_->outDir() + "/secret.in";
    { std::ofstream(secret) << "root only\n"; }
    chmod(secret.c_str(), 0600);
    StepSpec sp = stepSpec("-c 'cat'");
    sp.input = secret;
    ASSERT_TRUE(runToEnd(startertest::makeJob(sp)));
    struct stat st;
    EXPECT_NE(stat((home_ + "/out.txt").c_str(), &st), 0) << "the task ran or the check created its file";
    Report last = finalReport();
    EXPECT_EQ(last.state, Status::REJECTED);
    EXPECT_TRUE(named({last}, {"Cannot open stdin file", secret})) << starterLog();
    EXPECT_FALSE(FakeStartd::hasState(startd_->reports(), Status::RUNNING));
}

// A task whose program cannot be executed (here the step's shell is
// missing) ends the step with the reason and the failing command, as the
// start daemon hears it; the starter ends normally.
TEST_F(StarterRoot, ATaskThatCannotBeExecutedEndsTheStepWithTheReason) {
    makeCluster();
    if (HasFatalFailure()) return;
    WQ_START_MUNGE(*cluster_);
    StepSpec sp = stepSpec("-c 'echo ran > " + home_ + "/ran'");
    sp.shell = "/nonexistent/sh";
    ASSERT_TRUE(runToEnd(startertest::makeJob(sp)));
    EXPECT_NE(access((home_ + "/ran").c_str(), F_OK), 0);
    EXPECT_TRUE(named(startd_->reports(),
                      {"Cannot exec process for program", "Failing command: /nonexistent/sh", std::strerror(ENOENT)}))
        << starterLog();
    EXPECT_NE(finalReport().state, Status::COMPLETED) << starterLog();
}

// A credential from the schedule daemon that names another user rejects
// the step before its run directory is made or its executable asked for.
TEST_F(StarterRoot, AnotherUsersCredentialRejectsTheStepBeforeItsExecutable) {
    makeCluster();
    if (HasFatalFailure()) return;
    WQ_START_MUNGE(*cluster_);
    schedd_->setCredential("nobody", 65534, "nogroup", 65534);
    Job* job = startertest::makeJob(stepSpec("-c 'echo ran > " + home_ + "/ran'"));
    const std::string runDir = cluster_->dirs("node1").execute + "/" + job->step(0)->id().c_str();
    ASSERT_TRUE(runToEnd(job));
    EXPECT_NE(access((home_ + "/ran").c_str(), F_OK), 0);
    EXPECT_NE(access(runDir.c_str(), F_OK), 0);
    EXPECT_EQ(finalReport().state, Status::REJECTED);
    EXPECT_TRUE(named({finalReport()}, {"The schedule daemon's credential (nobody) is not the job's (" + user_ + ")"}))
        << starterLog();
    EXPECT_EQ(schedd_->credentialRequests(), 1);
    EXPECT_EQ(schedd_->executableRequests(), 0);
}

// A suspend stops the task's processes and a resume continues them; a
// cancel (the remove order) ends the task's whole process tree.
TEST_F(StarterRoot, SuspendResumeAndCancelReachTheWholeProcessTree) {
    makeCluster();
    if (HasFatalFailure()) return;
    WQ_START_MUNGE(*cluster_);
    std::string pids = home_ + "/pids";
    Job* job = startertest::makeJob(stepSpec("-c 'sleep 300 & echo $! > " + pids + ".tmp; echo $$ >> " + pids +
                                             ".tmp; mv " + pids + ".tmp " + pids + "; wait'"));
    wqtest::Process* s = startStarter(job);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(startd_->waitFor([](const std::vector<Report>& r) { return FakeStartd::hasState(r, Status::RUNNING); }))
        << starterLog();
    ASSERT_TRUE(cluster_->waitFor([&] { return access(pids.c_str(), F_OK) == 0; }, 20000ms, "the task's pids", s));
    std::vector<pid_t> tree;
    {
        std::ifstream f(pids);
        pid_t p;
        while (f >> p) tree.push_back(p);
    }
    ASSERT_EQ(tree.size(), 2u);
    ASSERT_TRUE(s->signal(SIGUSR1));
    ASSERT_TRUE(cluster_->waitFor([&] { return procState(tree[0]) == 'T' && procState(tree[1]) == 'T'; }, 20000ms,
                                  "the task stopped", s));
    ASSERT_TRUE(s->signal(SIGCONT));
    ASSERT_TRUE(cluster_->waitFor([&] { return procState(tree[0]) != 'T' && procState(tree[1]) != 'T'; }, 20000ms,
                                  "the task continued", s));
    ASSERT_TRUE(s->signal(SIGINT));
    auto end = s->wait(60000ms);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->ok()) << end->text();
    for (pid_t p : tree) EXPECT_FALSE(alive(p)) << "process " << p << " of the task still runs";
    EXPECT_EQ(finalReport().state, Status::REMOVED);
}

// A starter killed while its task runs: the recovery starter ends what is
// left of the task and reports the step ended (vacated).
TEST_F(StarterRoot, ARecoveryStarterEndsTheTasksOfAStarterThatDied) {
    makeCluster();
    if (HasFatalFailure()) return;
    WQ_START_MUNGE(*cluster_);
    std::string pids = home_ + "/pids";
    Job* job = startertest::makeJob(stepSpec("-c 'sleep 300 & echo $! > " + pids + ".tmp; echo $$ >> " + pids +
                                             ".tmp; mv " + pids + ".tmp " + pids + "; wait'"));
    wqtest::Process* s = startStarter(job);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(
        startd_->waitFor([](const std::vector<Report>& r) { return FakeStartd::hasState(r, Status::RUNNING); }));
    ASSERT_TRUE(cluster_->waitFor([&] { return access(pids.c_str(), F_OK) == 0; }, 20000ms, "the task's pids", s));
    std::vector<pid_t> tree;
    {
        std::ifstream f(pids);
        pid_t p;
        while (f >> p) tree.push_back(p);
    }
    ASSERT_TRUE(s->signal(SIGKILL));
    s->wait(20000ms);
    for (pid_t p : tree) ASSERT_TRUE(alive(p));
    startd_->clear();
    wqtest::Process* r = startStarter(job, {"-r"});
    ASSERT_NE(r, nullptr);
    auto end = r->wait(60000ms);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->ok()) << end->text() << starterLog();
    for (pid_t p : tree) EXPECT_FALSE(alive(p)) << "process " << p << " of the task still runs";
    EXPECT_EQ(finalReport().state, Status::VACATED);
    EXPECT_EQ(startd_->tasksTerminated(), 1);
}

// The start-up checks of the command line, each with its exit status.
TEST_F(StarterRoot, StartUpChecksEndWithTheirExitStatus) {
    makeCluster();
    if (HasFatalFailure()) return;
    WQ_START_MUNGE(*cluster_);
    std::string bin = cluster_->releaseDir() + "/bin/Waveq_starter";
    std::string comm = cluster_->dirs("node1").comm;
    struct Case {
        std::vector<std::string> args;
        int status;
    } const cases[] = {
        {{}, 2},                                              // no protocol level
        {{"-p"}, 2},                                          // -p as the last word is ignored
        {{"-p", "11a"}, 3},                                   // not a number
        {{"-p", "112"}, 4},                                   // another level
        {{"-pr", "111"}, 5},                                  // an option word of three characters
        {{"-x"}, 5},                                          // an unknown option
        {{"-p", "111", "-c", comm + "/"}, 9},                 // differs from COMM by a trailing slash
        {{"-p", "0111", "-s", "node1.99.0", "-c", comm}, 7},  // 0111 passes; the start daemon has no such step
        {{"-p", "111", "-s", "../x", "-c", comm}, 6},         // a step id that is not a plain name
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {bin};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        wqtest::RunResult r = cluster_->run("node1", argv, 60000ms);
        EXPECT_TRUE(r.status.exitedWith(c.status)) << testing::PrintToString(c.args) << ": " << r.describe();
    }
    // The directory mismatch was mailed to the administrators.
    bool mailed = false;
    for (const std::string& m : cluster_->mails())
        mailed = mailed || m.find("is inconsistent with") != std::string::npos;
    EXPECT_TRUE(mailed);
}

// A prestarted starter announces itself, gets its step as JobStep (128)
// on its own socket (mode 0600) and runs it; the step listener serves only
// the children's codes.
TEST_F(StarterRoot, APrestartedStarterRunsTheStepItIsHandedAndItsListenersAreTheirOwn) {
    makeCluster();
    if (HasFatalFailure()) return;
    WQ_START_MUNGE(*cluster_);
    std::string comm = cluster_->dirs("node1").comm;
    wqtest::Process* s = cluster_->start(
        "node1", {cluster_->releaseDir() + "/bin/Waveq_starter", "-p", "111", "-c", comm}, "prestarted");
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(cluster_->waitFor([&] { return !startd_->availablePids().empty(); }, 20000ms, "AvailableStarter", s));
    EXPECT_EQ(startd_->availablePids()[0], s->pid());
    std::string path = comm + "/." + std::to_string(s->pid()) + "_startd_sun";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    int ping = 0;
    ASSERT_TRUE(sendToStarter(path, wq::TC_Ping, nullptr, 0, &ping));
    EXPECT_EQ(ping, 1);

    std::string pids = home_ + "/pids";
    Job* job = startertest::makeJob(stepSpec("-c 'echo $$ > " + pids + "; exec sleep 300'"));
    startd_->setJob(job->step(0)->id().c_str(), job);  // it keeps the job
    wq::StarterJobBody b(true);
    b.job = job;
    int ack = 0;
    ASSERT_TRUE(sendToStarter(path, wq::TC_JobStepCmd, &b, wq::kRouteJobStepToStarter, &ack));
    EXPECT_EQ(ack, 1);
    ASSERT_TRUE(startd_->waitFor([](const std::vector<Report>& r) { return FakeStartd::hasState(r, Status::RUNNING); }))
        << starterLog();
    std::string child = comm + "/.node2.1.0_child_sun";
    ASSERT_EQ(stat(child.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, who_.uid);
    // A second step for the same starter is refused; JobStep on the step
    // listener is not served at all.
    int again = -5;
    b.job = job;
    EXPECT_TRUE(sendToStarter(path, wq::TC_JobStepCmd, &b, wq::kRouteJobStepToStarter, &again));
    EXPECT_EQ(again, 0);
    int none = -5;
    EXPECT_FALSE(sendToStarter(child, wq::TC_JobStepCmd, &b, wq::kRouteJobStepToStarter, &none));
    EXPECT_EQ(none, -5);
    // A start-up failure from a process that is not the starter's child is
    // refused by its role, unanswered: the step runs on (a failure taken
    // would reject it).
    wq::StarterFailureBody failure;
    failure.pid = static_cast<int>(getpid());
    failure.message = "not from a child";
    EXPECT_FALSE(sendToStarter(child, wq::TC_StarterFailure, &failure, 0, &none));
    EXPECT_EQ(none, -5);
    const std::string refused = "(code 87) from a local process (uid 0, pid " + std::to_string(getpid()) +
                                ") refused: only the processes this one started may send it";
    ASSERT_TRUE(cluster_->waitFor([&] { return starterLog().find(refused) != std::string::npos; }, 20000ms, refused, s))
        << starterLog();
    ping = 0;
    ASSERT_TRUE(sendToStarter(path, wq::TC_Ping, nullptr, 0, &ping));
    EXPECT_EQ(ping, 1);
    // CompleteJob from the start daemon ends the step as completed.
    ASSERT_TRUE(sendToStarter(path, wq::TC_CompleteJob, nullptr, 0, nullptr));
    auto end = s->wait(60000ms);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->ok()) << end->text();
    EXPECT_EQ(finalReport().state, Status::COMPLETED);
}

// A task whose standard output cannot be opened as the owner reports its
// start-up failure to the starter, and the step is rejected.
TEST_F(StarterRoot, AStandardFileTheOwnerCannotOpenRejectsTheStep) {
    makeCluster();
    if (HasFatalFailure()) return;
    WQ_START_MUNGE(*cluster_);
    std::string closed = cluster_->outDir() + "/closed";
    ASSERT_EQ(mkdir(closed.c_str(), 0755), 0);
    StepSpec sp = stepSpec("-c 'echo ran'");
    // The check passes (the owner may create a file in the initial
    // directory); the output named afresh between the check and the start is
    // not the owner's: opened as root it would be created, as the owner not.
    sp.output = closed + "/out.txt";
    Job* job = startertest::makeJob(sp);
    wqtest::Process* s = startStarter(job);
    ASSERT_NE(s, nullptr);
    auto end = s->wait(60000ms);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->ok()) << end->text();
    struct stat st;
    EXPECT_NE(stat((closed + "/out.txt").c_str(), &st), 0) << "a file of the step was made as root";
    EXPECT_EQ(finalReport().state, Status::REJECTED) << starterLog();
}

// A kill order (SIGQUIT) ends the task with SIGQUIT's group signal; a hard
// wall-clock limit from the start daemon (JobLimit 78) ends it as removed
// with the limit's message.
TEST_F(StarterRoot, AHardLimitFromTheStartDaemonEndsTheStep) {
    makeCluster();
    if (HasFatalFailure()) return;
    WQ_START_MUNGE(*cluster_);
    Job* job = startertest::makeJob(stepSpec("-c 'exec sleep 300'"));
    wqtest::Process* s = startStarter(job);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(
        startd_->waitFor([](const std::vector<Report>& r) { return FakeStartd::hasState(r, Status::RUNNING); }));
    std::string path = cluster_->dirs("node1").comm + "/." + std::to_string(s->pid()) + "_startd_sun";
    wq::JobLimitBody l;
    l.limit_kind = wq::JobLimitBody::kWallClockHard;
    l.resource = WqLimit::WALL_CLOCK;
    l.hard = 60;
    l.soft = 50;
    ASSERT_TRUE(sendToStarter(path, wq::TC_JobLimit, &l, 0, nullptr));
    auto end = s->wait(60000ms);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->ok()) << end->text();
    Report last = finalReport();
    EXPECT_EQ(last.state, Status::REMOVED);
    bool named = false;
    for (const std::string& m : last.messages)
        named = named || m.find("Soft limit 50, Hard limit 60") != std::string::npos;
    EXPECT_TRUE(named) << starterLog();
}

namespace {

// Runs wqcheckpriv as `who` with the umask 022; its status and its
// standard error.
int checkPrivAs(const UserIdentity& who, const std::vector<std::string>& args, std::string* err) {
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 2);
        close(p[0]);
        umask(022);
        if (setpcred(who) != 0) _exit(120);
        std::vector<char*> a = {const_cast<char*>(CHECKPRIV_PATH)};
        for (const std::string& s : args) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(121);
    }
    close(p[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) text.append(buf, n);
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (err) *err = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

TEST_F(StarterRoot, ThePrivilegeCheckAnswersWhichFileTheOwnerCannotOpen) {
    makeCluster();
    if (HasFatalFailure()) return;
    std::string closed = cluster_->outDir() + "/closed";
    ASSERT_EQ(mkdir(closed.c_str(), 0755), 0);
    std::string secret = closed + "/secret";
    { std::ofstream(secret) << "x\n"; }
    chmod(secret.c_str(), 0600);
    { std::ofstream(home_ + "/in.dat") << "input\n"; }
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;      // in its standard error
        const char* notMade;  // a file the check must not create
    } const cases[] = {
        {{home_, "in.dat", "out1", "err1"}, 0, "", nullptr},
        {{"/nowhere", home_ + "/in.dat", home_ + "/out2", home_ + "/err2"}, 0, "", nullptr},
        {{home_, secret, "out3", "err3"}, 255, "Permission denied (13)", "out3"},
        {{home_, "in.dat", closed + "/out4", "err4"}, 254, "Permission denied (13)", "err4"},
        {{home_, "in.dat", "out5", closed + "/err5"}, 253, "Permission denied (13)", nullptr},
        {{home_, "in.dat", "nodir/out6", "err6"}, 254, "No such file or directory (2)", nullptr},
        {{home_, "-v", "out7", "err7"}, 255, "-v: No such file", "out7"},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(checkPrivAs(who_, c.args, &err), c.status) << testing::PrintToString(c.args) << ": " << err;
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
        if (c.notMade) {
            struct stat st;
            EXPECT_NE(stat((home_ + "/" + c.notMade).c_str(), &st), 0) << c.notMade;
        }
    }
    // An existing output file keeps its contents; a created one is empty.
    { std::ofstream(home_ + "/kept") << "keep me\n"; }
    chown((home_ + "/kept").c_str(), who_.uid, who_.gid);
    EXPECT_EQ(checkPrivAs(who_, {home_, "in.dat", "kept", "err8"}, nullptr), 0);
    EXPECT_EQ(readFile(home_ + "/kept"), "keep me\n");
    EXPECT_EQ(readFile(home_ + "/out1"), "");
}

// The task gets the step's limits and umask; the user-environment epilog
// runs as the owner with the prolog's variables; the start-up mail goes to
// the owner; a task that ends by a signal reaches the start daemon with its
// raw wait status, not folded into success.
TEST_F(StarterRoot, LimitsUmaskUserEpilogMailAndASignalledTask) {
    makeCluster();
    if (HasFatalFailure()) return;
    WQ_START_MUNGE(*cluster_);
    std::string out = cluster_->outDir();
    writeScript(out + "/ueprolog", "echo env UEVAR=fromprolog\n");
    writeScript(out + "/ueepilog", "id -u > " + home_ + "/ueepilog.uid\nenv > " + home_ + "/ueepilog.env\n");
    cluster_->spec().find("node1")->keywords.push_back({"JOB_USER_PROLOG", out + "/ueprolog"});
    cluster_->spec().find("node1")->keywords.push_back({"JOB_USER_EPILOG", out + "/ueepilog"});
    ASSERT_TRUE(cluster_->writeFiles());
    StepSpec sp = stepSpec("-c 'umask; grep \"Max file size\" /proc/self/limits; kill -USR2 $$'");
    sp.umask = 027;
    Job* job = startertest::makeJob(sp);
    StepVars& v = job->step(0)->stepVars();
    v.fileLimit.set(1048576, 524288);
    v.notification = StepVars::NOTIFY_START;
    wqtest::Process* s = startStarter(job);
    ASSERT_NE(s, nullptr);
    auto end = s->wait(60000ms);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->ok()) << end->text();
    std::string text = readFile(home_ + "/out.txt");
    EXPECT_NE(text.find("0027"), std::string::npos) << text;
    EXPECT_NE(text.find("524288"), std::string::npos) << text;
    EXPECT_NE(text.find("1048576"), std::string::npos) << text;
    EXPECT_EQ(readFile(home_ + "/ueepilog.uid"), std::to_string(who_.uid) + "\n") << starterLog();
    std::string ueenv = readFile(home_ + "/ueepilog.env");
    EXPECT_NE(ueenv.find("UEVAR=fromprolog"), std::string::npos) << ueenv;
    EXPECT_NE(ueenv.find("WAVEQ_JOB_STEP_EXIT_CODE=" + std::to_string(SIGUSR2)), std::string::npos) << ueenv;
    Report last = finalReport();
    EXPECT_EQ(last.state, Status::COMPLETED);
    EXPECT_EQ(last.exitStatus & 0x7f, SIGUSR2);
    bool named = false;
    for (const std::string& m : last.messages)
        named = named || m.find("terminated with a signal 12") != std::string::npos;
    EXPECT_TRUE(named);
    bool mailed = false;
    for (const std::string& m : cluster_->mails())
        mailed = mailed || (m.find(user_) != std::string::npos && m.find("has started") != std::string::npos);
    EXPECT_TRUE(mailed) << starterLog();
}

// A fatal signal leaves its line in the starter's log and ends the starter
// by that signal (its core goes to the core directory).
TEST_F(StarterRoot, AFatalSignalIsLoggedAndEndsTheStarterByIt) {
    makeCluster();
    if (HasFatalFailure()) return;
    WQ_START_MUNGE(*cluster_);
    std::string comm = cluster_->dirs("node1").comm;
    wqtest::Process* s = cluster_->start(
        "node1",
        {cluster_->releaseDir() + "/bin/Waveq_starter", "-p", "111", "-c", comm, "-C", cluster_->dirs("node1").core},
        "prestarted");
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(cluster_->waitFor([&] { return !startd_->availablePids().empty(); }, 20000ms, "AvailableStarter", s));
    ASSERT_TRUE(s->signal(SIGABRT));
    auto end = s->wait(60000ms);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->killedBy(SIGABRT)) << end->text();
    EXPECT_NE(starterLog().find("SIGNAL 6 .. performing coredump to /tmp."), std::string::npos) << starterLog();
}

// Preempt (95) and resume (96) from the start daemon move the step to
// Preempted and back, each with a report; SendJob (88) gives the start
// daemon the job and the starter's process id back.
TEST_F(StarterRoot, PreemptResumeAndSendJobFromTheStartDaemon) {
    makeCluster();
    if (HasFatalFailure()) return;
    WQ_START_MUNGE(*cluster_);
    Job* job = startertest::makeJob(stepSpec("-c 'exec sleep 300'"));
    wqtest::Process* s = startStarter(job);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(
        startd_->waitFor([](const std::vector<Report>& r) { return FakeStartd::hasState(r, Status::RUNNING); }));
    std::string path = cluster_->dirs("node1").comm + "/." + std::to_string(s->pid()) + "_startd_sun";
    ASSERT_TRUE(sendToStarter(path, wq::TC_PreemptJob, nullptr, 0, nullptr));
    ASSERT_TRUE(startd_->waitFor([](const std::vector<Report>& r) { return r.back().state == Status::PREEMPTED; }))
        << starterLog();
    ASSERT_TRUE(sendToStarter(path, wq::TC_JobResume, nullptr, 0, nullptr));
    ASSERT_TRUE(startd_->waitFor([](const std::vector<Report>& r) { return r.back().state == Status::RUNNING; }));

    // SendJob: the job, then the process id in a record of its own.
    String why;
    Socket* sock = Socket::connect_unix(path.c_str(), 5000, &why);
    ASSERT_NE(sock, nullptr) << why.c_str();
    WqStream st(sock);
    ASSERT_TRUE(wq::auth_client_open(st, true));
    st.encode();
    unsigned flag = (4u << 28) | (5u << 24) | wq::TC_SendJobStep;
    int version = wq::kProtocolVersion;
    ASSERT_TRUE(wq::route_trans_header(st, flag, version) && st.endofrecord(true));
    st.decode();
    st.set_route_flag(wq::kRouteJobFromStarter);
    wq::StarterJobBody back;
    ASSERT_TRUE(wq::decode_body(st, back));
    auto* j = dynamic_cast<Job*>(back.job);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(std::string(j->step(0)->id().c_str()), "node2.1.0");
    wq::free_body(back);
    st.skiprecord();
    int pid = 0;
    ASSERT_TRUE(st.route(pid));
    EXPECT_EQ(pid, s->pid());

    ASSERT_TRUE(s->signal(SIGQUIT));  // the kill order
    auto end = s->wait(60000ms);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->ok()) << end->text();
    EXPECT_EQ(finalReport().state, Status::REMOVED);
}
