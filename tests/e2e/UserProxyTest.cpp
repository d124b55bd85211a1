// Two clusters on one host, each with its own master: a job that cluster2's
// gateway takes from cluster1 has its job command file read again there by
// wquserproxy, as the user the job runs as (its environment is that user's
// login one in cluster2); and wqsubmit -X hears what became of its job,
// from cluster1 (assigned to the gateway, a cluster metric that fails, a
// cluster whose gateway cannot be reached) and from cluster2 (submitted
// there, a user it refuses, a file that does not parse there), its exit
// status following the outcome.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "E2eTools.h"
#include "JobRoad.h"
#include "MultiCluster.h"

namespace {

using namespace wqtest;

constexpr const char* kGate1 = "c1node1";
constexpr const char* kGate2 = "c2node1";

struct Clusters {
    std::unique_ptr<TestUser> user;
    std::string userDir;
    std::unique_ptr<MultiCluster> mc;
    std::map<std::string, Process*> masters1, masters2;
    std::string metricMode, mapperMode;

    // Without cluster2's daemons: its gateway cannot be reached.
    void start(bool withTwo = true) {
        if (!running_as_root()) GTEST_SKIP() << "the job's owner is a plain user: root is needed to make one";
        user = std::make_unique<TestUser>("wqup");
        ASSERT_TRUE(user->ok()) << user->error();
        const Keywords debug = {{"SCHEDD_DEBUG", "D_SCHEDD D_FULLDEBUG"}};
        MultiClusterSpec spec;
        spec.member("cluster1").machine(kGate1, "127.0.0.177", "true", debug);
        spec.member("cluster2").machine(kGate2, "127.0.0.178", "true", debug);
        // A class that only cluster1 knows.
        spec.members[0].spec.stanza("onlyone", "class");
        mc = std::make_unique<MultiCluster>(spec);
        ASSERT_TRUE(mc->ok()) << mc->error();
        know_machines((*mc)[0]);
        know_machines((*mc)[1]);
        userDir = one().dir() + "/home/" + user->name();
        std::string why;
        ASSERT_TRUE(make_user_dir(*user, userDir, &why)) << why;
        ASSERT_EQ(::chmod(one().dir().c_str(), 0755), 0);
        // The user reads cluster2's configuration when its file is read
        // again there.
        ASSERT_EQ(::chmod(two().dir().c_str(), 0755), 0);
        // The site programs read what to answer from a mode file.
        metricMode = one().dir() + "/metric.mode";
        mapperMode = two().dir() + "/mapper.mode";
        std::ofstream(metricMode) << "good\n";
        std::ofstream(mapperMode) << "own\n";
        one().spec().set("CLUSTER_METRIC", siteProgram(one(), "metric.sh",
                                                       "case $(cat " + metricMode +
                                                           ") in\n  good) echo cluster2; exit 0;;\n"
                                                           "  *) exit 1;;\nesac\n"));
        two().spec().set("CLUSTER_USER_MAPPER", siteProgram(two(), "mapper.sh",
                                                            "case $(cat " + mapperMode +
                                                                ") in\n  own) exit 1;;\n"
                                                                "  *) echo no mapping >&2; exit 3;;\nesac\n"));
        // The proxy's own log lines, which cluster2's gateway collects.
        two().spec().set("USERPROXY_DEBUG", "D_VEVEZO D_FULLDEBUG");
        ASSERT_TRUE(mc->writeFiles(&why)) << why;
        WQ_START_MULTI_MUNGE(*mc);
        ASSERT_TRUE(start_masters(one(), {kGate1}, &masters1, &why)) << why;
        if (withTwo) {
            ASSERT_TRUE(start_masters(two(), {kGate2}, &masters2, &why)) << why;
        }
        for (auto [c, gate, masters] : {std::tuple{&one(), kGate1, &masters1}, std::tuple{&two(), kGate2, &masters2}}) {
            if (!withTwo && c == &two()) continue;
            const std::string cm = c->logPath(gate, Daemon::Negotiator);
            ASSERT_TRUE(
                c->waitForLog(cm, std::string("Startd on machine ") + gate + " is up", (*masters)[gate], Ms(60000)));
            ASSERT_TRUE(
                c->waitForLog(cm, std::string("Schedd on machine ") + gate + " is up", (*masters)[gate], Ms(60000)));
        }
    }

