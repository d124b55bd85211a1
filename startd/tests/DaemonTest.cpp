// The start daemon in process: its command table is exactly the codes the
// shared table gives it, each with its sender role; the state names of the
// run policy and the starter table's flags; the step identifiers that may
// name files; the timer periods the settings give; the central manager's
// scheduler types against ours; the environment the starters inherit; the
// log tail of the error mail.
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StartdTestTools.h"
#include "config/SettingSource.h"
#include "core/Startd.h"
#include "machine/PollPolicy.h"
#include "machine/StartdMachine.h"
#include "net/TransactionCodes.h"
#include "orders/StartdReports.h"
#include "starters/ExecuteDir.h"
#include "starters/StartdStep.h"
#include "starters/StarterTable.h"
#include "trans/CommandDriver.h"

namespace {

TEST(StartdTable, HoldsExactlyTheStartDaemonsCodesWithTheirRoles) {
    Startd d;
    // The argument vector is laid out as main would receive it, with a writable name and a closing
    // null pointer. The table is fetched only after initialize has run.
    char arg0[] = "Waveq_startd";
    char* argv[] = {arg0, nullptr};
    d.initialize(1, argv);
    CommandTable* t = d.commandTable();
    ASSERT_NE(t, nullptr);
    // The two checks work as a pair: the count pins the size of the table, and an empty list of
    // differences says its codes match the shared table. A command added to or removed from the
    // daemon needs the number here changed as well.
    EXPECT_EQ(t->registered(), 41);
    EXPECT_TRUE(t->differences().empty());
    struct Role {
        int code;
        wq::SenderRole role;
    };
    // A sample of the registered codes, 13 of the 41, that has at least one code for each role
    // named here. A code outside this list can change its role without this test failing.
    const Role roles[] = {
        {wq::TC_JobStart, wq::SenderRole::StepDaemon},
        {wq::TC_DrainSchedd, wq::SenderRole::LocalMaster},
        {wq::TC_CMnotify, wq::SenderRole::LocalMaster},
        {wq::TC_SendContextCmd, wq::SenderRole::CentralManager},
        {wq::TC_JobStatus, wq::SenderRole::Starter},
        {wq::TC_AvailableStarterCmd, wq::SenderRole::Starter},
        {wq::TC_QueryJobs, wq::SenderRole::User},
        {wq::TC_StepLimitCmd, wq::SenderRole::CentralManager},
        {wq::TC_PurgeJobCmd, wq::SenderRole::Daemon},
        {wq::TC_PassOpenSocketStartd, wq::SenderRole::User},
        {wq::TC_SpawnParallelTaskManager, wq::SenderRole::User},
        {wq::TC_DaemonInfo, wq::SenderRole::User},
        {wq::TC_ProtocolReset, wq::SenderRole::LocalMaster},
    };
    for (const Role& r : roles) {
        SCOPED_TRACE(r.code);
        const CommandTableEntry* e = t->lookup(r.code);
        // Ends the whole test when a code is missing, since the next line reads through the
        // pointer.
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->role, r.role);
    }
    // The name registered for a code need not follow the constant: TC_DrainSchedd is listed as
    // DrainStartd here, and TC_ModifyJob as ExtendWallClockLimits. A code this daemon does not
    // handle, such as TC_StartdInfo, gives a null entry.
    EXPECT_STREQ(t->lookup(wq::TC_DrainSchedd)->name.c_str(), "DrainStartd");
    EXPECT_STREQ(t->lookup(wq::TC_ModifyJob)->name.c_str(), "ExtendWallClockLimits");
    EXPECT_EQ(t->lookup(wq::TC_StartdInfo), nullptr);
}

