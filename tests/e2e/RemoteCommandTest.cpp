// Commands for another cluster, over two clusters on one host that work
// together over TLS (each its own master, central manager, schedule and
// start daemons, cluster key): a user of both holds, releases,
// reprioritises and cancels a job of cluster2 from cluster1 with -X; the
// command travels through cluster1's gateway to cluster2's, which has cluster2's central manager
// carry it out as that user, and the outcome comes back to the command. A
// command relayed for one user does not act on another's job. A relayed
// command from a machine that is no gateway, or over a connection that is
// no TLS one, is refused before its record is read, and nothing changes.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "E2eTools.h"
#include "JobRoad.h"
#include "MultiCluster.h"
#include "cluster/BodiesRemoteCmd.h"
#include "net/Socket.h"
#include "net/Tls.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"
#include "trans/BodiesMoveJob.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

using namespace wqtest;
namespace fs = std::filesystem;

constexpr const char* kGate1 = "c1node1";
constexpr const char* kOther1 = "c1node2";  // a machine of cluster1 that is no gateway
constexpr const char* kGate2 = "c2node1";
constexpr const char* kAddr1 = "127.0.0.91";
constexpr const char* kAddr2 = "127.0.0.101";

int free_port(const std::string& address) {
    String why;
    std::unique_ptr<Socket> s(Socket::listen_inet(Socket::kTcp, String(address.c_str()), 0, 1, &why));
    return s ? s->local_port() : 0;
}

bool has(const RunResult& r, const std::string& text) {
    return (r.out + r.err).find(text) != std::string::npos;
}

struct TwoClusters {
    std::unique_ptr<TestUser> user;
    std::unique_ptr<TestUser> other;  // a second user, owner of nothing
    std::string userDir;
    std::unique_ptr<MultiCluster> mc;
    std::map<std::string, Process*> masters1, masters2;
    int securePort2 = 0;

    void start() {
        if (!running_as_root()) GTEST_SKIP() << "the job's owner is a plain user: root is needed to make one";
        user = std::make_unique<TestUser>("wqrc");
        ASSERT_TRUE(user->ok()) << user->error();
        other = std::make_unique<TestUser>("wqro");
        ASSERT_TRUE(other->ok()) << other->error();
        const Keywords gateway = {{"SCHEDD_DEBUG", "D_SCHEDD D_FULLDEBUG"}, {"gateway", "true"}};
        MultiClusterSpec spec;
        spec.member("cluster1").machine(kGate1, kAddr1, "true", gateway).machine(kOther1, "127.0.0.92");
        spec.members.back().spec.machines[1].schedd = false;
        spec.members.back().spec.machines[1].startd = false;
        spec.member("cluster2").machine(kGate2, kAddr2, "true", gateway);
        // Nothing starts by itself in cluster2: its step waits, idle.
        spec.members.back().spec.set("NEGOTIATOR_INTERVAL", "0");
        for (MemberSpec& m : spec.members) m.spec.set("ACCT", "A_ON");
        ASSERT_NO_FATAL_FAILURE(keys(spec));
        mc = std::make_unique<MultiCluster>(spec);
        ASSERT_TRUE(mc->ok()) << mc->error();
        know_machines(one());
        know_machines(two());
        userDir = one().dir() + "/home/" + user->name();
        std::string why;
        ASSERT_TRUE(make_user_dir(*user, userDir, &why)) << why;
        ASSERT_EQ(::chmod(one().dir().c_str(), 0755), 0);
        WQ_START_MULTI_MUNGE(*mc);
        ASSERT_TRUE(start_masters(one(), {kGate1}, &masters1, &why)) << why;
        ASSERT_TRUE(start_masters(two(), {kGate2}, &masters2, &why)) << why;
        for (auto [c, gate, masters] : {std::tuple{&one(), kGate1, &masters1}, std::tuple{&two(), kGate2, &masters2}}) {
            const std::string cm = c->logPath(gate, Daemon::Negotiator);
            ASSERT_TRUE(
                c->waitForLog(cm, std::string("Schedd on machine ") + gate + " is up", (*masters)[gate], Ms(60000)));
            ASSERT_TRUE(
                c->waitForLog(c->logPath(gate, Daemon::Schedd), "Serving the SSL port", (*masters)[gate], Ms(60000)));
        }
    }

