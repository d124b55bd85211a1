// Queries of another cluster at the schedule daemon, in-process: the
// why-not-started analysis run of the query command (its argument vector,
// both outputs in order, a failing or missing program, a word that would
// be an option), the route line of a relayed command, and the multicluster
// answer's stanzas (this cluster's own first).
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/ConfigSnapshot.h"
#include "config/WqConfigRecords.h"
#include "core/KxDaemon.h"
#include "multicluster/RemoteQuery.h"
#include "trans/BodiesMoveJob.h"

namespace {

std::string me() {
    struct passwd* pw = ::getpwuid(::getuid());
    return pw ? pw->pw_name : "root";
}

class RemoteQuery : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/wqrquery.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // BIN/wqq as the script `body`; it notes each run.
    void program(const std::string& body, int mode = 0755) {
        const std::string p = dir_ + "/wqq";
        std::ofstream(p) << "#!/bin/sh\necho run >> " << dir_ << "/runs\n" << body << "\n";
        ::chmod(p.c_str(), mode);
    }
    int runs() {
        std::ifstream f(dir_ + "/runs");
        int n = 0;
        for (std::string l; std::getline(f, l);) ++n;
        return n;
    }
    void configure(const std::string& admin = "home: type = cluster\n    local = true\n") {
        ConfigErrors errors;
        auto snap = ConfigSnapshot::fromText("WAVEQ_ADMIN = " + me() + "\nBIN = " + dir_ + "\n",
                                             admin + me() + ": type = user\n", ReadOptions{}, errors);
        ASSERT_NE(snap, nullptr);
        ConfigStore::global().install(std::move(snap));
        ASSERT_GE(WqConfigRecords::install(ConfigStore::global().current()), 0);
    }

    std::string dir_;
    KxDaemon daemon;
};

bool contains(const String& text, const std::string& part) {
    return std::string(text.c_str()).find(part) != std::string::npos;
}

}  // namespace

TEST_F(RemoteQuery, TheAnalysisRunsTheQueryCommandWithEachWordAsOneArgument) {
    configure();
    // Each argument on a line of its own, then a text on standard error,
    // and a failing exit: its texts still come back, standard output first.
    program("for a in \"$@\"; do echo \"arg:$a\"; done; echo 'trouble here' >&2; exit 3");
    String steps("c2node1.4.0 c2node1.5 "), cluster("cluster2"), output;
    EXPECT_EQ(daemon.wqqsProcess(steps, cluster, output), 0);
    EXPECT_EQ(std::string(output.c_str()), "arg:-s\narg:c2node1.4.0\narg:c2node1.5\ntrouble here\n");
    EXPECT_EQ(runs(), 1);
}

TEST_F(RemoteQuery, TheAnalysisRefusesAMissingProgramAndAWordThatIsAnOption) {
    configure();
    struct Case {
        const char* what;
        int mode;  // of BIN/wqq; 0: none
        const char* steps;
        int rc;
        const char* text;
    } cases[] = {
        {"no program", 0, "c2node1.4.0 ", -1, "Cannot access Waveqor wqq binary"},
        {"not executable", 0644, "c2node1.4.0 ", -1, "Cannot access Waveqor wqq binary"},
        {"an option word", 0755, "c2node1.4.0 -h ", 2, "names no job or step"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(dir_ + "/wqq");
        if (c.mode) program("echo ran", c.mode);
        String steps(c.steps), cluster("cluster2"), output;
        EXPECT_EQ(daemon.wqqsProcess(steps, cluster, output), c.rc) << c.what;
        EXPECT_TRUE(contains(output, c.text)) << c.what << ": " << output.c_str();
        EXPECT_TRUE(contains(output, "cluster2")) << c.what << ": " << output.c_str();
    }
    EXPECT_EQ(runs(), 0);
}

TEST_F(RemoteQuery, TheRouteLineNamesTheTargetHostOnlyWhenThereIsOne) {
    RemoteCmdParms r;
    r.origCmd = 31;
    r.origHost = "10.0.0.7";
    r.localCluster = "cluster1";
    r.localSchedd = "c1node1";
    r.remoteCluster = "cluster2";
    r.remoteSchedd = "c2node1";
    EXPECT_EQ(std::string(remotequery::debug_header(r).c_str()),
              "(VEVEZO)[Cmd=31][OrigHost=10.0.0.7]->[LocalCluster=cluster1][Schedd=c1node1]->[RemoteCluster=cluster2]"
              "[Schedd=c2node1]");
    r.targetHost = "c2node2";
    EXPECT_EQ(std::string(remotequery::debug_header(r).c_str()),
              "(VEVEZO)[Cmd=31][OrigHost=10.0.0.7]->[LocalCluster=cluster1][Schedd=c1node1]->[RemoteCluster=cluster2]"
              "[Schedd=c2node1]->[TargetHost=c2node2]");
}

TEST_F(RemoteQuery, TheMulticlusterAnswerNamesThisClusterFirstAndNoneWithoutOthers) {
    configure(
        "away: type = cluster\n    inbound_hosts = a1\n    outbound_hosts = a1\n"
        "home: type = cluster\n    local = true\n    inbound_hosts = h1\n    outbound_hosts = h1\n");
    std::vector<WqClusterStanza*> got;
    remotequery::mcluster_records(got);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(std::string(got[0]->getMyName().c_str()), "home");
    EXPECT_TRUE(got[0]->local());
    EXPECT_EQ(std::string(got[1]->getMyName().c_str()), "away");
    for (WqClusterStanza* c : got) c->rel_ref("remotequery::mcluster_records");

    // A cluster without a cluster stanza of its own works with no other.
    configure("");
    got.clear();
    remotequery::mcluster_records(got);
    EXPECT_TRUE(got.empty());
}