    std::string siteProgram(Cluster& c, const std::string& name, const std::string& body) {
        const std::string path = c.dir() + "/" + name;
        std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
        return path;
    }

    void writeUserFile(const std::string& name, const std::string& text, int mode = 0644) {
        const std::string path = userDir + "/" + name;
        std::ofstream(path, std::ios::trunc) << text;
        ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
        ASSERT_EQ(::chown(path.c_str(), user->uid(), user->gid()), 0) << path;
    }

    RunResult submit(const std::vector<std::string>& clusters, const std::string& extra, std::string* out) {
        const std::string drop = userDir + "/drop";
        ::mkdir(drop.c_str(), 0777);
        ::chmod(drop.c_str(), 01777);
        *out = drop + "/env." + std::to_string(++submissions);
        writeUserFile("env.sh", "#!/bin/sh\n{ id -un; echo \"config=$WAVEQ_CONFIG\"; } > \"$1\"\n", 0755);
        writeUserFile("job.cmd", "# @ job_name = proxied\n# @ executable = " + userDir + "/env.sh\n# @ arguments = " +
                                     *out + "\n# @ environment = COPY_ALL\n" + extra + "# @ queue\n");
        std::vector<std::string> argv = {command_program("wqsubmit"), "-X"};
        argv.insert(argv.end(), clusters.begin(), clusters.end());
        argv.push_back("job.cmd");
        // wqsubmit -X waits for its job's outcome: a gateway that cannot be
        // reached is given up only after its retries, about a minute.
        return run_as(one(), *user, kGate1, argv, userDir, Ms(240000));
    }
    int submissions = 0;

    Cluster& one() { return (*mc)["cluster1"]; }
    Cluster& two() { return (*mc)["cluster2"]; }
};

}  // namespace

TEST(UserProxy, AJobFromAnotherClusterIsReadAgainAsItsUserAndItsSubmitterHearsWhereItWent) {
    Clusters t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;
    std::string out;
    RunResult r = t.submit({"cluster2"}, "", &out);
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    const std::string job = submitted_job(r.out + r.err);
    ASSERT_FALSE(job.empty()) << r.describe();
    // The submitter heard each gateway and the outcome in cluster2.
    EXPECT_NE(r.out.find("Job " + job + " assigned to local outbound Schedd " + kGate1), std::string::npos)
        << r.describe();
    EXPECT_NE(r.out.find("Job " + job + " has been submitted to cluster \"cluster2\""), std::string::npos)
        << r.describe();

    // Cluster2's gateway had wquserproxy read the file as the user.
    const std::string sched2 = t.two().logPath(kGate2, Daemon::Schedd);
    EXPECT_TRUE(t.two().waitForLog(sched2, "Job " + job + " was read again by wquserproxy as user " + t.user->name(),
                                   t.masters2[kGate2]));
    // The root stage read -p's values from its second argument and took
    // the user's identity; the user stage ran with the debug categories
    // passed on in WQ_COMMAND_DEBUG.
    LogWatch proxyLines(sched2);
    EXPECT_TRUE(proxyLines.waitForAll({"wquserproxy wrote for job " + job, "Received argv[2] -p ",
                                       "Reading user credential from stdin.", "Writing ready flag to Schedd."},
                                      Ms(30000), t.masters2[kGate2]));
    // Each stage's lines carry its prefix: the root stage's (-i), the user
    // stage's (-f), each with the -p values it read.
    EXPECT_TRUE(proxyLines.waitForAll(
        {" wquserproxy(-i) Received argv[2] -p ", " wquserproxy(-i) Received -p ",
         " wquserproxy(-i) Reading user credential from stdin.", " wquserproxy(-f) Received argv[2] -p ",
         " wquserproxy(-f) Received -p ", " wquserproxy(-f) (VEVEZO) wquserproxy: Writing ready flag to Schedd."},
        Ms(30000), t.masters2[kGate2]));
    // The job ran with what that reading gave: the environment it copied
    // is the proxy's, which names cluster2's configuration, not the one
    // wqsubmit ran with in cluster1.
    // The job writes its user, then its configuration: both lines are waited
    // for, since the first can be read before the second is written.
    ASSERT_TRUE(t.two().waitFor(
        [&] {
            const std::string text = wqe2e::read_file(out);
            return text.find(t.user->name()) == 0 && text.find("config=") != std::string::npos && text.back() == '\n';
        },
        Ms(120000), "the job's output", t.masters2[kGate2]))
        << wqe2e::read_file(out);
    EXPECT_NE(wqe2e::read_file(out).find("config=" + t.two().configPath()), std::string::npos) << wqe2e::read_file(out);
}