    ~TwoClusters() {
        mc.reset();
        if (!keysRoot.empty()) fs::remove_all(keysRoot);
    }

    std::string keysRoot;
    std::string keyDir(size_t i) const { return keysRoot + "/cluster" + std::to_string(i + 1); }

    // Each cluster its key, the other's public key authorized, and the
    // stanzas that ask for TLS between them on a secure port of their own.
    void keys(MultiClusterSpec& spec) {
        char tmpl[] = "/tmp/wqrc-keys-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        keysRoot = tmpl;
        const char* names[] = {"cluster1", "cluster2"};
        String why;
        for (size_t i = 0; i < 2; ++i)
            ASSERT_EQ(wq::tls::create_cluster_keys(String(keyDir(i).c_str()), String(names[i]), &why), 0)
                << why.c_str();
        for (size_t i = 0; i < 2; ++i)
            fs::copy_file(keyDir(1 - i) + "/" + wq::tls::kPublicKeyFile,
                          keyDir(i) + "/" + wq::tls::kAuthorizedDir + "/" + names[1 - i] + ".pub");
        const int port1 = free_port(kAddr1);
        securePort2 = free_port(kAddr2);
        ASSERT_GT(port1, 0);
        ASSERT_GT(securePort2, 0);
        for (size_t i = 0; i < 2; ++i) {
            MemberSpec& m = spec.members[i];
            m.stanza.push_back({"multicluster_security", "SSL"});
            m.stanza.push_back({"ssl_library_path", keyDir(i)});
            m.stanza.push_back({"secure_schedd_port", std::to_string(i == 0 ? port1 : securePort2)});
        }
    }

    void writeUserFile(const std::string& name, const std::string& text) {
        const std::string path = userDir + "/" + name;
        {
            std::ofstream out(path, std::ios::trunc);
            out << text;
        }
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0) << path;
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
        EXPECT_TRUE(waitStatus(step, "Status: Idle"));
        return step;
    }

    RunResult statusInTwo(const std::string& step) {
        return run_as(two(), *user, kGate2, {command_program("wqq"), "-l", step}, userDir);
    }
    bool waitStatus(const std::string& step, const std::string& status) {
        return two().waitFor([&] { return has(statusInTwo(step), status); }, Ms(60000),
                             "step " + step + " in cluster2: " + status, masters2[kGate2]);
    }
    RunResult fromOne(const TestUser& u, std::vector<std::string> argv) {
        argv[0] = command_program(argv[0]);
        return run_as(one(), u, kGate1, argv, userDir);
    }

    Cluster& one() { return (*mc)["cluster1"]; }
    Cluster& two() { return (*mc)["cluster2"]; }
};

}  // namespace

TEST(RemoteCommand, HoldReleasePrioAndCancelWithXActOnTheJobInTheOtherClusterAsItsOwner) {
    TwoClusters t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;
    const std::string step = t.idleStepInTwo();
    ASSERT_FALSE(::testing::Test::HasFailure());

    // Another user's relayed hold reaches cluster2's central manager as that
    // user, who owns nothing there: the step stays as it was.
    const std::string cmLog2 = t.two().logPath(kGate2, Daemon::Negotiator);
    RunResult foreign = t.fromOne(*t.other, {"wqhold", "-X", "cluster2", step});
    EXPECT_TRUE(foreign.status.exitedWith(0)) << foreign.describe();
    EXPECT_TRUE(
        t.two().waitForLog(cmLog2, "User " + t.other->name() + " cannot hold or release step", t.masters2[kGate2]));
    EXPECT_TRUE(has(t.statusInTwo(step), "Status: Idle"));

    // The owner's hold and release.
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        const char* status;  // the step's status in cluster2 afterwards
    };
    const Case cases[] = {
        {"hold", {"wqhold", "-X", "cluster2", step}, "Status: User Hold"},
        {"release", {"wqhold", "-r", "-X", "cluster2", step}, "Status: Idle"},
        {"priority", {"wqprio", "-X", "cluster2", "-p", "77", step}, "User Priority: 77"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = t.fromOne(*t.user, c.argv);
        EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
        EXPECT_TRUE(has(r, "RemoteCmd: Remote command has been sent to CM in cluster2.")) << r.describe();
        EXPECT_TRUE(t.waitStatus(step, c.status)) << t.statusInTwo(step).describe();
    }

    // The owner's cancel removes it: cluster2's history has it, removed.
    RunResult cancel = t.fromOne(*t.user, {"wqcancel", "-X", "cluster2", step});
    EXPECT_TRUE(cancel.status.exitedWith(0)) << cancel.describe();
    EXPECT_TRUE(has(cancel, "Remote command has been sent to CM in cluster2.")) << cancel.describe();
    const std::string job = step.substr(0, step.rfind('.'));
    const std::string history2 = t.two().dirs(kGate2).spool + "/history";
    ASSERT_TRUE(t.two().waitFor([&] { return history_counts(read_history(history2)).count(job) > 0; }, Ms(60000),
                                "the job's history record in cluster2", t.masters2[kGate2]));
    for (const HistoryJob& h : read_history(history2))
        if (h.id == job) {
            ASSERT_EQ(h.steps.size(), 1u);
            EXPECT_EQ(h.steps[0].stateName, "Removed");
        }

    // A cluster that is not configured is the command's error.
    RunResult nowhere = t.fromOne(*t.user, {"wqcancel", "-X", "cluster9", step});
    EXPECT_FALSE(nowhere.status.exitedWith(0)) << nowhere.describe();
    EXPECT_TRUE(has(nowhere, "cluster9 is not a configured remote cluster")) << nowhere.describe();
}

