// A job's cluster files between two clusters on one host. A job submitted
// in cluster1 for cluster2 with a cluster input file and a cluster output
// file: the input file arrives in cluster2 under its remote name, owned by
// the user; `wqq -l` lists both; once the job ended its output file comes
// back under its local name in cluster1, owned by the user, and the user
// is told. A forged return of output files (for a job that did not go to
// that cluster, from a machine that is no gateway, for a path the owner did
// not name, into a place that holds a link, or from a daemon of cluster1
// over plain TCP) writes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "E2eTools.h"
#include "JobRoad.h"
#include "MultiCluster.h"
#include "model/Element.h"
#include "net/Tls.h"
#include "net/TransactionCodes.h"
#include "records/Job.h"
#include "records/Step.h"
#include "trans/BodiesProtocol.h"
#include "trans/BodiesSchedd.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

using namespace wqtest;

constexpr const char* kGate1 = "c1node1";
constexpr const char* kOther1 = "c1node2";  // a machine of cluster1 without daemons
constexpr const char* kGate2 = "c2node1";
constexpr const char* kOther2 = "c2node2";  // a machine of cluster2 that is no gateway

struct TwoClusters {
    std::unique_ptr<TestUser> user;
    std::string home;    // the user's directory in cluster1
    std::string remote;  // the user's directory in cluster2
    std::unique_ptr<MultiCluster> mc;
    std::map<std::string, Process*> masters1, masters2;