TEST(StartdState, NamesFromTheRunPolicyAndTheTableFlags) {
    struct Case {
        int max;
        int in_use;
        int flags;
        const char* name;
    };
    // Without flags the counts decide: a maximum of 0 is None, nothing in use (or a negative
    // count) is Idle, 3 of 4 is Running and 4 of 4 is Busy. A flag replaces that name whatever the
    // counts are, and among several flags Suspend wins over Flush and Flush over Drain, as the
    // last two rows show.
    const Case cases[] = {
        {0, 0, 0, "None"},
        {0, 0, StarterTable::DRAIN, "Drain"},
        {4, 0, 0, "Idle"},
        {4, -1, 0, "Idle"},
        {4, 3, 0, "Running"},
        {4, 4, 0, "Busy"},
        {4, 4, StarterTable::FLUSH, "Flush"},
        {4, 1, StarterTable::FLUSH | StarterTable::DRAIN, "Flush"},
        {4, 1, StarterTable::SUSPEND | StarterTable::FLUSH | StarterTable::DRAIN, "Suspend"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two steps make the name: stateName gives the one from the counts, and globalStateInfo
        // keeps it or puts the flag's name in its place.
        EXPECT_STREQ(StarterTable::globalStateInfo(StartdMachine::stateName(c.max, c.in_use), c.flags).c_str(), c.name);
    }
    StarterTable t;
    EXPECT_TRUE(t.startsAllowed());
    // The drain flag alone is enough to refuse starts, and clearing it allows them again with
    // nothing else to reset.
    t.setFlag(StarterTable::DRAIN);
    EXPECT_FALSE(t.startsAllowed());
    t.clearFlag(StarterTable::DRAIN);
    EXPECT_TRUE(t.startsAllowed());
}

TEST(StartdExecute, OnlyWellFormedStepIdentifiersNameFiles) {
    struct Case {
        const char* id;
        bool ok;
    };
    // An identifier is a host name, which may itself contain dots, followed by two all-digit
    // parts. So node1.example.com.12.3 passes, while node1.12 has one number too few. Empty parts,
    // a slash, a space and a trailing newline are each refused, because the identifier becomes
    // part of a file name.
    const Case cases[] = {
        {"node1.12.0", true},   {"node1.example.com.12.3", true}, {"n-1_a.1.2", true},    {"", false},
        {"node1.12", false},    {"node1..12.0", false},           {".node1.12.0", false}, {"node1.12.0.", false},
        {"../etc.1.0", false},  {"node1/x.1.0", false},           {"node1.1a.0", false},  {"node 1.1.0", false},
        {"node1.1.0\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(startd::valid_step_id(c.id), c.ok);
    }
    EXPECT_STREQ(startd::step_path("/x", "job_status.", "node1.1.0", "test").c_str(), "/x/job_status.node1.1.0");
    // A malformed identifier gives an empty path, not one outside the directory, so a caller has
    // to test for empty before it uses the result.
    EXPECT_TRUE(startd::step_path("/x", "job_status.", "../../etc.1.0", "test").empty());
}

// The central manager's answer to the adapter list against this machine's
// configuration: the scheduler type must agree, and under the backfill
// scheduler the preemption-support type too.
TEST(StartdAdapters, TheCentralManagersTypesMustAgreeWithOurs) {
    struct Case {
        int cm_scheduler, cm_preempt, local_scheduler, local_preempt;
        bool agree;
    };
    // The scheduler types are compared first: 1 against 3 disagrees whatever the preemption types
    // are. With 3 on both sides the preemption types 1 and 0 still agree, but with 1, the backfill
    // scheduler, on both sides the same pair does not.
    const Case cases[] = {
        {3, 0, 3, 0, true},  {3, 1, 3, 0, true},    // preemption only counts under backfill
        {1, 1, 1, 1, true},  {1, 1, 1, 0, false},   //
        {1, 0, 3, 0, false}, {-1, 0, 3, 0, false},  // no type in the answer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.cm_scheduler << " " << c.cm_preempt << " " << c.local_scheduler);
        EXPECT_EQ(SendAllAdaptersOutboundTransaction::types_agree(c.cm_scheduler, c.cm_preempt, c.local_scheduler,
                                                                  c.local_preempt),
                  c.agree);
    }
    EXPECT_STREQ(SendAllAdaptersOutboundTransaction::scheduler_type_name(1), "BACKFILL");
    // A number without a name still gives printable text, so the result can go straight into a
    // message.
    EXPECT_STREQ(SendAllAdaptersOutboundTransaction::scheduler_type_name(7), "UNKNOWN");
}

TEST(StartdEnvironment, PathEntriesAreExtendedOrOneIsAdded) {
    // Copies the entries into standard strings, so that the whole list, its order included, is
    // compared in one expectation.
    auto texts = [](const std::vector<String>& v) {
        std::vector<std::string> out;
        for (const String& s : v) out.emplace_back(s.c_str());
        return out;
    };
    // The match is on how the name begins, so PATHX is extended along with PATH, and HOME is left
    // as it is. Entries keep their places in the list.
    EXPECT_EQ(texts(startd::extended_environment({"HOME=/root", "PATH=/usr/bin", "PATHX=1"})),
              (std::vector<std::string>{"HOME=/root", "PATH=/usr/bin:/etc:/usr/etc", "PATHX=1:/etc:/usr/etc"}));
    // With no such entry a complete default is added at the end. It already contains the two extra
    // directories, so it is not extended a second time.
    EXPECT_EQ(texts(startd::extended_environment({"HOME=/root"})),
              (std::vector<std::string>{"HOME=/root", "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc"}));
}

TEST(StartdMail, TheLogTailIsReadByTheDaemon) {
    // mkstemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/wqtail.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string text;
    for (int i = 1; i <= 30; ++i) text += "line " + std::to_string(i) + "\n";
    text += "torn";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    std::vector<String> tail = startd::log_tail(path, 20);
    ASSERT_EQ(tail.size(), 20u);
    EXPECT_STREQ(tail.front().c_str(), "line 12");
    EXPECT_STREQ(tail.back().c_str(), "torn");
    EXPECT_EQ(startd::log_tail(path, 0).size(), 0u);
    unlink(path);
    // A log that cannot be found gives an empty tail, the same result as a request for 0 lines.
    EXPECT_TRUE(startd::log_tail(path, 20).empty());
}

using startdtest::Settings;

TEST(StartdTimers, PeriodsFromTheSettings) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> settings;
        int previous_ppu;
        bool accounting;
        Startd::Periods expected;
    };
    // In these rows the limit period is the shortest of the poll period times the polls per update
    // and the policy settings given. The defaults give 5 s x 24 = 120 s; a poll of 10 s with 6
    // polls gives 60 s, below the 300 s of accounting. In the last row the 30 s of
    // JOB_ACCT_Q_POLICY still shortens the limit check, although with accounting off the
    // accounting period itself is 0.
    const Case cases[] = {
        {"defaults", {}, 24, false, {5000, 24, 0, 120000, 3600000}},
        {"a poll of 0 is 5 s", {{"POLLING_FREQUENCY", "0"}}, 24, false, {5000, 24, 0, 120000, 3600000}},
        {"a report every minute",
         {{"POLLING_FREQUENCY", "10"}, {"POLLS_PER_UPDATE", "6"}, {"JOB_ACCT_Q_POLICY", "300"}},
         24,
         true,
         {10000, 6, 300000, 60000, 3600000}},
        {"POLLS_PER_UPDATE 0 keeps the value in force",
         {{"POLLS_PER_UPDATE", "0"}},
         7,
         false,
         {5000, 7, 0, 35000, 3600000}},
        {"the limit check at each accounting period, accounting off",
         {{"JOB_ACCT_Q_POLICY", "30"}, {"JOB_LIMIT_POLICY", "120"}},
         24,
         false,
         {5000, 24, 0, 30000, 3600000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Settings s(c.settings);
        // The earlier polls per update is passed in because a setting of 0 falls back to it: with
        // 7 in force the limit period becomes 7 x 5 s = 35 s.
        Startd::Periods p = Startd::compute_periods(&s, c.previous_ppu, c.accounting);
        EXPECT_EQ(p.poll_ms, c.expected.poll_ms);
        EXPECT_EQ(p.polls_per_update, c.expected.polls_per_update);
        EXPECT_EQ(p.acct_ms, c.expected.acct_ms);
        EXPECT_EQ(p.limit_ms, c.expected.limit_ms);
        EXPECT_EQ(p.terminated_ms, c.expected.terminated_ms);
    }
}

// A report asked for within the gap after the last one waits for the gap
// to end (its requests meanwhile join it); one after the gap goes at once.
TEST(StartdTimers, AReportWaitsForTheGapAfterTheLastOne) {
    // The times are in nanoseconds and the wait is in milliseconds. The 64-bit type also makes the
    // products with the gap below 64-bit, where a plain int could overflow.
    constexpr int64_t ms = 1'000'000;
    const int64_t last = 5'000 * ms;
    const int gap = Startd::kReportGapMs;
    struct Case {
        const char* what;
        int64_t now;
        int64_t last;
        int wait_ms;
    };
    // What is left of the gap is rounded up: half a millisecond before the end the wait is 1, not
    // 0, so a timer set with it cannot fire inside the gap. At exactly the end of the gap the wait
    // is 0.
    const Case cases[] = {
        {"the first report", 0, Startd::kNeverReported, 0},
        {"at the report itself", last, last, gap},
        {"1 ms later", last + ms, last, gap - 1},
        {"half a millisecond before the end: rounded up", last + gap * ms - ms / 2, last, 1},
        {"the gap over", last + gap * ms, last, 0},
        {"long after", last + 60'000 * ms, last, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Startd::reportWaitMs(c.now, c.last), c.wait_ms);
    }
}

// The terminated directory's clean-up: a status file is sent again once
// it has waited longer than its time (at start-up at once, even one dated
// after the clock), a usage file stays with
// its status file, "core" stays, anything else goes.
TEST(StartdTerminated, EachEntryIsKeptSentAgainOrErased) {
    using E = StarterTable::TerminatedEntry;
    // A fixed clock, so that each row can state an age in seconds and the result does not depend
    // on when the test runs.
    constexpr long kNow = 1700010000;
    struct Case {
        const char* name;
        bool directory;
        long age;
        int min_age;
        bool status_exists;
        E expected;
    };
    // The age must exceed the minimum: 3601 s against 3600 is sent again, 3600 is kept. A minimum
    // of 0 drops the age test altogether, so ages of 0 and -5 are sent again too. The dot after
    // job_status is part of the match, which is why job_status alone and job_statusX are erased,
    // and a directory with a well-formed name is erased as well. A usage file depends only on
    // whether its status file exists, not on its age.
    const Case cases[] = {
        {"job_status.node2.1.0", false, 3601, 3600, false, E::Resend},
        {"job_status.node2.1.0", false, 3600, 3600, false, E::Keep},
        {"job_status.node2.1.0", false, 0, 0, false, E::Resend},
        {"job_status.node2.1.0", false, -5, 0, false, E::Resend},
        {"job_usage.node2.1.0", false, 9999, 3600, true, E::Keep},
        {"job_usage.node2.1.0", false, 0, 0, false, E::Erase},
        {"core", false, 9999, 3600, false, E::Keep},
        {".", true, 9999, 3600, false, E::Keep},
        {"..", true, 9999, 3600, false, E::Keep},
        {"leftover.tmp", false, 0, 3600, false, E::Erase},
        {"job_status", false, 9999, 3600, false, E::Erase},
        {"job_statusX.node2.1.0", false, 9999, 0, false, E::Erase},
        {"job_status.node2.1.0", true, 9999, 0, false, E::Erase},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StarterTable::terminatedEntry(c.name, c.directory, kNow - c.age, kNow, c.min_age, c.status_exists),
                  c.expected);
    }
}

// The starter pids of ended steps kept for the removal of their files: a
// pid is given once, a step kept again has its latest pid, one never kept
// (or taken already) is -1, a step without a starter counts 0, and the
// oldest are forgotten beyond the bound, even where ids were taken and
// kept again in between.
TEST(StartdEndedStarters, EachPidIsGivenOnceAndTheOldestGoFirst) {
    StarterTable t;
    t.keepEndedStarter("node2.1.0", 4100);
    // The step had no starter. It is reported later as 0, which keeps it apart from the -1 that
    // means nothing is held for the step.
    t.keepEndedStarter("node2.2.0", -1);
    t.keepEndedStarter("node2.3.0", 4300);
    t.keepEndedStarter("node2.3.0", 4301);
    struct Case {
        const char* step;
        int expected;
    };
    // The rows run in order and each one changes the table: the second take of node2.1.0 gives -1
    // because the first removed it. Together they also empty the table before the bound is tested
    // below.
    const Case cases[] = {
        {"node2.1.0", 4100}, {"node2.1.0", -1}, {"node2.2.0", 0}, {"node2.3.0", 4301}, {"node2.9.0", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        EXPECT_EQ(t.takeEndedStarter(c.step), c.expected);
    }
    // The numbers start at 100, so these identifiers cannot meet the ones used above.
    const auto id = [](size_t i) { return String::format("node2.%zu.0", i + 100); };
    const size_t total = StarterTable::kEndedKept + 10;
    for (size_t i = 0; i < total; ++i) {
        // The pid is the index plus 1, so no entry carries 0, the value for a step without a
        // starter.
        t.keepEndedStarter(id(i), static_cast<int>(i + 1));
        // Taken and kept again: one id twice in the order of the kept.
        if (i % 7 == 0) {
            ASSERT_EQ(t.takeEndedStarter(id(i)), static_cast<int>(i + 1));
            t.keepEndedStarter(id(i), static_cast<int>(i + 1));
        }
    }
    // Ten more than the bound were kept, so exactly the indexes 0 to 9 are gone and 10, with pid
    // 11, is the oldest left. Index 0 was taken and kept again before any other came, so it is
    // still among the oldest. A leftover duplicate that counted towards the bound would push out
    // live entries too early.
    EXPECT_EQ(t.takeEndedStarter(id(0)), -1);
    EXPECT_EQ(t.takeEndedStarter(id(9)), -1);
    EXPECT_EQ(t.takeEndedStarter(id(10)), 11);
    EXPECT_EQ(t.takeEndedStarter(id(total - 1)), static_cast<int>(total));
}

}  // namespace

namespace {

TEST(StartdPoll, TheStepsLocalStateAndTheFourExpressionsGiveTheAction) {
    using startd::PolicyValues;
    using startd::PollAction;
    struct Case {
        const char* what;
        int state;
        int in_state;
        PolicyValues v;  // kill, vacate, suspend, continue
        PollAction expected;
    };
    // The state limits which expressions matter. Kill acts on a vacating step but not on a running
    // one. For a suspended step vacate goes before continue, and continue goes ahead even while
    // the suspend expression is still true. A step being killed is forced only after more than 240
    // s, so 241 is the first such value, and a pending step is left alone even with all four true.
    const Case cases[] = {
        {"a vacating step is killed", StartdStep::VACATING, 0, {true, false, false, false}, PollAction::Kill},
        {"a running step is not killed", StartdStep::RUNNING, 0, {true, false, false, false}, PollAction::None},
        {"a suspended step is vacated", StartdStep::SUSPENDED, 0, {false, true, false, true}, PollAction::Vacate},
        {"a running step is suspended", StartdStep::RUNNING, 0, {false, false, true, false}, PollAction::Suspend},
        {"a suspended step continues", StartdStep::SUSPENDED, 0, {false, false, true, true}, PollAction::Continue},
        {"a running step continues as it is", StartdStep::RUNNING, 0, {false, false, false, true}, PollAction::None},
        {"a suspended step stays", StartdStep::SUSPENDED, 0, {false, false, false, false}, PollAction::None},
        {"killing for 240 s waits", StartdStep::KILLING, 240, {}, PollAction::None},
        {"killing for 241 s is forced", StartdStep::KILLING, 241, {}, PollAction::Force},
        {"a pending step is left", StartdStep::PENDING, 1000, {true, true, true, true}, PollAction::None},
    };
    for (const Case& c : cases) EXPECT_EQ(startd::poll_action(c.state, c.in_state, c.v), c.expected) << c.what;
}

TEST(StartdPoll, APendingStepIsVerifiedAfterTwoMinutesCountedFromItsState) {
    // The timer starts at the time the step became pending.
    int timer = 0;
    // The timer is passed by reference and 0 means not yet started, so this call sets it to 1000.
    // The limit is strict: 1120 - 1000 = 120 is not enough, 121 is. After the verification at 1121
    // the count runs from there and no longer from the state's time, so the next one is due at
    // 1242.
    EXPECT_FALSE(startd::pending_needs_verify(1120, 1000, timer));
    EXPECT_EQ(timer, 1000);
    EXPECT_TRUE(startd::pending_needs_verify(1121, 1000, timer));
    EXPECT_EQ(timer, 1121);
    // Each verification restarts it.
    EXPECT_FALSE(startd::pending_needs_verify(1241, 1000, timer));
    EXPECT_TRUE(startd::pending_needs_verify(1242, 1000, timer));
}

TEST(StartdPoll, TheExpressionsAreEvaluatedForTheMachineAndAnUnknownNameFails) {
    StartdMachine m;
    auto* step = new StartdStep;
    // The step is counted by reference, and this reference keeps it alive through all the
    // evaluations until the release at the end.
    step->get_ref("test");
    {
        Settings s({{"SUSPEND", "LoadAvg > 1.5"}, {"CONTINUE", "LoadAvg < 0.5"}});
        // One policy serves both evaluations below. Only the machine's load changes in between, so
        // the load must be read at each evaluation and not when the policy is built.
        const startd::PollPolicy policy(&s, nullptr);
        startd::PolicyValues v;
        String failed;
        m.set_load_average(2.0);
        ASSERT_TRUE(policy.evaluate(&m, step, v, failed)) << failed.c_str();
        EXPECT_TRUE(v.suspend);
        EXPECT_FALSE(v.resume);
        // KILL and VACATE are not set here, and an expression that is not set counts as false.
        EXPECT_FALSE(v.kill);
        EXPECT_FALSE(v.vacate);
        m.set_load_average(0.2);
        ASSERT_TRUE(policy.evaluate(&m, step, v, failed));
        EXPECT_FALSE(v.suspend);
        EXPECT_TRUE(v.resume);
    }
    // An unknown name and an expression cut short are handled alike: evaluate returns false and
    // gives the name of the setting at fault, not its text.
    for (const char* text : {"NoSuchName > 1", "LoadAvg >"}) {
        Settings s(std::map<std::string, std::string>{{"VACATE", text}});
        const startd::PollPolicy policy(&s, nullptr);
        startd::PolicyValues v;
        String failed;
        EXPECT_FALSE(policy.evaluate(&m, step, v, failed)) << text;
        EXPECT_STREQ(failed.c_str(), "VACATE") << text;
    }
    step->rel_ref("test");
}

}  // namespace

namespace {

TEST(StartdSpeed, CpuTimesAreScaledByTheMachinesSpeed) {
    // The largest int and -1 pass through unscaled. Other limits are multiplied and capped:
    // 1500000000 x 2 would be 3000000000, beyond an int, so it becomes 2147483647.
    EXPECT_EQ(Startd::limitsUnFactor(2147483647, 2.0), 2147483647);
    EXPECT_EQ(Startd::limitsUnFactor(-1, 2.0), -1);
    EXPECT_EQ(Startd::limitsUnFactor(1500000000, 2.0), 2147483647);
    EXPECT_EQ(Startd::limitsUnFactor(10, 1.5), 15);
    EXPECT_EQ(Startd::limitsUnFactor(10, 1.0), 10);
    // Microseconds past a whole second carry into the seconds.
    struct timeval t {
        3, 600000
    };
    // 3.6 s x 2 = 7.2 s: the microseconds double to 1200000, of which one whole second moves over
    // to the 6 seconds and 200000 remain.
    Startd::cpuscaleTimeval(t, 2.0);
    EXPECT_EQ(t.tv_sec, 7);
    EXPECT_EQ(t.tv_usec, 200000);
    Rusage u;
    u.usage.ru_utime = {2, 0};
    u.usage.ru_stime = {1, 500000};
    // A factor of 1 must leave both the user and the system time as they were.
    Startd::cpuscaleRusage(u, 1.0);
    EXPECT_EQ(u.usage.ru_utime.tv_sec, 2);
    EXPECT_EQ(u.usage.ru_stime.tv_usec, 500000);
}

}  // namespace

// Every code the table handles has its body declared in the catalogue, so
// that both ends and the test peer read and write it the same way.
TEST(StartdCommandTable, EveryHandledCodeHasACataloguedBody) {
    Startd d;
    char arg0[] = "Waveq_startd";
    char* argv[] = {arg0, nullptr};
    d.initialize(1, argv);
    CommandTable* t = d.commandTable();
    ASSERT_NE(t, nullptr);
    // Comparing with an empty list, not just testing for emptiness, makes a failure print the
    // codes that still need a body.
    EXPECT_EQ(wq::handled_codes_without_body(*t), std::vector<int>{});
}
