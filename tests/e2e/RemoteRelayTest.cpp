// Two clusters on one host that work together over TLS (each its own
// master, central manager, schedule and start daemons, cluster key):
//
// - wqmodify -X: a user of both changes a waiting step of cluster2 from
//   cluster1; cluster2's central manager judges the change with the rights
//   of the mapped user, never an administrator's, and a refusal comes back
//   to the command with its reason. A name that maps to root is refused.
// - A job submitted with wqsubmit -X runs in cluster2 (as the user
//   cluster2's mapper names), and the mail about its end reaches the user
//   who submitted it, in cluster1, not anyone in cluster2.
// - A ForwardRemoteJob that no daemon of cluster1 sent (another cluster's
//   gateway over TLS, a key nobody authorized, a connection that proves
//   nobody) is refused before its record is read, and nothing is queued.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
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
constexpr const char* kGate2 = "c2node1";
constexpr const char* kAddr1 = "127.0.0.151";
constexpr const char* kAddr2 = "127.0.0.161";

bool has(const RunResult& r, const std::string& text) {
    return (r.out + r.err).find(text) != std::string::npos;
}

struct TwoClusters {
    std::unique_ptr<TestUser> user;
    std::unique_ptr<TestUser> other;  // a second user, owner of nothing
    std::string userDir;
    std::unique_ptr<MultiCluster> mc;
    std::map<std::string, Process*> masters1, masters2;
    // Cluster2 starts nothing by itself: its steps wait, idle.
    bool idleTwo = false;
    // Runs once the clusters are made, before any daemon starts; its
    // changes to the specs are written.
    std::function<void(TwoClusters&)> configure;

    void start() {
        if (!running_as_root()) GTEST_SKIP() << "the job's owner is a plain user: root is needed to make one";
        user = std::make_unique<TestUser>("wqrl");
        ASSERT_TRUE(user->ok()) << user->error();
        other = std::make_unique<TestUser>("wqrx");
        ASSERT_TRUE(other->ok()) << other->error();
        const Keywords debug = {{"SCHEDD_DEBUG", "D_SCHEDD D_FULLDEBUG"}};
        MultiClusterSpec spec;
        spec.member("cluster1").machine(kGate1, kAddr1, "true", debug);
        spec.member("cluster2").machine(kGate2, kAddr2, "true", debug);
        if (idleTwo) spec.members.back().spec.set("NEGOTIATOR_INTERVAL", "0");
        for (MemberSpec& m : spec.members) m.spec.set("ACCT", "A_ON");
        mc = std::make_unique<MultiCluster>(spec);
        ASSERT_TRUE(mc->ok()) << mc->error();
        know_machines(one());
        know_machines(two());
        userDir = one().dir() + "/home/" + user->name();
        std::string why;
        ASSERT_TRUE(make_user_dir(*user, userDir, &why)) << why;
        ASSERT_EQ(::chmod(one().dir().c_str(), 0755), 0);
        if (configure) {
            configure(*this);
            ASSERT_TRUE(mc->writeFiles(&why)) << why;
        }
        WQ_START_MULTI_MUNGE(*mc);
        ASSERT_TRUE(start_masters(one(), {kGate1}, &masters1, &why)) << why;
        ASSERT_TRUE(start_masters(two(), {kGate2}, &masters2, &why)) << why;
        for (auto [c, gate, masters] : {std::tuple{&one(), kGate1, &masters1}, std::tuple{&two(), kGate2, &masters2}}) {
            const std::string cm = c->logPath(gate, Daemon::Negotiator);
            ASSERT_TRUE(
                c->waitForLog(cm, std::string("Startd on machine ") + gate + " is up", (*masters)[gate], Ms(60000)));
            ASSERT_TRUE(
                c->waitForLog(cm, std::string("Schedd on machine ") + gate + " is up", (*masters)[gate], Ms(60000)));
            ASSERT_TRUE(
                c->waitForLog(c->logPath(gate, Daemon::Schedd), "Serving the SSL port", (*masters)[gate], Ms(60000)));
        }
    }

    void writeUserFile(const std::string& name, const std::string& text, int mode = 0644) {
        const std::string path = userDir + "/" + name;
        {
            std::ofstream out(path, std::ios::trunc);
            out << text;
        }
        ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
        ASSERT_EQ(::chown(path.c_str(), user->uid(), user->gid()), 0) << path;
    }

