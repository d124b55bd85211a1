// Two clusters on one host that work together over TLS: the library's
// checkpoint call, given in cluster1 for a running step of cluster2
// (WQ_CLUSTER_LIST=cluster2), is relayed by cluster1's outbound schedule
// daemon to cluster2's inbound one, which maps the user and sends the
// order to the step's schedule daemon. That daemon judges it with the
// mapped user's rights only: the owner's order reaches the step's starter,
// which has the checkpoint written, and its end comes back to the call in
// cluster1; another user's order and one that maps to no user are refused,
// and their reasons come back; nothing is written for them.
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

namespace {

using namespace wqtest;

constexpr const char* kGate1 = "c1node1";
constexpr const char* kGate2 = "c2node1";
constexpr const char* kAddr1 = "127.0.0.233";
constexpr const char* kAddr2 = "127.0.0.234";

bool has(const RunResult& r, const std::string& text) {
    return (r.out + r.err).find(text) != std::string::npos;
}

uid_t owner_of(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

struct TwoClusters {
    std::unique_ptr<TestUser> user;
    std::unique_ptr<TestUser> other;  // a second user, owner of nothing
    std::string userDir1, userDir2;
    std::unique_ptr<MultiCluster> mc;
    std::map<std::string, Process*> masters1, masters2;

    void start() {
        if (!running_as_root()) GTEST_SKIP() << "the job's owner is a plain user: root is needed to make one";
        user = std::make_unique<TestUser>("wqck");
        ASSERT_TRUE(user->ok()) << user->error();
        other = std::make_unique<TestUser>("wqcx");
        ASSERT_TRUE(other->ok()) << other->error();
        const Keywords debug = {{"SCHEDD_DEBUG", "D_SCHEDD D_FULLDEBUG D_CKPT"},
                                {"STARTD_DEBUG", "D_FULLDEBUG D_CKPT"},
                                {"STARTER_DEBUG", "D_FULLDEBUG D_CKPT"}};
        MultiClusterSpec spec;
        spec.member("cluster1").machine(kGate1, kAddr1, "true", debug);
        spec.member("cluster2").machine(kGate2, kAddr2, "true", debug);
        for (MemberSpec& m : spec.members) {
            m.spec.set("ACCT", "A_ON");
            m.spec.set("ADMIT_CHECKPOINT_STEPS", "true");
            m.spec.set("NEGOTIATOR_INTERVAL", "2");
            m.spec.set("POLLING_FREQUENCY", "1");
            m.spec.set("CKPT_CLEANUP_INTERVAL", "3600");
        }
        mc = std::make_unique<MultiCluster>(spec);
        ASSERT_TRUE(mc->ok()) << mc->error();
        know_machines(one());
        know_machines(two());
        std::string why;
        userDir1 = one().dir() + "/home/" + user->name();
        userDir2 = two().dir() + "/home/" + user->name();
        ASSERT_TRUE(make_user_dir(*user, userDir1, &why)) << why;
        ASSERT_TRUE(make_user_dir(*user, userDir2, &why)) << why;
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
            ASSERT_TRUE(
                c->waitForLog(c->logPath(gate, Daemon::Schedd), "Serving the SSL port", (*masters)[gate], Ms(60000)));
        }
    }

    void writeUserFile(const std::string& name, const std::string& text, int mode = 0644) {
        const std::string path = userDir2 + "/" + name;
        {
            std::ofstream out(path, std::ios::trunc);
            out << text;
        }
        ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
        ASSERT_EQ(::chown(path.c_str(), user->uid(), user->gid()), 0) << path;
    }

    // A checkpointable job of the user, submitted in cluster2, running there.
    std::string runningStepInTwo() {
        writeUserFile("long.sh", "#!/bin/sh\nexec sleep 300\n", 0755);
        writeUserFile("ckpt.cmd", "# @ job_name = far\n# @ executable = " + userDir2 +
                                      "/long.sh\n# @ checkpoint = yes\n# @ ckpt_dir = " + userDir2 +
                                      "\n# @ ckpt_file = state\n# @ output = /dev/null\n# @ error = /dev/null\n"
                                      "# @ queue\n");
        RunResult r = run_as(two(), *user, kGate2, {command_program("wqsubmit"), "ckpt.cmd"}, userDir2);
        EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
        const std::string job = submitted_job(r.out + r.err);
        EXPECT_FALSE(job.empty()) << r.describe();
        const std::string step = job + ".0";
        EXPECT_TRUE(two().waitFor(
            [&] {
                return has(run_as(two(), *user, kGate2, {command_program("wqq"), "-l", step}, userDir2),
                           "Status: Running");
            },
            Ms(120000), "step " + step + " running in cluster2", masters2[kGate2]));
        return step;
    }

    // The checkpoint call in cluster1 for a step of cluster2 (root when
    // `u` is null).
    RunResult ckptFromOne(const TestUser* u, const std::string& step) {
        const std::vector<std::string> argv = {
            "/usr/bin/env", "WQ_CLUSTER_LIST=cluster2", CKPT_CALL_PATH, step, "1", "90"};
        if (!u) return one().run(kGate1, argv, Ms(120000));
        return run_as(one(), *u, kGate1, argv, userDir1, Ms(120000));
    }

    Cluster& one() { return (*mc)["cluster1"]; }
    Cluster& two() { return (*mc)["cluster2"]; }
};

}  // namespace

TEST(RemoteCkpt, TheOwnersOrderFromTheOtherClusterReachesTheStarterAndOthersAreRefused) {
    TwoClusters t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    if (::testing::Test::IsSkipped()) return;
    const std::string step = t.runningStepInTwo();
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::string file = t.userDir2 + "/state.0";

    struct Case {
        const char* what;
        const TestUser* who;  // null: root
        std::string said;     // in the call's output
    };
    const Case refused[] = {
        {"another user may not checkpoint the step", t.other.get(),
         "User " + t.other->name() + " is not authorized to checkpoint the job"},
        {"root maps to no user of cluster2", nullptr, "Mapped user name root is not a valid user"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        RunResult r = t.ckptFromOne(c.who, step);
        ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
        EXPECT_FALSE(has(r, "ckpt rc=0 ")) << r.describe();
        EXPECT_TRUE(has(r, c.said)) << r.describe();
        EXPECT_NE(::access(file.c_str(), F_OK), 0) << "a refused order wrote " << file;
    }

    // The owner's order: the checkpoint is written as the owner, and its
    // good end comes back to the call in cluster1.
    RunResult r = t.ckptFromOne(t.user.get(), step);
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_TRUE(has(r, "ckpt rc=0 ")) << r.describe();
    EXPECT_TRUE(has(r, "written to " + file)) << r.describe();
    EXPECT_EQ(owner_of(file), t.user->uid());
    EXPECT_NE(read_file(file).find("WAVEQ CHECKPOINT"), std::string::npos);
    // The relayed order went to the step's starter of cluster2, never as
    // an administrator's.
    EXPECT_NE(read_file(t.two().logPath(kGate2, Daemon::Schedd))
                  .find(step + " Checkpoint order (CHECKPOINT_AND_CONTINUE) invoked by user = " + t.user->name()),
              std::string::npos);

    RunResult cancel = run_as(t.two(), *t.user, kGate2, {command_program("wqcancel"), step}, t.userDir2);
    EXPECT_TRUE(cancel.status.ok()) << cancel.describe();
}
