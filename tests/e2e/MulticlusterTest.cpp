// Two clusters on one host, each with its own master, central manager,
// schedule and start daemons: a job submitted in cluster1 for cluster2
// leaves through cluster1's gateway, is taken by cluster2's gateway and
// runs there as the user of its name; nothing of it stays in cluster1.
// The job travels over TLS between the gateways. A RemoteJob from a
// machine that is no gateway (with its cluster's key), with a key cluster2
// does not authorize, over plain TCP, or on a connection that proves
// nobody, is refused before any record is read, and nothing is queued.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "E2eTools.h"
#include "JobRoad.h"
#include "MultiCluster.h"
#include "net/Tls.h"
#include "net/TransactionCodes.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

using namespace wqtest;

constexpr const char* kGate1 = "c1node1";
constexpr const char* kOther1 = "c1node2";  // a machine of cluster1 that is no gateway
constexpr const char* kGate2 = "c2node1";

struct TwoClusters {
    std::unique_ptr<TestUser> user;
    std::string userDir;
    std::unique_ptr<MultiCluster> mc;
    std::map<std::string, Process*> masters1, masters2;
    // kOther1 runs a schedule daemon (no start daemon) of its own.
    bool otherSchedd = false;
    // Runs once the clusters are made, before any daemon starts; its
    // changes to the specs are written.
    std::function<void(TwoClusters&)> configure;
    // Changes the clusters' description before they are made (their
    // cluster stanzas, classes).
    std::function<void(MultiClusterSpec&)> shape;

    void start() {
        if (!running_as_root()) GTEST_SKIP() << "the job's owner is a plain user: root is needed to make one";
        user = std::make_unique<TestUser>("wqmc");
        ASSERT_TRUE(user->ok()) << user->error();
        const Keywords debug = {{"SCHEDD_DEBUG", "D_SCHEDD D_FULLDEBUG"}};
        MultiClusterSpec spec;
        spec.member("cluster1").machine(kGate1, "127.0.0.71", "true", debug).machine(kOther1, "127.0.0.72");
        spec.members.back().spec.machines[1].schedd = otherSchedd;
        spec.members.back().spec.machines[1].startd = false;
        spec.member("cluster2").machine(kGate2, "127.0.0.81", "true", debug);
        for (MemberSpec& m : spec.members) m.spec.set("ACCT", "A_ON");
        if (shape) shape(spec);
        mc = std::make_unique<MultiCluster>(spec);
        ASSERT_TRUE(mc->ok()) << mc->error();
        know_machines((*mc)[0]);
        know_machines((*mc)[1]);
        userDir = (*mc)[0].dir() + "/home/" + user->name();
        std::string why;
        ASSERT_TRUE(make_user_dir(*user, userDir, &why)) << why;
        // The job's output goes where the user can write in either cluster.
        ASSERT_EQ(::chmod((*mc)[0].dir().c_str(), 0755), 0);
        if (configure) {
            configure(*this);
            ASSERT_TRUE(mc->writeFiles(&why)) << why;
        }
        WQ_START_MULTI_MUNGE(*mc);
        ASSERT_TRUE(
            start_masters((*mc)["cluster1"],
                          otherSchedd ? std::vector<std::string>{kGate1, kOther1} : std::vector<std::string>{kGate1},
                          &masters1, &why))
            << why;
        ASSERT_TRUE(start_masters((*mc)["cluster2"], {kGate2}, &masters2, &why)) << why;
        for (auto [c, gate, masters] :
             {std::tuple{&(*mc)["cluster1"], kGate1, &masters1}, std::tuple{&(*mc)["cluster2"], kGate2, &masters2}}) {
            const std::string cm = c->logPath(gate, Daemon::Negotiator);
            ASSERT_TRUE(
                c->waitForLog(cm, std::string("Startd on machine ") + gate + " is up", (*masters)[gate], Ms(60000)));
            ASSERT_TRUE(
                c->waitForLog(cm, std::string("Schedd on machine ") + gate + " is up", (*masters)[gate], Ms(60000)));
        }
        if (otherSchedd) {
            ASSERT_TRUE(one().waitForLog(one().logPath(kGate1, Daemon::Negotiator),
                                         std::string("Schedd on machine ") + kOther1 + " is up", masters1[kOther1],
                                         Ms(60000)));
        }
    }

    // A site program (root's, mode 0755) in cluster `c`'s directory.
    std::string siteProgram(Cluster& c, const std::string& name, const std::string& body) {
        const std::string path = c.dir() + "/" + name;
        std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
        return path;
    }

    // The who.sh job, with its output in a directory any user may write;
    // submits it with `-X` and `clusters` from `machine`: the job's id.
    // wqsubmit follows the job to its outcome: it fails when the job does
    // not reach its cluster (`reaches` false).
    std::string submitWho(const std::vector<std::string>& clusters, const std::string& machine, std::string* out,
                          bool reaches = true, const std::string& extra = "") {
        RunResult r;
        return submitWho(clusters, machine, out, reaches, extra, &r);
    }
    // The same, with what wqsubmit said in `said`; `extra` are further job
    // command file lines.
    std::string submitWho(const std::vector<std::string>& clusters, const std::string& machine, std::string* out,
                          bool reaches, const std::string& extra, RunResult* said) {
        const std::string drop = userDir + "/drop";
        ::mkdir(drop.c_str(), 0777);
        ::chmod(drop.c_str(), 01777);
        *out = drop + "/who." + std::to_string(++submissions);
        writeUserFile("who.sh", "#!/bin/sh\nid -un > \"$1\"\n", 0755);
        writeUserFile("job.cmd", "# @ job_name = away\n# @ executable = " + userDir +
                                     "/who.sh\n# @ arguments = " + *out + "\n" + extra + "# @ queue\n");
        std::vector<std::string> argv = {command_program("wqsubmit"), "-X"};
        argv.insert(argv.end(), clusters.begin(), clusters.end());
        argv.push_back("job.cmd");
        RunResult& r = *said;
        r = run_as(one(), *user, machine, argv, userDir, submitTimeout);
        EXPECT_EQ(r.status.exitedWith(0), reaches) << r.describe();
        return submitted_job(r.out + r.err);
    }

