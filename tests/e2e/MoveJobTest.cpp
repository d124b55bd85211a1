// wqmovejob against real daemons, on the side of the job's own cluster:
// the command's usage, a plain user's refusal, an unknown job, and a move
// to a cluster this one does not know: the job's schedule daemon refuses
// the order, the central manager gives the job back, and it stays in the
// queue, idle, and still runs. (A move to a cluster that is down, and the
// central manager's order that never reaches the schedule daemon, are
// covered by e2e_move_job_clusters_test and cm_move_job_integration_test.)
#include <gtest/gtest.h>

#include <string>

#include "ThreeMachines.h"

namespace {

using namespace wqtest;
using wqe2e::ThreeMachines;

bool has(const RunResult& r, const std::string& text) {
    return (r.out + r.err).find(text) != std::string::npos;
}

TEST(MoveJob, AMoveTheScheduleDaemonRefusesGivesTheJobBackAndItRuns) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(t.start({{"NEGOTIATOR_INTERVAL", "0"}}));
    if (::testing::Test::IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(
        t.writeUserFile(0, "one.cmd", "# @ job_name = one\n# @ executable = /bin/true\n# @ queue\n"));
    RunResult r = t.submit(0, "one.cmd");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    const std::string job = submitted_job(r.out + r.err);
    ASSERT_FALSE(job.empty()) << r.describe();
    const std::string step = job + ".0";
    ASSERT_TRUE(t.c->waitFor(
        [&] {
            return has(t.command(0, {"wqq", "-l", step}), "Status: Idle");
        },
        Ms(60000), "the step idle in the queue", t.masters[wqe2e::kFirst]));
    auto admin = [&](std::vector<std::string> args) {
        args.insert(args.begin(), command_program("wqmovejob"));
        return t.c->run(wqe2e::kFirst, args, Ms(240000));
    };

    struct Usage {
        std::vector<std::string> args;
        bool ok;
        const char* said;
    };
    const Usage usages[] = {
        {{"-C", "cluster2"}, false, "Usage: wqmovejob"},
        {{"-j", job}, false, "Usage: wqmovejob"},
        {{"-x"}, false, "Usage: wqmovejob"},
        {{"-H"}, true, "Specifies a job id to be moved."},
        {{"-C", "cluster2", "-?"}, true, "Usage: wqmovejob"},
    };
    for (const Usage& u : usages) {
        RunResult m = admin(u.args);
        EXPECT_EQ(m.status.ok(), u.ok) << m.describe();
        EXPECT_TRUE(has(m, u.said)) << m.describe();
    }

    RunResult plain = t.command(0, {"wqmovejob", "-C", "cluster2", "-j", job});
    EXPECT_FALSE(plain.status.ok()) << plain.describe();
    EXPECT_TRUE(has(plain, "administrator must issue MoveJob")) << plain.describe();
    RunResult unknown = admin({"-C", "cluster2", "-j", "node1.98765"});
    EXPECT_FALSE(unknown.status.ok()) << unknown.describe();
    EXPECT_TRUE(has(unknown, "Job node1.98765 does not exist")) << unknown.describe();

    // The command hears first from whichever daemon answers first (the
    // central manager took the order; the schedule daemon refused it), so
    // its status is not what this shows: the refusal and the release are.
    LogWatch scheddLog(t.log(wqe2e::kFirst, Daemon::Schedd), true);
    admin({"-C", "cluster2", "-j", job});
    EXPECT_TRUE(scheddLog.waitFor("7831-256 An outbound schedd for cluster cluster2 is not configured", Ms(60000),
                                  t.masters[wqe2e::kFirst]));

    // Not lost: idle again, and a cycle runs it to its end.
    EXPECT_TRUE(t.c->waitFor(
        [&] {
            return has(t.command(0, {"wqq", "-l", step}), "Status: Idle");
        },
        Ms(60000), "the step idle again", t.masters[wqe2e::kFirst]));
    RunResult cycle = t.c->run(wqe2e::kFirst, {command_program("wqrunscheduler")});
    EXPECT_TRUE(cycle.status.ok()) << cycle.describe();
    ASSERT_TRUE(t.waitForHistory({job}, Ms(120000)));
}

}  // namespace
