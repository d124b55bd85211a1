// wqmovejob for a job whose schedule daemon sends to no other cluster:
// cluster1 has two schedule daemons, its gateway and one that is no
// outbound schedule daemon for cluster2. A job of the second moves through
// the gateway to cluster2, runs there once, and its steps left in cluster1
// end removed, at the daemon that held it.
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
constexpr const char* kHome1 = "c1node2";  // a schedule daemon of cluster1 that is no gateway
constexpr const char* kGate2 = "c2node1";

const HistoryJob* find_job(const std::vector<HistoryJob>& jobs, const std::string& id) {
    for (const HistoryJob& h : jobs)
        if (h.id == id) return &h;
    return nullptr;
}

}  // namespace

TEST(MoveJobForward, AJobOfAScheddThatIsNoGatewayMovesThroughTheGatewayAndRunsThereOnce) {
    if (!running_as_root()) GTEST_SKIP() << "the job's owner is a plain user: root is needed to make one";
    auto user = std::make_unique<TestUser>("wqmf");
    ASSERT_TRUE(user->ok()) << user->error();
    const Keywords debug = {{"SCHEDD_DEBUG", "D_SCHEDD D_FULLDEBUG"}};
    MultiClusterSpec spec;
    spec.member("cluster1").machine(kGate1, "127.0.0.235", "true", debug).machine(kHome1, "127.0.0.236", "", debug);
    spec.members.back().spec.machines[1].startd = false;
    // Cluster1 schedules only when asked: its jobs stay idle until moved.
    spec.members.back().spec.set("NEGOTIATOR_INTERVAL", "0");
    spec.member("cluster2").machine(kGate2, "127.0.0.193", "true", debug);
    for (MemberSpec& m : spec.members) m.spec.set("ACCT", "A_ON");
    MultiCluster mc(spec);
    ASSERT_TRUE(mc.ok()) << mc.error();
    Cluster& one = mc["cluster1"];
    Cluster& two = mc["cluster2"];
    know_machines(one);
    know_machines(two);
    const std::string userDir = one.dir() + "/home/" + user->name();
    std::string why;
    ASSERT_TRUE(make_user_dir(*user, userDir, &why)) << why;
    ASSERT_EQ(::chmod(one.dir().c_str(), 0755), 0);
    WQ_START_MULTI_MUNGE(mc);
    std::map<std::string, Process*> masters1, masters2;
    ASSERT_TRUE(start_masters(one, {kGate1, kHome1}, &masters1, &why)) << why;
    ASSERT_TRUE(start_masters(two, {kGate2}, &masters2, &why)) << why;
    const std::string cm1 = one.logPath(kGate1, Daemon::Negotiator);
    for (const char* m : {kGate1, kHome1})
        ASSERT_TRUE(one.waitForLog(cm1, std::string("Schedd on machine ") + m + " is up", masters1[kGate1], Ms(60000)));
    ASSERT_TRUE(two.waitForLog(two.logPath(kGate2, Daemon::Negotiator),
                               std::string("Startd on machine ") + kGate2 + " is up", masters2[kGate2], Ms(60000)));
    ASSERT_TRUE(two.waitForLog(two.logPath(kGate2, Daemon::Negotiator),
                               std::string("Schedd on machine ") + kGate2 + " is up", masters2[kGate2], Ms(60000)));

    // A job of the second schedule daemon, idle there.
    const std::string runs = userDir + "/runs";
    for (auto [name, text, mode] : {std::tuple{"count.sh", std::string("#!/bin/sh\nid -un >> \"$1\"\n"), 0755},
                                    std::tuple{"job.cmd",
                                               "# @ job_name = mover\n# @ executable = " + userDir +
                                                   "/count.sh\n# @ arguments = " + runs + "\n# @ queue\n",
                                               0644}}) {
        const std::string path = userDir + "/" + name;
        {
            std::ofstream out(path, std::ios::trunc);
            out << text;
        }
        ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
        ASSERT_EQ(::chown(path.c_str(), user->uid(), user->gid()), 0);
    }
    RunResult sub = run_as(one, *user, kHome1, {command_program("wqsubmit"), "job.cmd"}, userDir);
    ASSERT_TRUE(sub.status.exitedWith(0)) << sub.describe();
    const std::string job = submitted_job(sub.out + sub.err);
    ASSERT_EQ(job.rfind(std::string(kHome1) + ".", 0), 0u) << sub.describe();
    ASSERT_TRUE(one.waitFor(
        [&] {
            RunResult q = run_as(one, *user, kGate1, {command_program("wqq"), "-l", job + ".0"}, userDir);
            return (q.out + q.err).find("Status: Idle") != std::string::npos;
        },
        Ms(60000), "the step idle in cluster1", masters1[kGate1]));

    LogWatch home(one.logPath(kHome1, Daemon::Schedd), true);
    RunResult m = one.run(kGate1, {command_program("wqmovejob"), "-C", "cluster2", "-j", job}, Ms(240000));
    ASSERT_TRUE(m.status.exitedWith(0)) << m.describe();
    EXPECT_EQ((m.out + m.err).find("7831-256"), std::string::npos) << m.describe();
    ASSERT_TRUE(home.waitFor("Job " + job + " moved to cluster cluster2; its steps here are cancelled", Ms(120000),
                             masters1[kHome1]));

    // Cluster2 runs it once, under the identifier cluster1 gave.
    const std::string history2 = two.dirs(kGate2).spool + "/history";
    ASSERT_TRUE(two.waitFor([&] { return history_counts(read_history(history2)).count(job) > 0; }, Ms(120000),
                            "the moved job's history record in cluster2", masters2[kGate2]));
    EXPECT_EQ(history_counts(read_history(history2))[job], 1);
    // The daemon that held it ends its record with the step removed, never
    // run in cluster1.
    const std::string history1 = one.dirs(kHome1).spool + "/history";
    ASSERT_TRUE(one.waitFor([&] { return history_counts(read_history(history1)).count(job) > 0; }, Ms(60000),
                            "the job's history record at its schedule daemon", masters1[kHome1]));
    const std::vector<HistoryJob> here = read_history(history1);
    const HistoryJob* h1 = find_job(here, job);
    ASSERT_NE(h1, nullptr);
    ASSERT_EQ(h1->steps.size(), 1u);
    EXPECT_EQ(h1->steps[0].stateName, "Removed");
    EXPECT_EQ(wqe2e::read_file(runs), user->name() + "\n");
}