    // A job of the user, submitted in cluster2, waiting there idle.
    std::string idleStepInTwo() {
        writeUserFile("job.cmd", "# @ job_name = far\n# @ executable = /bin/sleep\n# @ arguments = 600\n# @ queue\n");
        RunResult r = run_as(two(), *user, kGate2, {command_program("wqsubmit"), "job.cmd"}, userDir);
        EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
        const std::string job = submitted_job(r.out + r.err);
        EXPECT_FALSE(job.empty()) << r.describe();
        const std::string step = job + ".0";
        EXPECT_TRUE(two().waitFor([&] { return has(statusInTwo(step), "Status: Idle"); }, Ms(60000),
                                  "step " + step + " idle in cluster2", masters2[kGate2]));
        return step;
    }

    RunResult statusInTwo(const std::string& step) {
        return run_as(two(), *user, kGate2, {command_program("wqq"), "-l", step}, userDir);
    }

    RunResult fromOne(const TestUser* u, std::vector<std::string> argv) {
        argv[0] = command_program(argv[0]);
        if (!u) return one().run(kGate1, argv);  // root, an administrator of cluster1
        return run_as(one(), *u, kGate1, argv, userDir);
    }

    Cluster& one() { return (*mc)["cluster1"]; }
    Cluster& two() { return (*mc)["cluster2"]; }
};