    // Whether cluster2's history gets the job (within the wait).
    bool ranInTwo(const std::string& job, Ms wait = Ms(120000)) {
        const std::string history2 = two().dirs(kGate2).spool + "/history";
        return two().waitFor([&] { return history_counts(read_history(history2)).count(job) > 0; }, wait,
                             "the job's history record in cluster2", masters2[kGate2]);
    }
    int submissions = 0;
    // How long wqsubmit may wait for its job's outcome.
    Ms submitTimeout{60000};

    void writeUserFile(const std::string& name, const std::string& text, int mode = 0644) {
        const std::string path = userDir + "/" + name;
        {
            std::ofstream out(path, std::ios::trunc);
            out << text;
        }
        ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
        ASSERT_EQ(::chown(path.c_str(), user->uid(), user->gid()), 0) << path;
    }

    // A RemoteJob header over TLS to cluster2's secure port with the keys
    // in `keys`, from `source`. True when the connection was closed before
    // any answer (a handshake refused on the client's side counts too).
    bool tlsRemoteJob(const std::string& keys, const std::string& source) {
        return tlsRecord(keys, source, wq::TC_RemoteJobCmd, {}, true);
    }
    // A record of `code` over TLS to cluster2's secure port: the header,
    // `texts` as strings, then (`one`) an int 1. True when the connection
    // was closed before any answer.
    bool tlsRecord(const std::string& keys, const std::string& source, unsigned code,
                   const std::vector<std::string>& texts, bool one) {
        String why;
        auto ctx = wq::tls::Context::load(String(keys.c_str()), String(), &why);
        EXPECT_TRUE(ctx) << why.c_str();
        if (!ctx) return false;
        wq::tls::TlsDesc* t =
            wq::tls::connect_cluster(ctx, String(two().address(kGate2).c_str()), mc->securePort("cluster2"),
                                     String(source.c_str()), String("cluster2"), 20000, &why);
        if (!t) return true;
        WqStream s(t);
        s.encode();
        int version = wq::kProtocolVersion;
        int first = 1, answer = 0;
        wq::route_trans_header(s, code, version);
        for (const std::string& text : texts) {
            String item(text.c_str());
            s.route(item);
        }
        if (one) s.route(first);
        s.endofrecord(true);
        s.decode();
        return !s.route(answer);
    }

    Cluster& one() { return (*mc)["cluster1"]; }
    Cluster& two() { return (*mc)["cluster2"]; }
};

}  // namespace

TEST(Multicluster, AJobSubmittedForTheOtherClusterRunsThereAsItsUserAndLeavesNothingHere) {
    TwoClusters t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;
    const std::string out = t.userDir + "/who";
    ASSERT_NO_FATAL_FAILURE(
        t.writeUserFile("who.sh", "#!/bin/sh\nid -un > \"$1\"\necho \"$WAVEQ_HOST\" >> \"$1\"\n", 0755));
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile("job.cmd", "# @ job_name = away\n# @ executable = " + t.userDir +
                                                           "/who.sh\n# @ arguments = " + out + "\n# @ queue\n"));
    RunResult r =
        run_as(t.one(), *t.user, kGate1, {command_program("wqsubmit"), "-X", "cluster2", "job.cmd"}, t.userDir);
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    const std::string job = submitted_job(r.out + r.err);
    ASSERT_EQ(job.rfind(std::string(kGate1) + ".", 0), 0u) << r.describe();

    // Cluster2 runs it to its end: its history has the job under the
    // identifier cluster1 gave, owned by the user.
    const std::string history2 = t.two().dirs(kGate2).spool + "/history";
    ASSERT_TRUE(t.two().waitFor([&] { return history_counts(read_history(history2)).count(job) > 0; }, Ms(120000),
                                "the job's history record in cluster2", t.masters2[kGate2]))
        << [&] {
               std::string ids;
               for (const HistoryJob& h : read_history(history2)) ids += " " + h.id;
               return "history of cluster2 holds:" + ids;
           }();
    for (const HistoryJob& h : read_history(history2)) {
        if (h.id != job) continue;
        EXPECT_EQ(h.owner, t.user->name());
        ASSERT_EQ(h.steps.size(), 1u);
        EXPECT_EQ(h.steps[0].exitStatus(), 0) << h.steps[0].stateName;
    }
    ASSERT_TRUE(t.two().waitFor([&] { return wqe2e::read_file(out).find(t.user->name()) == 0; }, Ms(30000),
                                "the job's output"));

    // It came over TLS, from cluster1's gateway with cluster1's key.
    EXPECT_TRUE(t.two().waitForLog(t.two().logPath(kGate2, Daemon::Schedd),
                                   "TLS connection from 127.0.0.71: schedule daemon of cluster cluster1"));
    EXPECT_TRUE(t.two().waitForLog(t.two().logPath(kGate2, Daemon::Schedd),
                                   "Receiving remote job from 127.0.0.71 of cluster cluster1"));

    // Cluster1 sent it and holds nothing of it: no history, no spool files.
    const std::string sched1 = t.one().logPath(kGate1, Daemon::Schedd);
    EXPECT_TRUE(t.one().waitForLog(sched1, "Job " + job + " was taken by remote inbound Schedd"));
    EXPECT_TRUE(t.one().waitForLog(sched1, "Job " + job + " went to its cluster; it leaves this Schedd"));
    EXPECT_EQ(history_counts(read_history(t.one().dirs(kGate1).spool + "/history")).count(job), 0u);
    EXPECT_EQ(wqe2e::read_file(t.one().logPath(kGate1, Daemon::Negotiator)).find(job + ".0"), std::string::npos);
}