TEST(UserProxy, TheSubmitterHearsEachFailureOfItsJobAndEndsWithAFailure) {
    Clusters t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;
    struct Case {
        const char* what;
        std::vector<std::string> clusters;
        const char* metric;
        const char* mapper;
        std::string extra;  // further lines of the job command file
        const char* heard;  // in wqsubmit's standard error
        const char* whose;  // the daemon log where the failure shows
    };
    const Case cases[] = {
        {"cluster1's metric fails",
         {"any"},
         "fail",
         "own",
         "",
         "requested cluster metric decision but error occured invoking cluster metric installation exit",
         kGate1},
        {"cluster2's mapper refuses the user", {"cluster2"}, "good", "refuse", "", "is refused", kGate2},
        {"the file does not parse in cluster2",
         {"cluster2"},
         "good",
         "own",
         "# @ class = onlyone\n",
         "class onlyone is not a configured class",
         kGate2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(t.metricMode, std::ios::trunc) << c.metric << "\n";
        std::ofstream(t.mapperMode, std::ios::trunc) << c.mapper << "\n";
        std::string out;
        RunResult r = t.submit(c.clusters, c.extra, &out);
        EXPECT_FALSE(r.status.exitedWith(0)) << r.describe();
        const std::string job = submitted_job(r.out + r.err);
        ASSERT_FALSE(job.empty()) << r.describe();
        EXPECT_NE(r.err.find(c.heard), std::string::npos) << r.describe();
        EXPECT_NE(r.err.find("The job \"" + job + "\" did not reach its cluster"), std::string::npos) << r.describe();
        Cluster& where = std::string(c.whose) == kGate1 ? t.one() : t.two();
        EXPECT_TRUE(where.waitForLog(where.logPath(c.whose, Daemon::Schedd), "Job " + job));
        EXPECT_TRUE(wqe2e::read_file(out).empty());
    }
}

TEST(UserProxy, ASubmitterWhoseClusterCannotBeReachedHearsSo) {
    Clusters t;
    ASSERT_NO_FATAL_FAILURE(t.start(false));
    if (::testing::Test::IsSkipped()) return;
    std::string out;
    // The gateway tries cluster2's six times over about a minute.
    RunResult r = t.submit({"cluster2"}, "", &out);
    EXPECT_FALSE(r.status.exitedWith(0)) << r.describe();
    const std::string job = submitted_job(r.out + r.err);
    ASSERT_FALSE(job.empty()) << r.describe();
    EXPECT_NE(r.out.find("Job " + job + " assigned to local outbound Schedd " + kGate1), std::string::npos)
        << r.describe();
    EXPECT_NE(r.err.find("wqsubmit: Job " + job + " failed to connect to remote Schedd."), std::string::npos)
        << r.describe();
    EXPECT_TRUE(t.one().waitForLog(t.one().logPath(kGate1, Daemon::Schedd),
                                   "Job " + job + " could not be sent; it leaves this Schedd", t.masters1[kGate1]));
}
