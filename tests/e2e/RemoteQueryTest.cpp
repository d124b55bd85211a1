// Queries for another cluster, over two clusters on one host that work
// together over TLS (each its own master, central manager, schedule and
// start daemons, cluster key): from cluster1, a user lists the jobs of
// cluster2 (`wqq -X cluster2`) and of both (`wqq -X all`), asks cluster2
// why its step does not start (`wqq -s -X cluster2`), and reads cluster2's
// machines (`wqstatus -X cluster2`) and cluster descriptions (`wqstatus -C`,
// here and there). Each query travels through cluster1's gateway to
// cluster2's, which asks its own daemons, and the answer's records come
// back to the command.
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
#include "net/Socket.h"
#include "net/Tls.h"

namespace {

using namespace wqtest;
namespace fs = std::filesystem;

constexpr const char* kGate1 = "c1node1";
constexpr const char* kGate2 = "c2node1";
constexpr const char* kQuiet2 = "c2node2";  // a machine of cluster2 that runs no daemon
constexpr const char* kAddr1 = "127.0.0.111";
constexpr const char* kAddr2 = "127.0.0.121";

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
    std::string userDir;
    std::unique_ptr<MultiCluster> mc;
    std::map<std::string, Process*> masters1, masters2;
    std::string keysRoot;