TEST(Multicluster, ARemoteJobFromNoGatewayWithAWrongKeyOrOverPlainTcpIsRefusedBeforeItsRecord) {
    TwoClusters t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;
    const std::string addr2 = t.two().address(kGate2);
    const std::string port2 = std::to_string(t.two().port(Port::ScheddStream));
    const std::string secure2 = std::to_string(t.mc->securePort("cluster2"));
    const std::string sched2 = t.two().logPath(kGate2, Daemon::Schedd);
    const std::string gate1 = t.one().address(kGate1);
    const std::string other = t.one().address(kOther1);
    // A key of the right name that cluster2 never authorized.
    const std::string rogue = t.one().dir() + "/rogue_keys";
    String why;
    ASSERT_EQ(wq::tls::create_cluster_keys(String(rogue.c_str()), String("cluster1"), &why), 0) << why.c_str();
    ASSERT_TRUE(std::filesystem::copy_file(t.mc->keyDir("cluster2") + "/cluster_key.pub",
                                           rogue + "/authorized_keys/cluster2.pub"));
    struct Case {
        const char* what;
        std::string keys;    // a TLS sender with these keys; else the peer script
        std::string source;  // the TLS sender's address, or the peer's machine
        std::string script;
        std::string logged;  // in cluster2's schedule daemon log
    };
    const Case cases[] = {
        {"a machine of the sending cluster that is no gateway, with its cluster's key", t.mc->keyDir("cluster1"), other,
         "",
         "TLS connection from 127.0.0.72 on port " + secure2 +
             " refused before any record was read: it holds the key of cluster cluster1, but 127.0.0.72 is none"},
        {"the gateway's address with a key cluster2 does not authorize", rogue, gate1, "",
         "TLS connection from 127.0.0.71 on port " + secure2 +
             " refused before any record was read: TLS handshake failed"},
        {"the gateway over plain TCP to the schedule daemon's port", "", kGate1,
         "connect " + addr2 + " " + port2 + " from=" + gate1 + "\nsend 137\nint 1\nend\nexpect-eof\n",
         "RemoteJob (code 137) from 127.0.0.71 (uid 0) refused before its record is read: it did not come over TLS"},
        {"plain TCP to the secure port", "", kGate1,
         "connect " + addr2 + " " + secure2 + " from=" + gate1 + " auth=none\nsend 137\nint 1\nend\n",
         "TLS connection from 127.0.0.71 on port " + secure2 +
             " refused before any record was read: TLS handshake failed"},
        {"a connection that proves nobody", "", kGate1,
         "connect " + addr2 + " " + port2 + " from=" + gate1 + " auth=none\nsend 137\nint 1\nend\n",
         "Auth: connection from 127.0.0.71 refused: the opening cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.keys.empty()) {
            EXPECT_TRUE(t.tlsRemoteJob(c.keys, c.source));
        } else {
            RunResult r = t.one().runPeer(c.source, c.script);
            ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
        }
        EXPECT_TRUE(t.two().waitForLog(sched2, c.logged, t.masters2[kGate2]));
    }
    // Nothing of it was read, nothing queued.
    EXPECT_EQ(wqe2e::read_file(sched2).find("Receiving remote job"), std::string::npos);
    EXPECT_EQ(wqe2e::read_file(t.two().logPath(kGate2, Daemon::Negotiator)).find("JOB_NEW"), std::string::npos);
}

TEST(Multicluster, AJobSubmittedOnAMachineThatIsNoGatewayIsHandedToTheGatewayAndRunsInTheOtherCluster) {
    TwoClusters t;
    t.otherSchedd = true;
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;
    std::string out;
    const std::string job = t.submitWho({"cluster2"}, kOther1, &out);
    ASSERT_EQ(job.rfind(std::string(kOther1) + ".", 0), 0u) << job;
    ASSERT_TRUE(t.ranInTwo(job));
    EXPECT_TRUE(t.two().waitFor([&] { return wqe2e::read_file(out).find(t.user->name()) == 0; }, Ms(30000),
                                "the job's output"));
    // c1node2 handed it to the gateway (ForwardRemoteJob), which sent it on;
    // neither keeps it.
    const std::string gate = t.one().logPath(kGate1, Daemon::Schedd);
    const std::string other = t.one().logPath(kOther1, Daemon::Schedd);
    EXPECT_TRUE(t.one().waitForLog(gate, "Job " + job + " was handed on by Schedd " + kOther1));
    EXPECT_TRUE(t.one().waitForLog(other, "Job " + job + " was taken by outbound Schedd " + kGate1));
    EXPECT_TRUE(t.one().waitForLog(gate, "Job " + job + " went to its cluster; it leaves this Schedd"));
    EXPECT_TRUE(t.one().waitForLog(other, "Job " + job + " went to its cluster; it leaves this Schedd"));
}