    // Cluster2 schedules only when asked (wqrunscheduler), so that a job
    // that arrived there waits.
    void start() {
        if (!running_as_root()) GTEST_SKIP() << "the job's owner is a plain user: root is needed to make one";
        user = std::make_unique<TestUser>("wqcf");
        ASSERT_TRUE(user->ok()) << user->error();
        const Keywords debug = {{"SCHEDD_DEBUG", "D_SCHEDD D_FULLDEBUG"}};
        MultiClusterSpec spec;
        spec.member("cluster1").machine(kGate1, "127.0.0.111", "true", debug).machine(kOther1, "127.0.0.112");
        spec.members.back().spec.machines[1].schedd = false;
        spec.members.back().spec.machines[1].startd = false;
        spec.member("cluster2").machine(kGate2, "127.0.0.121", "true", debug).machine(kOther2, "127.0.0.122");
        spec.members.back().spec.machines[1].schedd = false;
        spec.members.back().spec.machines[1].startd = false;
        spec.members.back().spec.set("NEGOTIATOR_INTERVAL", "0");
        // A send to cluster1 that fails is tried again after 10 ms, doubling:
        // the tries a test waits out take seconds, not minutes.
        spec.members.back().spec.set("SCHEDD_CLUSTER_RETRY_DELAY", "10");
        for (MemberSpec& m : spec.members) m.spec.set("ACCT", "A_ON");
        mc = std::make_unique<MultiCluster>(spec);
        ASSERT_TRUE(mc->ok()) << mc->error();
        know_machines((*mc)[0]);
        know_machines((*mc)[1]);
        home = one().dir() + "/home/" + user->name();
        remote = two().dir() + "/home/" + user->name();
        std::string why;
        ASSERT_TRUE(make_user_dir(*user, home, &why)) << why;
        ASSERT_TRUE(make_user_dir(*user, remote, &why)) << why;
        ASSERT_EQ(::chmod(one().dir().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(two().dir().c_str(), 0755), 0);
        WQ_START_MULTI_MUNGE(*mc);
        ASSERT_TRUE(start_masters(one(), {kGate1}, &masters1, &why)) << why;
        ASSERT_TRUE(start_masters(two(), {kGate2}, &masters2, &why)) << why;
        for (auto [c, gate, masters] : {std::tuple{&one(), kGate1, &masters1}, std::tuple{&two(), kGate2, &masters2}}) {
            const std::string cm = c->logPath(gate, Daemon::Negotiator);
            ASSERT_TRUE(
                c->waitForLog(cm, std::string("Startd on machine ") + gate + " is up", (*masters)[gate], Ms(60000)));
            ASSERT_TRUE(
                c->waitForLog(cm, std::string("Schedd on machine ") + gate + " is up", (*masters)[gate], Ms(60000)));
        }
    }

    void writeUserFile(const std::string& path, const std::string& text, int mode = 0644) {
        {
            std::ofstream out(path, std::ios::trunc);
            out << text;
        }
        ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
        ASSERT_EQ(::chown(path.c_str(), user->uid(), user->gid()), 0) << path;
    }

    // Submits, with -X cluster2, a job that copies its input file to its
    // output file and adds who owns the input and who runs it. Its id.
    std::string submit(const std::string& localIn, const std::string& remoteIn, const std::string& localOut,
                       const std::string& remoteOut) {
        writeUserFile(home + "/copy.sh",
                      "#!/bin/sh\ncat \"$1\" > \"$2\"\nstat -c %U \"$1\" >> \"$2\"\nid -un >> \"$2\"\n", 0755);
        writeUserFile(home + "/job.cmd",
                      "# @ job_name = files\n# @ executable = " + home + "/copy.sh\n# @ arguments = " + remoteIn + " " +
                          remoteOut + "\n# @ cluster_input_file = " + localIn + ", " + remoteIn +
                          "\n# @ cluster_output_file = " + localOut + "," + remoteOut + "\n# @ queue\n");
        RunResult r =
            run_as(one(), *user, kGate1, {command_program("wqsubmit"), "-X", "cluster2", "job.cmd"}, home, Ms(60000));
        EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
        return submitted_job(r.out + r.err);
    }

    // The job idle in cluster2.
    bool idleInTwo(const std::string& job) {
        return two().waitFor(
            [&] {
                RunResult q = run_as(two(), *user, kGate2, {command_program("wqq"), "-l", job + ".0"}, remote);
                return (q.out + q.err).find("Status: Idle") != std::string::npos;
            },
            Ms(120000), "the job idle in cluster2", masters2[kGate2]);
    }

    // A CopyOutputFiles over TLS with cluster2's key from `from`'s address,
    // carrying a job record of id `job` that names `outputs`. With
    // `relay`, the first file's ready flag follows the first answer. The
    // answers read (-1 for none).
    struct Answers {
        bool connected = false;
        int first = -1;
        int ready = -1;
    };
    Answers forge(const std::string& from, const std::string& job, const std::vector<std::string>& outputs,
                  bool relay) {
        Answers a;
        String why;
        auto ctx = wq::tls::Context::load(String(mc->keyDir("cluster2").c_str()), String(), &why);
        EXPECT_TRUE(ctx) << why.c_str();
        if (!ctx) return a;
        wq::tls::TlsDesc* d =
            wq::tls::connect_cluster(ctx, String(one().address(kGate1).c_str()), mc->securePort("cluster1"),
                                     String(two().address(from).c_str()), String("cluster1"), 20000, &why);
        if (!d) return a;
        a.connected = true;
        WqStream s(d);
        auto* record = new Job;
        record->setNumber(1);
        record->setScheddHost(kGate2);
        auto* step = new Step;
        step->setNumber(0);
        record->addStep(step);
        record->clusterList.insert(String("cluster2"));
        record->submittingCluster = "cluster1";
        record->sendingCluster = "cluster1";
        record->clusterJobId = job.c_str();
        for (const std::string& o : outputs) record->clusterOutputFiles.insert(String(o.c_str()));
        const unsigned flag = (2u << 28) | (2u << 24) | wq::TC_CopyOutputFilesCmd;
        int version = wq::kProtocolVersion;
        wq::CopyOutputFilesBody body;
        body.job = record;
        s.encode();
        bool sent;
        {
            StreamRoute stamp(s, flag);
            unsigned header = flag;
            sent = wq::route_trans_header(s, header, version) && wq::encode_body(s, body) && s.endofrecord(true);
        }
        record->get_ref("forge");
        record->rel_ref("forge");
        if (!sent) return a;
        s.decode();
        if (!s.route(a.first)) return a;
        s.skiprecord();
        if (a.first != 1 || !relay) return a;
        int one = 1;
        s.encode();
        if (!s.route(one) || !s.endofrecord(true)) return a;
        s.decode();
        if (s.route(a.ready)) s.skiprecord();
        return a;
    }

    Cluster& one() { return (*mc)["cluster1"]; }
    Cluster& two() { return (*mc)["cluster2"]; }
};

bool mailed(const Cluster& c, const std::string& text) {
    for (const std::string& m : c.mails())
        if (m.find(text) != std::string::npos) return true;
    return false;
}

uid_t owner_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(ClusterFiles, TheInputGoesWithTheJobAndTheOutputComesBackOwnedByTheUser) {
    TwoClusters t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;
    const std::string localIn = t.home + "/in.txt", remoteIn = t.remote + "/in.txt";
    const std::string localOut = t.home + "/out.txt", remoteOut = t.remote + "/out.txt";
    // Only the user may read it.
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(localIn, "the input words\n", 0600));
    const std::string job = t.submit(localIn, remoteIn, localOut, remoteOut);
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(t.idleInTwo(job));