TEST(RemoteCommand, ARelayedCommandFromNoGatewayOrOverPlainTcpIsRefusedBeforeItsRecord) {
    TwoClusters t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;
    const std::string step = t.idleStepInTwo();
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::string sched2 = t.two().logPath(kGate2, Daemon::Schedd);

    // A hold of the step as cluster1 would relay it, the record's every word
    // in order, from `source` with cluster1's key.
    auto send_hold = [&](const std::string& source) {
        String why;
        auto ctx = wq::tls::Context::load(String(t.keyDir(0).c_str()), String(), &why);
        ASSERT_TRUE(ctx) << why.c_str();
        wq::tls::TlsDesc* d = wq::tls::connect_cluster(ctx, String(t.two().address(kGate2).c_str()), t.securePort2,
                                                       String(source.c_str()), String("cluster2"), 10000, &why);
        if (!d) return;  // refused in the handshake
        WqStream s(d);
        WqHoldParms hold;
        hold.text = t.user->name().c_str();
        Vector<String> none, steps;
        steps.insert(String(step.c_str()));
        hold.setWqHoldParms(0, none, none, steps, none);
        RemoteCmdParms remote;
        remote.localCluster = "cluster1";
        remote.remoteCluster = "cluster2";
        remote.origHost = source.c_str();
        remote.socketPort = 9;
        wq::RemoteCmdBody body(wq::TC_ScheddRemoteCmd);
        body.parms = &hold;
        body.remote = &remote;
        unsigned flag = wq::TC_ScheddRemoteCmd;
        int version = wq::kProtocolVersion;
        s.encode();
        if (wq::route_trans_header(s, flag, version)) wq::encode_body(s, body);
        body.parms = body.remote = nullptr;
    };
    send_hold(t.one().address(kOther1));
    EXPECT_TRUE(t.two().waitForLog(sched2, "refused before any record was read", t.masters2[kGate2]));

    // The same over the plain port, from cluster1's gateway, as a daemon.
    const std::string script = "connect " + t.two().address(kGate2) + " " +
                               std::to_string(t.two().port(Port::ScheddStream)) + " from=" + t.one().address(kGate1) +
                               "\nsend 142\nint 1\nend\nexpect-eof\n";
    RunResult r = t.one().runPeer(kGate1, script);
    EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_TRUE(
        t.two().waitForLog(sched2, "ScheddRemoteCmd from " + t.one().address(kGate1) + " refused", t.masters2[kGate2]));

    // Nothing of either reached the central manager: the step is idle.
    EXPECT_EQ(wqe2e::read_file(sched2).find("Sending UserCmdOutboundTransaction"), std::string::npos);
    EXPECT_TRUE(has(t.statusInTwo(step), "Status: Idle"));

    // The gateway itself, with the same record, is heard: the step is held.
    send_hold(t.one().address(kGate1));
    EXPECT_TRUE(t.waitStatus(step, "Status: User Hold"));
}
