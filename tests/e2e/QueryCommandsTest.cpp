// The query commands on a cluster with floating resources whose start
// daemons are asked for workload figures: wqstatus -F lists each floating
// resource with what is free of it as the central manager counts it (a
// running step's licences are taken, and given back when it ends), and
// wqq -w asks each machine of a running step for its figures; an
// administrator lengthens the running step's wall-clock limit with
// wqmodify -W.
#include <gtest/gtest.h>

#include <string>

#include "E2eTools.h"
#include "ThreeMachines.h"

namespace {

using namespace wqtest;
using wqe2e::ThreeMachines;

using wqe2e::has;
using wqe2e::kGate;

TEST(QueryCommands, FloatingResourcesAndWorkloadFiguresOfARunningStep) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(t.start({{"NEGOTIATOR_INTERVAL", "2"},
                                     {"SCHEDULE_BY_RESOURCES", "Licenses"},
                                     {"FLOATING_RESOURCES", "Licenses(3) Tokens(5)"},
                                     {"RXG_WORKLOAD_MANAGER", "true"}}));
    if (::testing::Test::IsSkipped()) return;
    const std::string dir = t.userDirs[0];
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "gate.sh", kGate, 0755));
    ASSERT_NO_FATAL_FAILURE(
        t.writeUserFile(0, "lic.cmd",
                        "# @ job_name = lic\n# @ executable = " + dir + "/gate.sh\n# @ arguments = " + dir +
                            "/lic.open\n# @ resources = Licenses(2)\n# @ wall_clock_limit = 00:10:00\n# @ queue\n"));
    const std::string narrow =
        "Floating Resource              Available     Total          \n"
        "------------------------------ ------------- ---------------\n";
    const std::string note = "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.";
    auto floating = [&](int licencesFree) {
        return narrow + "Licenses                       " + std::to_string(licencesFree) +
               "             3            \nTokens*                        5             5            \n";
    };
    RunResult before = t.command(1, {"wqstatus", "-F"});
    ASSERT_TRUE(before.status.ok()) << before.describe();
    EXPECT_TRUE(has(before, floating(3))) << before.describe();
    EXPECT_TRUE(has(before, note)) << before.describe();
    RunResult withHost = t.command(1, {"wqstatus", "-F", "-h", "node2"});
    EXPECT_TRUE(has(withHost, "If -F option is specified then a host list can not be specified"))
        << withHost.describe();

    RunResult idle = t.command(1, {"wqq", "-w"});
    EXPECT_TRUE(has(idle, "There is currently no job status to report.")) << idle.describe();

    RunResult r = t.submit(0, "lic.cmd");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    const std::string job = submitted_job(r.out + r.err);
    ASSERT_FALSE(job.empty()) << r.describe();
    const std::string step = job + ".0";
    RunResult running;
    ASSERT_TRUE(t.c->waitFor(
        [&] {
            running = t.command(0, {"wqq", "-l", step});
            return has(running, "Status: Running");
        },
        Ms(60000), "the step runs", t.masters[wqe2e::kFirst]));
    // The machine it runs on.
    std::string machine;
    for (const char* m : wqe2e::kMachines)
        if (has(running, std::string("Allocated Host: ") + m) || has(running, std::string("Running Host: ") + m))
            machine = m;
    ASSERT_FALSE(machine.empty()) << running.describe();

    RunResult held;
    EXPECT_TRUE(t.c->waitFor(
        [&] {
            held = t.command(1, {"wqstatus", "-F"});
            return has(held, floating(1));
        },
        Ms(60000), "wqstatus -F shows the step's licences taken", t.masters[wqe2e::kFirst]))
        << held.describe();

    // Each machine of the step answers for itself; these do not keep the
    // operating system's figures.
    const std::string banner = "=============== Job Step " + step + " ===============\n";
    const std::string notKept = machine + ":\n\tConsumable Resources are not being enforced.\n";
    RunResult all = t.command(1, {"wqq", "-w"});
    ASSERT_TRUE(all.status.ok()) << all.describe();
    EXPECT_TRUE(has(all, banner + notKept)) << all.describe();
    RunResult one = t.command(1, {"wqq", "-w", step, "-h", machine});
    ASSERT_TRUE(one.status.ok()) << one.describe();
    EXPECT_TRUE(has(one, notKept)) << one.describe();
    RunResult two = t.command(1, {"wqq", "-w", step, "-h", machine, "node2"});
    EXPECT_TRUE(has(two, "The -w option only supports a single hostname")) << two.describe();

    // The wall-clock limit of a running step: an administrator's change
    // only, and wqq -l shows the longer limit.
    RunResult owner = t.command(0, {"wqmodify", "-W", "5", step});
    EXPECT_FALSE(owner.status.ok()) << owner.describe();
    EXPECT_TRUE(has(owner, "Only a Waveq administrator can change the wall-clock limit")) << owner.describe();
    RunResult admin = t.c->run(wqe2e::kFirst, {command_program("wqmodify"), "-W", "5", step});
    EXPECT_TRUE(admin.status.ok()) << admin.describe();
    EXPECT_TRUE(has(admin, "request has been sent")) << admin.describe();
    RunResult longer;
    EXPECT_TRUE(t.c->waitFor(
        [&] {
            longer = t.command(0, {"wqq", "-l", step});
            return has(longer, "Wall Clk Hard Limit: 00:15:00 (900 seconds)");
        },
        Ms(30000), "wqq -l shows the longer wall-clock limit", t.masters[wqe2e::kFirst]))
        << longer.describe();

    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "lic.open", ""));
    ASSERT_TRUE(t.waitForHistory({job}, Ms(120000)));
    RunResult after;
    EXPECT_TRUE(t.c->waitFor(
        [&] {
            after = t.command(1, {"wqstatus", "-F"});
            return has(after, floating(3));
        },
        Ms(60000), "wqstatus -F shows the licences given back", t.masters[wqe2e::kFirst]))
        << after.describe();
}

}  // namespace