    // The input is there before the job runs, owned by the user.
    ASSERT_TRUE(t.two().waitFor([&] { return wqe2e::read_file(remoteIn) == "the input words\n"; }, Ms(30000),
                                "the input file in cluster2"));
    EXPECT_EQ(owner_of(remoteIn), t.user->uid());
    struct stat st {};
    ASSERT_EQ(::stat(remoteIn.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string sched1 = t.one().logPath(kGate1, Daemon::Schedd);
    const std::string sched2 = t.two().logPath(kGate2, Daemon::Schedd);
    EXPECT_TRUE(t.two().waitForLog(sched2, "Cluster file " + remoteIn + " (16 bytes) written as user " + t.user->name(),
                                   t.masters2[kGate2]));

    // The long listing names both, each pair in one form.
    RunResult l = run_as(t.two(), *t.user, kGate2, {command_program("wqq"), "-l", job + ".0"}, t.remote);
    ASSERT_TRUE(l.status.exitedWith(0)) << l.describe();
    EXPECT_NE(l.out.find(" Cluster Input File: " + localIn + "," + remoteIn), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("Cluster Output File: " + localOut + "," + remoteOut), std::string::npos) << l.out;

    // It runs; its output comes home, owned by the user, with what it read.
    RunResult cycle = t.two().run(kGate2, {command_program("wqrunscheduler")});
    EXPECT_TRUE(cycle.status.ok()) << cycle.describe();
    const std::string expected = "the input words\n" + t.user->name() + "\n" + t.user->name() + "\n";
    ASSERT_TRUE(t.one().waitFor([&] { return wqe2e::read_file(localOut) == expected; }, Ms(180000),
                                "the output file back in cluster1", t.masters1[kGate1]))
        << wqe2e::read_file(localOut);
    EXPECT_EQ(owner_of(localOut), t.user->uid());
    EXPECT_TRUE(t.one().waitForLog(
        sched1, "The output files of job " + job + " from cluster cluster2 are written as user " + t.user->name(),
        t.masters1[kGate1]));
    EXPECT_TRUE(t.two().waitForLog(sched2, "Output files for Job " + job + " have been successfully copied",
                                   t.masters2[kGate2]));
    // The user hears of it at home.
    EXPECT_TRUE(t.one().waitFor(
        [&] { return mailed(t.one(), "Output files for Job " + job + " have been successfully copied"); }, Ms(60000),
        "the mail about the output files"));
    // Cluster2 ends the job as any other and keeps no copy of the files.
    const std::string history2 = t.two().dirs(kGate2).spool + "/history";
    ASSERT_TRUE(t.two().waitFor([&] { return history_counts(read_history(history2)).count(job) > 0; }, Ms(60000),
                                "the job's history record in cluster2", t.masters2[kGate2]));
    EXPECT_TRUE(t.two().waitFor([&] { return !exists(remoteIn) && !exists(remoteOut); }, Ms(30000),
                                "the copies in cluster2 removed"));
    // A second return of the same job is refused: the ticket was used.
    TwoClusters::Answers again = t.forge(kGate2, job, {localOut + "," + remoteOut}, true);
    EXPECT_TRUE(again.connected);
    EXPECT_EQ(again.first, 0);
    EXPECT_EQ(wqe2e::read_file(localOut), expected);
}

TEST(ClusterFiles, AForgedOutputReturnWritesNothing) {
    TwoClusters t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;
    const std::string localIn = t.home + "/in.txt", remoteIn = t.remote + "/in.txt";
    const std::string localOut = t.home + "/out.txt", remoteOut = t.remote + "/out.txt";
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(localIn, "in\n"));
    // A job that went to cluster2 and waits there: its return is expected.
    const std::string job = t.submit(localIn, remoteIn, localOut, remoteOut);
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(t.idleInTwo(job));
    const std::string sched1 = t.one().logPath(kGate1, Daemon::Schedd);
    const std::string named = localOut + "," + remoteOut;
    // The place of the output holds a link to a file of root's.
    const std::string victim = t.one().dir() + "/victim";
    std::ofstream(victim) << "root's\n";
    ASSERT_EQ(::symlink(victim.c_str(), localOut.c_str()), 0);
    ASSERT_EQ(::lchown(localOut.c_str(), t.user->uid(), t.user->gid()), 0);

    struct Case {
        const char* what;
        std::string from;  // the machine of cluster2 it comes from
        std::string job;
        std::vector<std::string> outputs;
        bool connects;
        int first;  // the first answer (-1: none)
        int ready;  // the answer to the first file (-1: none)
        std::string logged;
    };
    const Case cases[] = {
        {"a job that did not go to that cluster",
         kGate2,
         std::string(kGate1) + ".999",
         {named},
         true,
         0,
         -1,
         "no job " + std::string(kGate1) + ".999 left this cluster with cluster output files; nothing is written"},
        {"a machine that is no gateway",
         kOther2,
         job,
         {named},
         false,
         -1,
         -1,
         "refused before any record was read: it holds the key of cluster cluster2, but 127.0.0.122 is none"},
        {"a path the owner did not name",
         kGate2,
         job,
         {t.home + "/.profile," + remoteOut},
         true,
         0,
         -1,
         "is not one the owner of job " + job + " named; nothing is written"},
        {"one more file than the owner named",
         kGate2,
         job,
         {named, "/etc/motd," + remoteOut},
         true,
         0,
         -1,
         "names 1 output files here, the return 2; nothing is written"},
        {"a link in the place", kGate2, job, {named}, true, 1, 0, "the path holds a link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TwoClusters::Answers a = t.forge(c.from, c.job, c.outputs, true);
        if (!c.connects) {
            EXPECT_TRUE(!a.connected || a.first == -1);
        } else {
            EXPECT_TRUE(a.connected);
            EXPECT_EQ(a.first, c.first);
            EXPECT_EQ(a.ready, c.ready);
        }
        EXPECT_TRUE(t.one().waitForLog(sched1, c.logged, t.masters1[kGate1]));
    }
    // A daemon of cluster1 over plain TCP: refused before its record.
    RunResult r = t.one().runPeer(kOther1, "connect " + t.one().address(kGate1) + " " +
                                               std::to_string(t.one().port(Port::ScheddStream)) +
                                               " from=" + t.one().address(kOther1) + "\nsend 58\nint 1\nend\n");
    EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_TRUE(t.one().waitForLog(sched1,
                                   "Transaction CopyOutputFilesCmd (code 58) from " + t.one().address(kOther1) +
                                       " (uid 0) refused: only the schedule daemons of a configured cluster, over "
                                       "TLS may send it",
                                   t.masters1[kGate1]));

    // Nothing was written: the link and root's file are as they were, and
    // nothing else appeared in the user's directory.
    struct stat st {};
    ASSERT_EQ(::lstat(localOut.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(wqe2e::read_file(victim), "root's\n");
    EXPECT_FALSE(exists(t.home + "/.profile"));
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(t.home)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"copy.sh", "in.txt", "job.cmd", "out.txt"}));
    EXPECT_EQ(wqe2e::read_file(sched1).find("are written as user"), std::string::npos);
}

TEST(ClusterFiles, OutputThatCannotGoHomeIsGivenUpAfterTheRetriesAndTheJobEndsWhereItRan) {
    TwoClusters t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;
    const std::string localIn = t.home + "/in.txt", remoteIn = t.remote + "/in.txt";
    const std::string localOut = t.home + "/out.txt", remoteOut = t.remote + "/out.txt";
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(localIn, "in\n"));
    const std::string job = t.submit(localIn, remoteIn, localOut, remoteOut);
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(t.idleInTwo(job));
    // Cluster1 goes down before the job ends in cluster2.
    t.one().stop(t.masters1[kGate1]);
    RunResult cycle = t.two().run(kGate2, {command_program("wqrunscheduler")});
    EXPECT_TRUE(cycle.status.ok()) << cycle.describe();
    const std::string sched2 = t.two().logPath(kGate2, Daemon::Schedd);
    // The queue to cluster1 backs off after each failure (the job's mail
    // home fails on it too), from the 10 ms this cluster sets, doubling.
    ASSERT_TRUE(t.two().waitForLog(sched2,
                                   "The transaction to copy output files for job " + job +
                                       " failed to connect to a remote Schedd for cluster cluster1.",
                                   t.masters2[kGate2], Ms(120000)));
    EXPECT_TRUE(t.two().waitForLog(sched2, "Failed to send transction for job " + job + " to Schedd on", nullptr));
    // The job ends there all the same; its output stays, its input copy
    // goes, and nothing reached cluster1.
    const std::string history2 = t.two().dirs(kGate2).spool + "/history";
    ASSERT_TRUE(t.two().waitFor([&] { return history_counts(read_history(history2)).count(job) > 0; }, Ms(60000),
                                "the job's history record in cluster2", t.masters2[kGate2]));
    EXPECT_TRUE(t.two().waitFor([&] { return !exists(remoteIn); }, Ms(30000), "the input copy removed"));
    EXPECT_TRUE(exists(remoteOut));
    EXPECT_EQ(owner_of(remoteOut), t.user->uid());
    EXPECT_FALSE(exists(localOut));
}
