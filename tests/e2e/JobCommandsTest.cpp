// The job commands on a cluster whose central manager schedules only on
// request (NEGOTIATOR_INTERVAL 0): wqmodify changes what the owner and an
// administrator may change of a waiting step (held, so that no cycle
// starts it meanwhile) and refuses the rest with its reason, wqq -l shows
// each change, and wqrunscheduler starts a cycle at once, for an
// administrator only. wqclass lists the classes.
#include <gtest/gtest.h>

#include <string>

#include "ThreeMachines.h"

namespace {

using namespace wqtest;
using wqe2e::ThreeMachines;

bool has(const RunResult& r, const std::string& text) {
    return (r.out + r.err).find(text) != std::string::npos;
}

TEST(JobCommands, WqmodifyChangesAnIdleStepAsAllowedAndWqrunschedulerStartsACycle) {
    ThreeMachines t;
    const Keywords classes = {{"CLASS", "No_Class(2) short(2)"}};
    ASSERT_NO_FATAL_FAILURE(t.start({{"NEGOTIATOR_INTERVAL", "0"}},
                                    {{"node1", classes}, {"node2", classes}, {"node3", classes}},
                                    {{"short", "class", {{"class_comment", "\"quick jobs\""}}}}));
    if (::testing::Test::IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(
        t.writeUserFile(0, "one.cmd", "# @ job_name = one\n# @ executable = /bin/true\n# @ hold = user\n# @ queue\n"));
    RunResult r = t.submit(0, "one.cmd");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    const std::string job = submitted_job(r.out + r.err);
    ASSERT_FALSE(job.empty()) << r.describe();
    const std::string step = job + ".0";
    ASSERT_TRUE(t.c->waitFor(
        [&] {
            return has(t.command(0, {"wqq", "-l", step}), "Status: User Hold");
        },
        Ms(60000), "the step held in the queue", t.masters[wqe2e::kFirst]));

    struct Change {
        const char* what;
        bool admin;  // run as root (an administrator), else as the owner
        std::vector<std::string> args;
        bool sent;
        const char* said;   // in the command's output
        const char* shown;  // in wqq -l afterwards, when sent
    };
    const Change changes[] = {
        {"the owner changes the class", false, {"-C", "short"}, true, "request has been sent", "Class: short"},
        {"the owner changes the account", false, {"-a", "4711"}, true, "request has been sent", "Account: 4711"},
        {"the owner may not change the system priority",
         false,
         {"-s", "5"},
         false,
         "Only a Waveq administrator can change the system priority",
         nullptr},
        {"an administrator changes the system priority",
         true,
         {"-s", "5"},
         true,
         "request has been sent",
         "q_sysprio: 5"},
        {"a class the cluster does not have",
         false,
         {"-C", "nosuch"},
         false,
         "wqmodify: class nosuch is not a configured class.",
         nullptr},
        {"back to No_Class, which needs no stanza",
         false,
         {"-C", "No_Class"},
         true,
         "request has been sent",
         "Class: No_Class"},
        {"the wall-clock limit of an idle step", true, {"-W", "10"}, false, "is not running", nullptr},
        {"two changes at once",
         false,
         {"-c", "4", "-m", "100"},
         false,
         "7831-039 The m option is not compatible",
         nullptr},
        {"a value that is no number", false, {"-s", "5x"}, false, "\"5x\" is not valid for \"q_sysprio\"", nullptr},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {"wqmodify"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(step);
        RunResult m = c.admin ? t.c->run(wqe2e::kFirst,
                                         [&] {
                                             std::vector<std::string> a = argv;
                                             a[0] = command_program("wqmodify");
                                             return a;
                                         }())
                              : t.command(0, argv);
        EXPECT_EQ(m.status.ok(), c.sent) << m.describe();
        EXPECT_TRUE(has(m, c.said)) << m.describe();
        // A usage error is the command's own and names no request.
        if (!c.sent && std::string(c.said).find("7831-039") == std::string::npos) {
            EXPECT_TRUE(has(m, "request has not been sent")) << m.describe();
        }
        if (c.shown) {
            EXPECT_TRUE(has(t.command(0, {"wqq", "-l", step}), c.shown));
        }
    }

    // A plain user may not ask for a cycle.
    RunResult plain = t.command(0, {"wqrunscheduler"});
    EXPECT_FALSE(plain.status.ok()) << plain.describe();
    EXPECT_TRUE(has(plain, "Only a Waveq administrator can run the scheduler")) << plain.describe();
    RunResult usage = t.command(0, {"wqrunscheduler", "-x", "3"});
    EXPECT_FALSE(usage.status.ok());
    EXPECT_TRUE(has(usage, "Usage: wqrunscheduler")) << usage.describe();

    // Released, the step waits for a cycle, which the administrator asks for.
    RunResult release = t.command(0, {"wqhold", "-r", step});
    ASSERT_TRUE(release.status.ok()) << release.describe();
    LogWatch cmLog(t.log(wqe2e::kFirst, Daemon::Negotiator), true);
    RunResult admin = t.c->run(wqe2e::kFirst, {command_program("wqrunscheduler")});
    EXPECT_TRUE(admin.status.ok()) << admin.describe();
    EXPECT_TRUE(has(admin, "wqrunscheduler: request has been sent to Waveqor.")) << admin.describe();
    EXPECT_TRUE(cmLog.waitFor("Posting event to do negotiation.", Ms(20000), t.masters[wqe2e::kFirst]));
    EXPECT_TRUE(cmLog.waitFor("Dispatching.", Ms(20000), t.masters[wqe2e::kFirst]));
    ASSERT_TRUE(t.waitForHistory({job}, Ms(120000)));
}

}  // namespace

namespace {

TEST(JobCommands, WqclassListsEveryClassWithItsLimitsSlotsAndTheLimitsThatConstrainThem) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(
        t.start({},
                {{"node1", {{"CLASS", "No_Class(2)"}}},
                 {"node2", {{"CLASS", "short(4)"}, {"MAX_STARTERS", "2"}}},
                 {"node3", {{"CLASS", "short(4) tiny(1)"}}}},
                {{"short", "class", {{"class_comment", "\"quick jobs\""}, {"job_cpu_limit", "1:00:00"}}},
                 {"tiny", "class", {{"maxjobs", "0"}}}}));
    if (::testing::Test::IsSkipped()) return;
    // The classes as the start daemons reported them.
    RunResult r;
    ASSERT_TRUE(t.c->waitFor(
        [&] {
            r = t.command(1, {"wqclass"});
            return has(r, "tiny") && has(r, "short") && has(r, "No_Class");
        },
        Ms(60000), "every class listed", t.masters[wqe2e::kFirst]))
        << r.describe();
    EXPECT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(has(r, "Name                 MaxJobCPU     MaxProcCPU  Free   Max  Description")) << r.out;
    // short: 2 of node2 (its MAX_STARTERS) and 4 of node3.
    EXPECT_TRUE(has(r, "short                 01:00:00      undefined     6     6  quick jobs")) << r.out;
    EXPECT_TRUE(has(r, "No_Class             undefined      undefined     2     2")) << r.out;
    EXPECT_TRUE(has(r, "tiny                 undefined      undefined     0     1")) << r.out;
    EXPECT_TRUE(has(r, "\"Maximum Slots\" value of the class \"short\" is constrained by the MAX_STARTERS limit(s)."))
        << r.out;
    EXPECT_TRUE(has(r, "\"Free Slots\" value of the class \"tiny\" is constrained by the MAXJOBS limit.")) << r.out;

    // A class list limits the listing and its notes.
    RunResult one = t.command(1, {"wqclass", "-c", "tiny"});
    EXPECT_TRUE(one.status.ok()) << one.describe();
    EXPECT_TRUE(has(one, "tiny ")) << one.out;
    EXPECT_FALSE(has(one, "short")) << one.out;
    EXPECT_FALSE(has(one, "MAX_STARTERS")) << one.out;
    // The long listing: every attribute of each class, without the header.
    RunResult longer = t.command(1, {"wqclass", "-l", "short", "tiny"});
    EXPECT_TRUE(longer.status.ok()) << longer.describe();
    for (const char* line :
         {"=============== Class short ===============\n                Name: short\n",
          "       Class_comment: quick jobs\n",
          "       Job_cpu_limit: 01:00:00 (3600 seconds), 01:00:00 (3600 seconds)\n",
          "           Cpu_limit: unlimited, unlimited\n", "          Free_slots: 6\n", "       Maximum_slots: 6\n",
          "=============== Class tiny ===============\n", "             Maxjobs: 0\n", "          Free_slots: 0\n"})
        EXPECT_TRUE(has(longer, line)) << line << longer.out;
    EXPECT_FALSE(has(longer, "MaxJobCPU")) << longer.out;
    EXPECT_FALSE(has(longer, "No_Class")) << longer.out;
    // Other clusters are not reached from this one.
    RunResult other = t.command(1, {"wqclass", "-X", "east"});
    EXPECT_FALSE(other.status.ok()) << other.describe();
    EXPECT_TRUE(has(other, "multicluster")) << other.describe();
    // A second class list is a usage error.
    RunResult bad = t.command(1, {"wqclass", "tiny", "-DEBUG", "short"});
    EXPECT_TRUE(has(bad, "Usage: wqclass")) << bad.describe();
}

}  // namespace