TEST(Multicluster, TheClusterMetricChoosesTheClusterOrTheJobIsRemoved) {
    TwoClusters t;
    std::string metric, mode, args;
    t.configure = [&](TwoClusters& tc) {
        Cluster& one = tc.one();
        mode = one.dir() + "/metric.mode";
        args = one.dir() + "/metric.args";
        // The mode file says what the site's program answers.
        metric = tc.siteProgram(one, "metric.sh",
                                "echo \"$@\" >> " + args + "\ncase $(cat " + mode +
                                    ") in\n  good) echo cluster2; exit 0;;\n  fail) echo cluster2; exit 1;;\n"
                                    "  other) echo cluster9; exit 0;;\n  *) exit 0;;\nesac\n");
        one.spec().set("CLUSTER_METRIC", metric);
    };
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;
    const std::string sched1 = t.one().logPath(kGate1, Daemon::Schedd);
    struct Case {
        const char* mode;
        std::vector<std::string> clusters;
        bool runs;
        const char* logged;  // in cluster1's schedule daemon log
    };
    const Case cases[] = {
        {"good", {"any"}, true, "metricProcess: metric returned cluster cluster2."},
        {"fail", {"any"}, false, "requested cluster metric decision but error occured"},
        {"none", {"any"}, false, "Installation exit returned NULL cluster name."},
        {"other", {"any"}, false, "the cluster metric chose cluster cluster9, which the job did not name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        std::ofstream(mode, std::ios::trunc) << c.mode << "\n";
        std::string out;
        const std::string job = t.submitWho(c.clusters, kGate1, &out, c.runs);
        ASSERT_FALSE(job.empty());
        EXPECT_TRUE(t.one().waitForLog(sched1, c.logged, t.masters1[kGate1]));
        if (c.runs) {
            EXPECT_TRUE(t.ranInTwo(job));
        } else {
            EXPECT_TRUE(t.one().waitForLog(sched1, "Job " + job));
            EXPECT_FALSE(t.ranInTwo(job, Ms(3000)));
        }
        // The program got the job, the count and the clusters.
        EXPECT_NE(wqe2e::read_file(args).find(job + " 1 cluster2"), std::string::npos) << wqe2e::read_file(args);
    }
}

TEST(Multicluster, TheUserMapperOfTheReceivingClusterNamesTheUserTheJobRunsAs) {
    TwoClusters t;
    std::unique_ptr<TestUser> mapped;
    std::string mode;
    t.configure = [&](TwoClusters& tc) {
        mapped = std::make_unique<TestUser>("wqmp");
        ASSERT_TRUE(mapped->ok()) << mapped->error();
        Cluster& two = tc.two();
        mode = two.dir() + "/mapper.mode";
        // Program, user, the cluster it comes from, "1".
        const std::string mapper = tc.siteProgram(
            two, "mapper.sh",
            "[ \"$2\" = cluster1 ] || exit 3\ncase $(cat " + mode + ") in\n  map) echo " + mapped->name() +
                "; exit 0;;\n  own) exit 1;;\n  root) echo root; exit 0;;\n  *) echo no mapping >&2; exit 3;;\nesac\n");
        two.spec().set("CLUSTER_USER_MAPPER", mapper);
    };
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;
    const std::string sched2 = t.two().logPath(kGate2, Daemon::Schedd);
    struct Case {
        const char* mode;
        std::string runsAs;  // "" refused
        const char* logged;  // in cluster2's schedule daemon log when refused
    };
    const Case cases[] = {
        {"map", mapped->name(), ""},
        {"own", t.user->name(), ""},
        {"root", "", "Mapped user name root"},
        {"refuse", "", "is refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        std::ofstream(mode, std::ios::trunc) << c.mode << "\n";
        std::string out;
        const std::string job = t.submitWho({"cluster2"}, kGate1, &out, !c.runsAs.empty());
        ASSERT_FALSE(job.empty());
        if (!c.runsAs.empty()) {
            ASSERT_TRUE(t.ranInTwo(job));
            EXPECT_TRUE(t.two().waitFor([&] { return wqe2e::read_file(out).find(c.runsAs) == 0; }, Ms(30000),
                                        "the job's output"))
                << wqe2e::read_file(out);
            for (const HistoryJob& h : read_history(t.two().dirs(kGate2).spool + "/history"))
                if (h.id == job) {
                    EXPECT_EQ(h.owner, c.runsAs);
                }
        } else {
            EXPECT_TRUE(t.two().waitForLog(sched2, std::string("Job ") + job + " is refused", t.masters2[kGate2]));
            EXPECT_TRUE(t.two().waitForLog(sched2, c.logged, t.masters2[kGate2]));
            EXPECT_TRUE(t.one().waitForLog(t.one().logPath(kGate1, Daemon::Schedd),
                                           "Job " + job + " could not be sent; it leaves this Schedd"));
            EXPECT_FALSE(t.ranInTwo(job, Ms(2000)));
        }
    }
}

// While a job sent to cluster2 runs there, wqq in cluster2 shows its
// multicluster record: scheduled in cluster2, submitted and sent from
// cluster1, asked for cluster2, by its user.
TEST(Multicluster, WqqShowsTheClustersOfAJobFromTheOtherCluster) {
    TwoClusters t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;
    const std::string gate = t.userDir + "/open";
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile("gate.sh", wqe2e::kGate, 0755));
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile("job.cmd", "# @ job_name = away\n# @ executable = " + t.userDir +
                                                           "/gate.sh\n# @ arguments = " + gate + "\n# @ queue\n"));
    RunResult r =
        run_as(t.one(), *t.user, kGate1, {command_program("wqsubmit"), "-X", "cluster2", "job.cmd"}, t.userDir);
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    const std::string job = submitted_job(r.out + r.err);
    ASSERT_FALSE(job.empty()) << r.describe();
    const std::string want = job + ".0!cluster2!cluster1!cluster2!" + t.user->name() + "!cluster1\n";
    std::string last;
    EXPECT_TRUE(t.two().waitFor(
        [&] {
            last = t.two()
                       .run(kGate2, {command_program("wqq"), "-r", "%id", "%X", "%Xs", "%Xk", "%Xu", "%Xf", job + ".0"},
                            Ms(30000))
                       .out;
            return last == want;
        },
        Ms(120000), "wqq in cluster2 lists the job's clusters", t.masters2[kGate2]))
        << last;
    RunResult l = t.two().run(kGate2, {command_program("wqq"), "-l", job + ".0"}, Ms(30000));
    EXPECT_NE(l.out.find(" Submitting Cluster: cluster1\n"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("    Submitting User: " + t.user->name() + "\n"), std::string::npos) << l.out;
    t.writeUserFile("open", "");
}

TEST(Multicluster, AJobWhoseClusterHasNoInboundScheddIsNotLostWithoutAWord) {
    TwoClusters t;
    t.otherSchedd = true;
    // Cluster1 knows of no inbound schedule daemon of cluster2.
    t.shape = [](MultiClusterSpec& spec) { spec.members[1].stanza.emplace_back("inbound_hosts", ""); };
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;
    // From the gateway itself, and handed to it by a machine that is no
    // gateway (whose copy is gone by then).
    for (const char* machine : {kGate1, kOther1}) {
        SCOPED_TRACE(machine);
        std::string out;
        RunResult r;
        t.submitWho({"cluster2"}, machine, &out, false, "", &r);
        // Refused by the gateway, or taken by the machine that handed it on.
        std::smatch named;
        const std::string said = r.out + r.err;
        ASSERT_TRUE(std::regex_search(said, named, std::regex(std::string("job \"?(") + machine + "\\.[0-9]+)")))
            << r.describe();
        const std::string job = named[1];
        EXPECT_NE((r.out + r.err).find("cluster cluster2 names no inbound schedule daemon"), std::string::npos)
            << r.describe();
        EXPECT_TRUE(t.one().waitForLog(t.one().logPath(kGate1, Daemon::Schedd),
                                       "Job " + job +
                                           " cannot go to cluster cluster2: cluster cluster2 names no "
                                           "inbound schedule daemon",
                                       t.masters1[kGate1]));
    }
}

TEST(Multicluster, AJobForAClusterWhoseInboundScheddToTryIsThisOneIsDeliveredHereWithoutAConnection) {
    struct Case {
        const char* what;
        const char* inbound;  // cluster2's inbound schedule daemons as cluster1 names them
        const char* failed;   // the line of the target given up first, or ""
    };
    const Case cases[] = {
        {"this gateway first", "127.0.0.71 127.0.0.81", ""},
        {"after one that never answers", "127.0.0.79 127.0.0.71", " to Schedd on 127.0.0.79, 6 times"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TwoClusters t;
        // Cluster1's gateway is its outbound schedule daemon and an inbound
        // one cluster1 names for cluster2.
        t.shape = [&](MultiClusterSpec& spec) { spec.members[1].stanza.emplace_back("inbound_hosts", c.inbound); };
        ASSERT_NO_FATAL_FAILURE(t.start());
        if (::testing::Test::IsSkipped()) return;
        t.submitTimeout = Ms(85000);
        std::string out;
        RunResult r;
        const std::string job = t.submitWho({"cluster2"}, kGate1, &out, true, "", &r);
        ASSERT_FALSE(job.empty()) << r.describe();
        // The outcome; texts on the way may come after it, and are not
        // waited for.
        const std::string said = r.out + r.err;
        EXPECT_NE(said.find("Job " + job + " has been submitted to cluster \"cluster1\""), std::string::npos) << said;
        // It runs here, in this daemon's queue, as its user.
        const std::string history1 = t.one().dirs(kGate1).spool + "/history";
        ASSERT_TRUE(t.one().waitFor([&] { return history_counts(read_history(history1)).count(job) > 0; }, Ms(120000),
                                    "the job's history record in cluster1", t.masters1[kGate1]));
        EXPECT_TRUE(t.one().waitFor([&] { return wqe2e::read_file(out).find(t.user->name()) == 0; }, Ms(30000),
                                    "the job's output"));
        // No connection to itself was tried, and cluster2 never heard of it.
        const std::string sched1 = wqe2e::read_file(t.one().logPath(kGate1, Daemon::Schedd));
        EXPECT_NE(sched1.find("Job " + job + " assigned to local outbound Schedd " + kGate1), std::string::npos);
        EXPECT_NE(sched1.find("Job " + job + " was delivered to this Schedd"), std::string::npos);
        EXPECT_NE(sched1.find("Setting job's scheddHost to c1node1"), std::string::npos);
        EXPECT_EQ(sched1.find("Failed to send remote job " + job + " to Schedd on 127.0.0.71"), std::string::npos);
        EXPECT_EQ(sched1.find("Sending job " + job + " to remote Schedd c1node1"), std::string::npos);
        if (*c.failed) {
            EXPECT_NE(sched1.find("Failed to send remote job " + job + c.failed), std::string::npos);
        } else {
            EXPECT_EQ(sched1.find("Failed to send remote job " + job), std::string::npos);
        }
        EXPECT_EQ(wqe2e::read_file(t.two().logPath(kGate2, Daemon::Schedd)).find("Receiving remote job"),
                  std::string::npos);
    }
}

TEST(Multicluster, TheReceivingClustersClassListsDecideWhetherARemoteJobIsTaken) {
    TwoClusters t;
    t.shape = [](MultiClusterSpec& spec) {
        for (MemberSpec& m : spec.members) m.spec.stanza("small", "class").stanza("big", "class");
        spec.members[1].stanza.emplace_back("exclude_classes", "big");
        spec.members[1].stanza.emplace_back("include_groups", "No_Group");
    };
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;
    struct Case {
        const char* cls;
        bool runs;
    };
    const Case cases[] = {{"small", true}, {"big", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cls);
        std::string out;
        RunResult r;
        const std::string job =
            t.submitWho({"cluster2"}, kGate1, &out, c.runs, std::string("# @ class = ") + c.cls + "\n", &r);
        ASSERT_FALSE(job.empty()) << r.describe();
        if (c.runs) {
            EXPECT_TRUE(t.ranInTwo(job));
            continue;
        }
        EXPECT_NE((r.out + r.err).find("The class \"big\" is excluded from cluster \"cluster2\"."), std::string::npos)
            << r.describe();
        EXPECT_TRUE(t.two().waitForLog(t.two().logPath(kGate2, Daemon::Schedd),
                                       "processRemoteJob: Job " + job + " is refused: The class \"big\" is excluded",
                                       t.masters2[kGate2]));
        EXPECT_FALSE(t.ranInTwo(job, Ms(3000)));
        EXPECT_EQ(wqe2e::read_file(t.two().logPath(kGate2, Daemon::Negotiator)).find(job + ".0"), std::string::npos);
    }
}

TEST(Multicluster, AHandedOnJobWhoseLastAnswerIsLostIsAskedForAgainAndNotRemoved) {
    TwoClusters t;
    t.otherSchedd = true;
    // Cluster1's first outbound schedule daemon for cluster2 is a peer that
    // plays it: c1node2 hands its jobs to it first.
    t.shape = [](MultiClusterSpec& spec) {
        MemberSpec& one = spec.members[0];
        one.machine("c1node3", "127.0.0.73");
        one.spec.machines.back().schedd = false;
        one.spec.machines.back().startd = false;
        one.gateways = {"c1node3", kGate1};
    };
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;
    t.submitTimeout = Ms(20000);
    const std::string listen = "listen 127.0.0.73 " + std::to_string(t.one().port(Port::ScheddStream)) + "\n";
    auto listening = [&](Process* p) { return p && LogWatch(p->stdoutPath()).waitFor("listening", Ms(10000), p); };
    // The first time it takes the job and its files, and closes before its
    // last answer.
    Process* first = t.one().startPeer(
        "c1node3", listen + "expect-header 138\nread-record\nreply int 1\nreply end\nread-record\nread-record\n",
        "lost-answer");
    ASSERT_TRUE(listening(first));
    auto submitted = std::async(std::launch::async, [&] {
        std::string out;
        RunResult r;
        // Nobody tells wqsubmit the outcome here: it is stopped after a while.
        t.submitWho({"cluster2"}, kOther1, &out, false, "", &r);
        return r;
    });
    ASSERT_TRUE(first->wait(Ms(30000))) << first->output();
    // Asked again, it answers that it holds the job.
    Process* second =
        t.one().startPeer("c1node3", listen + "expect-header 138\nread-record\nreply int 0\nreply end\n", "holds-it");
    ASSERT_TRUE(listening(second));
    const std::string other = t.one().logPath(kOther1, Daemon::Schedd);
    EXPECT_TRUE(t.one().waitForLog(other, "Cannot receive acknowledgement for job " + std::string(kOther1) + ".",
                                   t.masters1[kOther1]));
    EXPECT_TRUE(t.one().waitForLog(other, "Schedd c1node3 holds job " + std::string(kOther1) + ".", t.masters1[kOther1],
                                   Ms(60000)));
    EXPECT_TRUE(second->wait(Ms(30000))) << second->output();
    // It was never given up as unsent, and went to no other Schedd.
    const std::string log = wqe2e::read_file(other);
    EXPECT_EQ(log.find("could not be sent; it leaves this Schedd"), std::string::npos);
    EXPECT_EQ(log.find("queued to Schedd " + std::string(kGate1)), std::string::npos);
    EXPECT_NE(log.find("went to its cluster; it leaves this Schedd"), std::string::npos);
    submitted.wait();
}

TEST(Multicluster, MailForAUserOfAClusterThatCannotBeReachedIsGivenUpAndTheAdministratorsAreTold) {
    TwoClusters t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;
    // The job runs in cluster2 until it is let go; its end mail is for its
    // submitter at home.
    const std::string drop = t.userDir + "/drop";
    ::mkdir(drop.c_str(), 0777);
    ::chmod(drop.c_str(), 01777);
    const std::string out = drop + "/held";
    ASSERT_NO_FATAL_FAILURE(
        t.writeUserFile("held.sh", "#!/bin/sh\nid -un > \"$1\"\nwhile [ ! -e \"$1.go\" ]; do sleep 0.2; done\n", 0755));
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile("held.cmd", "# @ job_name = held\n# @ executable = " + t.userDir +
                                                            "/held.sh\n# @ arguments = " + out +
                                                            "\n# @ notification = complete\n# @ queue\n"));
    RunResult r =
        run_as(t.one(), *t.user, kGate1, {command_program("wqsubmit"), "-X", "cluster2", "held.cmd"}, t.userDir);
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    const std::string job = submitted_job(r.out + r.err);
    ASSERT_FALSE(job.empty()) << r.describe();
    ASSERT_TRUE(t.two().waitFor([&] { return wqe2e::read_file(out).find(t.user->name()) == 0; }, Ms(120000),
                                "the job running in cluster2", t.masters2[kGate2]));
    // Cluster1's gateway goes away; then the job ends.
    t.one().stop(t.masters1[kGate1]);
    std::ofstream(out + ".go") << "go\n";
    const std::string sched2 = t.two().logPath(kGate2, Daemon::Schedd);
    EXPECT_TRUE(t.two().waitForLog(sched2, "Mail for " + t.user->name() + " of cluster cluster1 is given up",
                                   t.masters2[kGate2], Ms(120000)));
    const std::string title = "Remote mail failed for user " + t.user->name() + "@";
    ASSERT_TRUE(t.two().waitFor(
        [&] {
            for (const std::string& m : t.two().mails())
                if (m.find(title) != std::string::npos) return true;
            return false;
        },
        Ms(30000), "the administrators' mail in cluster2", t.masters2[kGate2]));
    for (const std::string& m : t.two().mails()) {
        if (m.find(title) == std::string::npos) continue;
        EXPECT_NE(m.find("from cluster cluster1"), std::string::npos) << m;
        EXPECT_NE(m.find(job), std::string::npos) << m;
    }
}

// A mail record that ends before its last item is no mail: the schedule
// daemon neither acknowledges it nor acts on it, and closes the
// connection. ForwardMail comes from a machine of this cluster over TCP,
// RemoteMail from the other cluster's gateway over TLS.
TEST(Multicluster, AMailRecordReadOnlyInPartIsNeitherAcknowledgedNorMailed) {
    TwoClusters t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;
    const std::string user = t.user->name();
    const std::string sched1 = t.one().logPath(kGate1, Daemon::Schedd);
    const std::string sched2 = t.two().logPath(kGate2, Daemon::Schedd);
    // ForwardMail to cluster1's gateway: cluster and user, then the record ends.
    RunResult r = t.one().runPeer(
        kOther1, "connect " + t.one().address(kGate1) + " " + std::to_string(t.one().port(Port::ScheddStream)) +
                     " from=" + t.one().address(kOther1) + "\nsend 149\nstring \"cluster2\"\nstring \"" + user +
                     "\"\nend\nexpect-eof\n");
    EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_TRUE(t.one().waitForLog(sched1, "A mail to forward could not be read whole; it is not acknowledged",
                                   t.masters1[kGate1]));
    EXPECT_EQ(wqe2e::read_file(sched1).find("Mail for " + user + " of cluster cluster2"), std::string::npos);
    // RemoteMail to cluster2's gateway from cluster1's: four of its items.
    EXPECT_TRUE(t.tlsRecord(t.mc->keyDir("cluster1"), t.one().address(kGate1), wq::TC_RemoteMailCmd,
                            {"cluster2", user, kGate2, "subject"}, false));
    EXPECT_TRUE(t.two().waitForLog(
        sched2, "A mail from cluster cluster1 could not be read whole; it is not acknowledged", t.masters2[kGate2]));
    EXPECT_EQ(wqe2e::read_file(sched2).find("Mail from cluster cluster1 for " + user), std::string::npos);
    EXPECT_TRUE(t.two().mails().empty());
}

// A job moved from a schedule daemon that is no outbound one goes to the
// gateway with ForwardRemoteJob; its home keeps it, still held by the
// move, until the gateway's own transfer ends it there: taken by cluster2,
// its steps at home are cancelled and it runs there; given up (cluster2's
// inbound schedule daemon never answers), it is released at home and idle
// again. Either way the gateway keeps no copy.
TEST(Multicluster, AMovedJobHandedToTheGatewayStaysAtHomeUntilTheGatewaysTransferEnds) {
    struct Case {
        const char* what;
        bool taken;
    };
    const Case cases[] = {{"taken by cluster2", true}, {"cluster2 never answers", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TwoClusters t;
        t.otherSchedd = true;
        t.shape = [&c](MultiClusterSpec& spec) {
            // Cluster1 runs nothing unless asked, so the job stays idle.
            spec.members[0].spec.set("NEGOTIATOR_INTERVAL", "0");
            if (!c.taken) spec.members[1].stanza.emplace_back("inbound_hosts", "127.0.0.79");
        };
        ASSERT_NO_FATAL_FAILURE(t.start());
        if (::testing::Test::IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(t.writeUserFile("who.sh", "#!/bin/sh\nid -un >> \"$1\"\n", 0755));
        ASSERT_NO_FATAL_FAILURE(t.writeUserFile("job.cmd", "# @ job_name = mover\n# @ executable = " + t.userDir +
                                                               "/who.sh\n# @ arguments = " + t.userDir +
                                                               "/runs\n# @ queue\n"));
        RunResult r = run_as(t.one(), *t.user, kOther1, {command_program("wqsubmit"), "job.cmd"}, t.userDir);
        ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
        const std::string job = submitted_job(r.out + r.err);
        ASSERT_EQ(job.rfind(std::string(kOther1) + ".", 0), 0u) << r.describe();
        auto idle = [&] {
            RunResult q = run_as(t.one(), *t.user, kOther1, {command_program("wqq"), "-l", job + ".0"}, t.userDir);
            return (q.out + q.err).find("Status: Idle") != std::string::npos;
        };
        ASSERT_TRUE(t.one().waitFor(idle, Ms(60000), "the step idle in cluster1", t.masters1[kOther1]));
        RunResult m = t.one().run(kOther1, {command_program("wqmovejob"), "-C", "cluster2", "-j", job}, Ms(240000));
        ASSERT_TRUE(m.status.exitedWith(0)) << m.describe();
        const std::string home = t.one().logPath(kOther1, Daemon::Schedd);
        const std::string gate = t.one().logPath(kGate1, Daemon::Schedd);
        EXPECT_TRUE(t.one().waitForLog(home, "Job " + job + " was taken by outbound Schedd " + kGate1,
                                       t.masters1[kOther1], Ms(60000)));
        EXPECT_TRUE(
            t.one().waitForLog(home, "Moved job " + job + " stays here until Schedd " + kGate1, t.masters1[kOther1]));
        if (c.taken) {
            EXPECT_TRUE(t.one().waitForLog(gate, "Job " + job + " went to its cluster; it leaves this Schedd",
                                           t.masters1[kGate1], Ms(60000)));
            EXPECT_TRUE(t.one().waitForLog(home,
                                           "Job " + job + " moved to cluster cluster2; its steps here are cancelled",
                                           t.masters1[kOther1], Ms(60000)));
            EXPECT_TRUE(t.ranInTwo(job));
            continue;
        }
        // The gateway gives it up after its six attempts and tells the home.
        EXPECT_TRUE(t.one().waitForLog(gate, "The transfer of moved job " + job + " to cluster cluster2 failed",
                                       t.masters1[kGate1], Ms(180000)));
        EXPECT_TRUE(
            t.one().waitForLog(gate, "Job " + job + " could not be sent; it leaves this Schedd", t.masters1[kGate1]));
        EXPECT_TRUE(t.one().waitForLog(home, "Job " + job + " was not moved to cluster cluster2; it is released here",
                                       t.masters1[kOther1], Ms(60000)));
        EXPECT_TRUE(t.one().waitFor(idle, Ms(60000), "the step idle and no longer moving", t.masters1[kOther1]));
        EXPECT_EQ(wqe2e::read_file(home).find("moved to cluster cluster2; its steps here are cancelled"),
                  std::string::npos);
    }
}

// A RemoteJob refused by cluster2's gateway because in its own cluster's
// view it is no inbound schedule daemon (answer 5), or because it is
// drained (6): cluster1's gateway logs the text of the answer, the job
// ends there as failed, and the submitter hears the receiver's reason.
TEST(Multicluster, ARefusalByARemoteScheddThatIsNoInboundOneOrIsDrainedIsLoggedWithItsText) {
    struct Case {
        const char* what;
        bool notInbound;     // else drained
        const char* logged;  // in cluster1's gateway's log
        const char* heard;   // by wqsubmit
    };
    const Case cases[] = {
        {"no inbound schedule daemon in its own cluster's view", true,
         "wqsubmit: 7831-258 Remote Schedd 127.0.0.81 is not configured as an inbound_hosts for this cluster.",
         "is not configured as an inbound_hosts for cluster cluster2"},
        {"drained", false,
         "(VEVEZO) virtual void SubmitRemoteJobOutboundTransaction::do_command(): Remote Schedd 127.0.0.81 is in the "
         "drained state.",
         "Remote Schedd c2node1 is in the drained state."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TwoClusters t;
        if (c.notInbound)
            t.shape = [](MultiClusterSpec& spec) {
                spec.members[1].ownStanza.emplace_back("inbound_hosts", "127.0.0.89");
            };
        ASSERT_NO_FATAL_FAILURE(t.start());
        if (::testing::Test::IsSkipped()) return;
        const std::string sched1 = t.one().logPath(kGate1, Daemon::Schedd);
        if (!c.notInbound) {
            RunResult d = t.two().run(kGate2, {command_program("wqctl"), "-h", kGate2, "drain", "schedd"}, Ms(60000));
            ASSERT_TRUE(d.status.exitedWith(0)) << d.describe();
            ASSERT_TRUE(t.two().waitForLog(t.two().logPath(kGate2, Daemon::Schedd), "DRAIN_COMMAND: Schedd is drain",
                                           t.masters2[kGate2]));
        }
        std::string out;
        RunResult r;
        const std::string job = t.submitWho({"cluster2"}, kGate1, &out, false, "", &r);
        ASSERT_FALSE(job.empty()) << r.describe();
        EXPECT_NE((r.out + r.err).find(c.heard), std::string::npos) << r.describe();
        EXPECT_TRUE(t.one().waitForLog(sched1, c.logged, t.masters1[kGate1]));
        EXPECT_TRUE(
            t.one().waitForLog(sched1, "Job " + job + " could not be sent; it leaves this Schedd", t.masters1[kGate1]));
        EXPECT_FALSE(t.ranInTwo(job, Ms(2000)));
    }
}

// A cluster input file that cannot be read when the job leaves: cluster1's
// gateway cannot send it, and the submitter hears why.
TEST(Multicluster, TheSubmitterHearsWhenTheClusterInputFilesCannotBeSent) {
    TwoClusters t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;
    const std::string absent = t.userDir + "/absent.in";
    std::vector<std::string> argv = {command_program("wqsubmit"), "-X", "cluster2", "job.cmd"};
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile("who.sh", "#!/bin/sh\nid -un > \"$1\"\n", 0755));
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(
        "job.cmd", "# @ job_name = away\n# @ executable = " + t.userDir + "/who.sh\n# @ arguments = " + t.userDir +
                       "/out\n# @ cluster_input_file = " + absent + ", " + t.userDir + "/there.in\n# @ queue\n"));
    RunResult r = run_as(t.one(), *t.user, kGate1, argv, t.userDir, t.submitTimeout);
    const std::string job = submitted_job(r.out + r.err);
    ASSERT_FALSE(job.empty()) << r.describe();
    EXPECT_NE(r.err.find("Cannot read file " + absent), std::string::npos) << r.describe();
    EXPECT_TRUE(
        t.one().waitForLog(t.one().logPath(kGate1, Daemon::Schedd), "Cannot read file " + absent, t.masters1[kGate1]));
}