bool mailed(const Cluster& c, const std::string& text) {
    for (const std::string& m : c.mails())
        if (m.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(RemoteRelay, ModifyWithXChangesTheStepInTheOtherClusterAsItsOwnerAndBringsARefusalsReasonBack) {
    TwoClusters t;
    t.idleTwo = true;
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;
    const std::string step = t.idleStepInTwo();
    ASSERT_FALSE(::testing::Test::HasFailure());

    struct Case {
        const char* what;
        const TestUser* who;  // null: root
        std::vector<std::string> args;
        bool sent;
        std::string said;   // in the command's output
        const char* shown;  // in cluster2's wqq -l afterwards, when sent
    };
    const Case cases[] = {
        {"the owner changes the account", t.user.get(), {"-a", "4711"}, true, "request has been sent", "Account: 4711"},
        {"a relayed request is never an administrator's",
         t.user.get(),
         {"-s", "5"},
         false,
         "Only a Waveq administrator can change the system priority of job step " + step,
         nullptr},
        {"another user may not change the step",
         t.other.get(),
         {"-a", "1"},
         false,
         "Only the owner or a Waveq administrator can change the account number of job step " + step,
         nullptr},
        {"a step cluster2 does not have", t.user.get(), {"-a", "1"}, false, "does not exist", nullptr},
        {"root maps to no user of cluster2",
         nullptr,
         {"-a", "2"},
         false,
         "Mapped user name root is not a valid user",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {"wqmodify", "-X", "cluster2"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(std::string(c.what).find("does not have") != std::string::npos ? step + "9" : step);
        RunResult r = t.fromOne(c.who, argv);
        EXPECT_EQ(r.status.exitedWith(0), c.sent) << r.describe();
        EXPECT_TRUE(has(r, c.said)) << r.describe();
        if (!c.sent) {
            EXPECT_TRUE(has(r, "request has not been sent")) << r.describe();
        }
        if (c.shown) {
            EXPECT_TRUE(t.two().waitFor([&] { return has(t.statusInTwo(step), c.shown); }, Ms(30000),
                                        std::string("wqq -l in cluster2: ") + c.shown, t.masters2[kGate2]))
                << t.statusInTwo(step).describe();
        }
    }
    // Nothing the refused requests asked for was changed.
    RunResult after = t.statusInTwo(step);
    EXPECT_TRUE(has(after, "Account: 4711")) << after.describe();
    EXPECT_FALSE(has(after, "q_sysprio: 5")) << after.describe();
    // The other cluster's central manager heard the requests as the users
    // of their names; root's never reached it.
    const std::string cm2 = t.two().logPath(kGate2, Daemon::Negotiator);
    EXPECT_TRUE(t.two().waitForLog(cm2, "User " + t.user->name() + " requested to modify step " + step));
    EXPECT_TRUE(t.two().waitForLog(cm2, "User " + t.other->name() + " requested to modify step " + step));
    EXPECT_EQ(wqe2e::read_file(cm2).find("User root requested to modify"), std::string::npos);
}

TEST(RemoteRelay, AJobSubmittedWithXMailsItsOwnerAtHomeWhenItEnds) {
    TwoClusters t;
    std::string mode;
    t.configure = [&](TwoClusters& tc) {
        // Cluster2's user mapper: the user of cluster1 as the other user
        // ("map"), or as the user of its own name ("own").
        Cluster& two = tc.two();
        mode = two.dir() + "/mapper.mode";
        const std::string mapper = two.dir() + "/mapper.sh";
        std::ofstream(mapper, std::ios::trunc) << "#!/bin/sh\ncase $(cat " << mode << ") in\n  map) echo "
                                               << tc.other->name() << "; exit 0;;\n  *) exit 1;;\nesac\n";
        ::chmod(mapper.c_str(), 0755);
        two.spec().set("CLUSTER_USER_MAPPER", mapper);
    };
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile("job.cmd",
                                            "# @ job_name = homebound\n# @ executable = /bin/true\n"
                                            "# @ notification = complete\n# @ queue\n"));
    struct Case {
        const char* mode;
        std::string runsAs;  // in cluster2
    };
    const Case cases[] = {{"own", t.user->name()}, {"map", t.other->name()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        std::ofstream(mode, std::ios::trunc) << c.mode << "\n";
        RunResult r = t.fromOne(t.user.get(), {"wqsubmit", "-X", "cluster2", "job.cmd"});
        ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
        const std::string job = submitted_job(r.out + r.err);
        ASSERT_EQ(job.rfind(std::string(kGate1) + ".", 0), 0u) << r.describe();

        // It ran in cluster2, as the user the mapper named.
        const std::string history2 = t.two().dirs(kGate2).spool + "/history";
        ASSERT_TRUE(t.two().waitFor([&] { return history_counts(read_history(history2)).count(job) > 0; }, Ms(120000),
                                    "the job's history record in cluster2", t.masters2[kGate2]));
        for (const HistoryJob& h : read_history(history2))
            if (h.id == job) {
                EXPECT_EQ(h.owner, c.runsAs);
            }
        // Its mail came home through the gateways, to the user who submitted
        // it, at the host it was submitted from.
        ASSERT_TRUE(t.one().waitFor([&] { return mailed(t.one(), "Job step: " + job + ".0"); }, Ms(60000),
                                    "the job's mail in cluster1", t.masters1[kGate1]));
        for (const std::string& m : t.one().mails()) {
            if (m.find("Job step: " + job + ".0") == std::string::npos) continue;
            EXPECT_NE(m.find("To: " + t.user->name() + "@" + kGate1), std::string::npos) << m;
            EXPECT_NE(m.find("Subject: homebound"), std::string::npos) << m;
            EXPECT_NE(m.find("State for machine: " + std::string(kGate2)), std::string::npos) << m;
            EXPECT_NE(m.find("Completed at:"), std::string::npos) << m;
        }
        EXPECT_TRUE(t.one().waitForLog(t.one().logPath(kGate1, Daemon::Schedd),
                                       "Mail from cluster cluster2 for " + t.user->name() + " about job " + job + "."));
        // Nothing of it was mailed in cluster2.
        EXPECT_FALSE(mailed(t.two(), job + ".0"));
    }

    // A full address the job names needs no way home: cluster2 mails it.
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile("full.cmd",
                                            "# @ job_name = addressed\n# @ executable = /bin/true\n"
                                            "# @ notification = complete\n"
                                            "# @ notify_user = ops@example.org\n# @ queue\n"));
    std::ofstream(mode, std::ios::trunc) << "own\n";
    RunResult r = t.fromOne(t.user.get(), {"wqsubmit", "-X", "cluster2", "full.cmd"});
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    const std::string job = submitted_job(r.out + r.err);
    ASSERT_TRUE(t.two().waitFor([&] { return mailed(t.two(), "Job step: " + job + ".0"); }, Ms(120000),
                                "the job's mail in cluster2", t.masters2[kGate2]));
    EXPECT_TRUE(mailed(t.two(), "To: ops@example.org"));
    EXPECT_FALSE(mailed(t.one(), job + ".0"));
}

TEST(RemoteRelay, AForgedForwardRemoteJobIsRefusedBeforeItsRecordAndNothingIsQueued) {
    TwoClusters t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;
    const std::string addr1 = t.one().address(kGate1);
    const std::string port1 = std::to_string(t.one().port(Port::ScheddStream));
    const std::string secure1 = std::to_string(t.mc->securePort("cluster1"));
    const std::string sched1 = t.one().logPath(kGate1, Daemon::Schedd);
    const std::string gate2 = t.two().address(kGate2);
    // A key of cluster2's name that cluster1 never authorized.
    const std::string rogue = t.two().dir() + "/rogue_keys";
    String why;
    ASSERT_EQ(wq::tls::create_cluster_keys(String(rogue.c_str()), String("cluster2"), &why), 0) << why.c_str();
    ASSERT_TRUE(std::filesystem::copy_file(t.mc->keyDir("cluster1") + "/cluster_key.pub",
                                           rogue + "/authorized_keys/cluster1.pub"));

    // A ForwardRemoteJob header over TLS to cluster1's secure port with
    // the keys in `keys`; true when it was closed before any answer.
    auto tlsForward = [&](const std::string& keys) {
        String err;
        auto ctx = wq::tls::Context::load(String(keys.c_str()), String(), &err);
        EXPECT_TRUE(ctx) << err.c_str();
        if (!ctx) return false;
        wq::tls::TlsDesc* d = wq::tls::connect_cluster(ctx, String(addr1.c_str()), t.mc->securePort("cluster1"),
                                                       String(gate2.c_str()), String("cluster1"), 20000, &err);
        if (!d) return true;
        WqStream s(d);
        s.encode();
        unsigned code = wq::TC_ForwardRemoteJobCmd;
        int version = wq::kProtocolVersion;
        int one = 1, answer = 0;
        wq::route_trans_header(s, code, version);
        s.route(one);
        s.endofrecord(true);
        s.decode();
        return !s.route(answer);
    };
    struct Case {
        const char* what;
        std::string keys;  // a TLS sender with these keys; else the peer script
        std::string script;
        std::string logged;  // in cluster1's schedule daemon log
    };
    const Case cases[] = {
        {"another cluster's gateway with its authorized key", t.mc->keyDir("cluster2"), "",
         "ForwardRemoteJobCmd (code 138) from " + gate2 + " (uid"},
        {"another cluster's gateway with a key nobody authorized", rogue, "",
         "TLS connection from " + gate2 + " on port " + secure1 +
             " refused before any record was read: TLS handshake failed"},
        {"another cluster's gateway over plain TCP", "",
         "connect " + addr1 + " " + port1 + " from=" + gate2 + "\nsend 138\nint 1\nend\nexpect-eof\n",
         "ForwardRemoteJob (code 138) from " + gate2 + " (uid 0) refused before its record is read"},
        {"a connection that proves nobody", "",
         "connect " + addr1 + " " + port1 + " from=" + gate2 + " auth=none\nsend 138\nint 1\nend\n",
         "Auth: connection from " + gate2 + " refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.keys.empty()) {
            EXPECT_TRUE(tlsForward(c.keys));
        } else {
            RunResult r = t.two().runPeer(kGate2, c.script);
            ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
        }
        EXPECT_TRUE(t.one().waitForLog(sched1, c.logged, t.masters1[kGate1])) << c.logged;
    }
    // No record was read, nothing was queued or sent on.
    const std::string log1 = wqe2e::read_file(sched1);
    EXPECT_EQ(log1.find("ForwardRemoteJobInboundTransaction::do_command"), std::string::npos);
    EXPECT_EQ(log1.find("was handed on by"), std::string::npos);
    EXPECT_EQ(wqe2e::read_file(t.two().logPath(kGate2, Daemon::Schedd)).find("Receiving remote job"),
              std::string::npos);
    EXPECT_EQ(wqe2e::read_file(t.one().logPath(kGate1, Daemon::Negotiator)).find("JOB_NEW"), std::string::npos);
}