    void start() {
        if (!running_as_root()) GTEST_SKIP() << "the jobs' owner is a plain user: root is needed to make one";
        user = std::make_unique<TestUser>("wqrq");
        ASSERT_TRUE(user->ok()) << user->error();
        const Keywords gateway = {{"SCHEDD_DEBUG", "D_SCHEDD D_FULLDEBUG"}, {"gateway", "true"}};
        MultiClusterSpec spec;
        spec.member("cluster1").machine(kGate1, kAddr1, "true", gateway);
        spec.member("cluster2").machine(kGate2, kAddr2, "true", gateway).machine(kQuiet2, "127.0.0.122");
        spec.members.back().spec.machines[1].schedd = false;
        spec.members.back().spec.machines[1].startd = false;
        // Nothing starts by itself: the steps wait, idle.
        for (MemberSpec& m : spec.members) m.spec.set("NEGOTIATOR_INTERVAL", "0");
        ASSERT_NO_FATAL_FAILURE(keys(spec));
        mc = std::make_unique<MultiCluster>(spec);
        ASSERT_TRUE(mc->ok()) << mc->error();
        know_machines(one());
        know_machines(two());
        userDir = one().dir() + "/home/" + user->name();
        std::string why;
        ASSERT_TRUE(make_user_dir(*user, userDir, &why)) << why;
        ASSERT_EQ(::chmod(one().dir().c_str(), 0755), 0);
        // The inbound schedule daemon runs the query command of its BIN.
        for (Cluster* c : {&one(), &two()}) ASSERT_TRUE(c->linkProgram("wqq", command_program("wqq"), &why)) << why;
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

    std::string keyDir(size_t i) const { return keysRoot + "/cluster" + std::to_string(i + 1); }

    // Each cluster its key, the other's public key authorized, and the
    // stanzas that ask for TLS between them on a secure port of their own.
    void keys(MultiClusterSpec& spec) {
        char tmpl[] = "/tmp/wqrq-keys-XXXXXX";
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
        const int ports[] = {free_port(kAddr1), free_port(kAddr2)};
        for (size_t i = 0; i < 2; ++i) {
            ASSERT_GT(ports[i], 0);
            MemberSpec& m = spec.members[i];
            m.stanza.push_back({"multicluster_security", "SSL"});
            m.stanza.push_back({"ssl_library_path", keyDir(i)});
            m.stanza.push_back({"secure_schedd_port", std::to_string(ports[i])});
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

    // A job of the user submitted in cluster `c` on `gate`, waiting idle.
    std::string idleStep(Cluster& c, const char* gate, const char* name) {
        writeUserFile("job.cmd", std::string("# @ job_name = ") + name +
                                     "\n# @ executable = /bin/sleep\n# @ arguments = 600\n# @ queue\n");
        RunResult r = run_as(c, *user, gate, {command_program("wqsubmit"), "job.cmd"}, userDir);
        EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
        const std::string job = submitted_job(r.out + r.err);
        EXPECT_FALSE(job.empty()) << r.describe();
        const std::string step = job + ".0";
        EXPECT_TRUE(c.waitFor(
            [&] {
                return has(run_as(c, *user, gate, {command_program("wqq"), "-l", step}, userDir), "Status: Idle");
            },
            Ms(60000), "step " + step + " idle", (&c == &one() ? masters1 : masters2)[gate]));
        return step;
    }

    RunResult fromOne(std::vector<std::string> argv) {
        argv[0] = command_program(argv[0]);
        return run_as(one(), *user, kGate1, argv, userDir);
    }

    Cluster& one() { return (*mc)["cluster1"]; }
    Cluster& two() { return (*mc)["cluster2"]; }
};

}  // namespace

TEST(RemoteQuery, JobQueriesWithXAnswerFromTheOtherCluster) {
    TwoClusters t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;
    const std::string here = t.idleStep(t.one(), kGate1, "near");
    const std::string there = t.idleStep(t.two(), kGate2, "far");
    ASSERT_FALSE(::testing::Test::HasFailure());

    struct Case {
        const char* what;
        std::vector<std::string> argv;
        std::vector<std::string> shown;   // texts the answer holds
        std::vector<std::string> absent;  // texts it must not hold
    };
    const Case cases[] = {
        {"the other cluster's jobs", {"wqq", "-X", "cluster2"}, {"Cluster cluster2", there}, {here}},
        {"its long listing of one step", {"wqq", "-l", there, "-X", "cluster2"}, {"Status: Idle", "far"}, {here}},
        {"the jobs of a user there", {"wqq", "-u", t.user->name(), "-X", "cluster2"}, {there}, {here}},
        {"both clusters", {"wqq", "-X", "all"}, {"Cluster cluster1", "Cluster cluster2", here, there}, {}},
        {"the local one alone", {"wqq"}, {here}, {there}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = t.fromOne(c.argv);
        EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
        for (const std::string& s : c.shown) EXPECT_TRUE(has(r, s)) << s << "\n" << r.describe();
        for (const std::string& s : c.absent) EXPECT_FALSE(has(r, s)) << s << "\n" << r.describe();
    }

    // Why the step of cluster2 does not start, as cluster2 sees it: its
    // schedule daemon ran the analysis.
    RunResult why = t.fromOne({"wqq", "-s", there, "-X", "cluster2"});
    EXPECT_TRUE(why.status.exitedWith(0)) << why.describe();
    EXPECT_TRUE(has(why, "Job Step Id: " + there)) << why.describe();
    EXPECT_TRUE(
        t.two().waitForLog(t.two().logPath(kGate2, Daemon::Schedd), "wqqsProcess: Invoking wqq", t.masters2[kGate2]));

    // A cluster that is not configured is the command's error.
    RunResult nowhere = t.fromOne({"wqq", "-X", "cluster9"});
    EXPECT_FALSE(nowhere.status.exitedWith(0)) << nowhere.describe();
}

TEST(RemoteQuery, StatusQueriesWithXAnswerFromTheOtherCluster) {
    TwoClusters t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;

    // The machines of cluster2, from its central manager.
    RunResult status = t.fromOne({"wqstatus", "-X", "cluster2"});
    EXPECT_TRUE(status.status.exitedWith(0)) << status.describe();
    EXPECT_TRUE(has(status, kGate2)) << status.describe();
    EXPECT_TRUE(has(status, std::string("The Central Manager is defined on ") + kGate2)) << status.describe();
    EXPECT_FALSE(has(status, kGate1)) << status.describe();

    // The cluster descriptions, from a schedule daemon of each cluster:
    // each names its own cluster first, as the local one.
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        std::string first;  // the cluster whose stanza comes first
        std::string other;
    };
    const Case cases[] = {
        {"this cluster's", {"wqstatus", "-C"}, "cluster1", "cluster2"},
        {"the other cluster's", {"wqstatus", "-C", "-X", "cluster2"}, "cluster2", "cluster1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = t.fromOne(c.argv);
        EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
        const size_t first = r.out.find(c.first + ": type = cluster");
        const size_t other = r.out.find(c.other + ": type = cluster");
        ASSERT_NE(first, std::string::npos) << r.describe();
        ASSERT_NE(other, std::string::npos) << r.describe();
        EXPECT_LT(first, other) << r.describe();
        EXPECT_NE(r.out.find("Local = True", first), std::string::npos) << r.describe();
        EXPECT_FALSE(has(r, "No multicluster environment found")) << r.describe();
    }

    // A schedule daemon there that never answers: the inbound one tries it
    // six times and then tells the command every failure and that it gave
    // up.
    RunResult silent = t.fromOne({"wqstatus", "-C", kQuiet2, "-X", "cluster2"});
    EXPECT_TRUE(has(silent, "7831-302 Unable to retrieve multicluster information")) << silent.describe();
    EXPECT_TRUE(has(silent, "Tried to send remote request to Schedd 6 times. Giving up.")) << silent.describe();
}
