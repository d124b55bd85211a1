// wqsummary over a history file the library wrote: 100 jobs of three users
// and two classes, every report by every section, the long form with and
// without detail, selections, date ranges, and the exit statuses of bad
// words and unreadable files.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HistoryWriter.h"
#include "Process.h"

namespace {

using wqtest::Ms;

// 01/01/2024 00:00:00 UTC.
constexpr long long kBase = 1704067200;

// Each test gets a new fixture, with its own directory and a freshly written history of 100 jobs,
// so no test depends on what another one left behind. The expected counts in the tests come from
// the pattern of that history: users alternate by threes, classes and nodes by twos, and each
// tenth job has no run.
class WqsummaryCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/wqsummary.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // Set after the check: when mkdtemp fails, dir_ is still empty as TearDown runs, and rm
        // -rf '' removes nothing.
        dir_ = tmpl;
        history_ = dir_ + "/globalhist";
        ASSERT_TRUE(histtest::write_history(history_, histtest::standard_run(100, kBase)));
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // Runs the program to its end, within 60 seconds, with the given arguments after its path. The
    // caller adds the history file itself, since some cases need it absent or in another place.
    wqtest::RunResult run(std::vector<std::string> args) {
        wqtest::SpawnOptions o;
        o.argv = {WQSUMMARY_PATH};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        // TZ=UTC makes 01/01/2024 begin exactly at kBase; in another zone the day, week and date
        // range checks would shift. WQ_CONFIG names a file the fixture does not create.
        o.env = {"TZ=UTC", "PATH=/usr/bin:/bin", "WQ_CONFIG=" + dir_ + "/none"};
        // Each run its own output files.
        ++runs_;
        o.stdoutPath = dir_ + "/out" + std::to_string(runs_);
        o.stderrPath = dir_ + "/err" + std::to_string(runs_);
        o.label = "wqsummary";
        return wqtest::run_program(o, Ms(60000));
    }

    std::string dir_, history_;
    int runs_ = 0;
};

// A plain substring search, so the spaces inside an expected text count: they tie a number to its
// column and its row name.
bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(WqsummaryCommand, DefaultReportIsResourceByUserGroupClassAccount) {
    wqtest::RunResult r = run({history_});
    ASSERT_TRUE(r.status.ok()) << r.describe();
    for (const char* title : {"User", "Group", "Class", "Account"})
        EXPECT_TRUE(has(r.out, std::string(title) + "   Jobs  Steps        Job Cpu")) << title << r.out;
    // The search for "Group" above would also be met by a UnixGroup heading; its absence here
    // shows that the section Group itself was printed.
    EXPECT_FALSE(has(r.out, "UnixGroup"));
    // No throughput report belongs to the default.
    EXPECT_FALSE(has(r.out, "AverageQueue"));
    // alice has jobs 1, 4, ..., 100 (34); bob and carol 33 each; every job
    // used its number of CPU seconds unless it never ran (each tenth):
    // alice 1717 - 220 s, bob 1650 - 150 s, carol 1683 - 180 s.
    EXPECT_TRUE(has(r.out, "           alice     34     34       00:24:57")) << r.out;
    // Bob's jobs are 2, 5, ..., 98, of which 20, 50 and 80 did not run: 1650 - 150 = 1500 s, which
    // is 25 minutes.
    EXPECT_TRUE(has(r.out, "             bob     33     33       00:25:00")) << r.out;
    EXPECT_TRUE(has(r.out, "           carol     33     33       00:25:03")) << r.out;
    EXPECT_TRUE(has(r.out, "           small     50     50")) << r.out;
    EXPECT_TRUE(has(r.out, "           large     50     50")) << r.out;
    // The three users add up: 1497 + 1500 + 1503 = 4500 s. Jobs that did not run still count as
    // jobs and steps, hence 100.
    EXPECT_TRUE(has(r.out, "           TOTAL    100    100       01:15:00")) << r.out;
}

TEST_F(WqsummaryCommand, EveryReportOfEverySection) {
    // "all" for -r includes the numeric report bit, so the times below are plain seconds and not
    // hh:mm:ss.
    wqtest::RunResult r = run({"-r", "all", "-d", "all", history_});
    ASSERT_TRUE(r.status.ok()) << r.describe();
    for (const char* title :
         {"User", "Group", "Class", "Account", "UnixGroup", "Day", "Week", "Month", "JobID", "JobName", "Allocated"}) {
        EXPECT_TRUE(has(r.out, std::string(title) + "   Jobs  Steps        Job Cpu")) << title;
        EXPECT_TRUE(has(r.out, std::string(title) + "   Jobs  Steps    Ran   AverageQueue")) << title;
        EXPECT_TRUE(has(r.out, std::string(title) + "   Jobs  Steps    Ran   MaximumQueue")) << title;
        EXPECT_TRUE(has(r.out, std::string(title) + "   Jobs  Steps    Ran   MinimumQueue")) << title;
    }
    // Numeric: seconds. Jobs ran queue 10 s and run 100 s each.
    EXPECT_TRUE(has(r.out, "           TOTAL    100    100           4500             90")) << r.out;
    // The averages are over the 90 steps that ran, not over all 100: the CPU column is 4500 / 90 =
    // 50.
    EXPECT_TRUE(has(r.out, "           TOTAL    100    100     90             10            100             50"))
        << r.out;
    // node1 has the odd jobs, and the ones that did not run are multiples of ten, so none of its
    // 50 is lost.
    EXPECT_TRUE(has(r.out, "      node1.test     50     50")) << r.out;
    // The last job is queued 6000 s after midnight, so the whole run falls on one day.
    EXPECT_TRUE(has(r.out, "      01/01/2024    100    100")) << r.out;
    EXPECT_TRUE(has(r.out, "      12/31/2023    100    100")) << r.out;  // the week's Sunday
    EXPECT_TRUE(has(r.out, "         01/2024    100    100")) << r.out;
    EXPECT_TRUE(has(r.out, "   sched.test.42      1      1")) << r.out;
    EXPECT_TRUE(has(r.out, "           job42      1      1")) << r.out;
    EXPECT_TRUE(has(r.out, "           staff    100    100")) << r.out;
}

TEST_F(WqsummaryCommand, SelectionsNarrowTheRecords) {
    struct Case {
        std::vector<std::string> args;
        std::string total;
    };
    // Bounds are inclusive: job 10 is queued exactly at kBase + 600 and counts. With -e from kBase
    // + 3000, 60 n + 110 >= 3000 gives jobs 49 to 100, which are 52; the six multiples of ten
    // among them have no end, leaving 46. From kBase + 5700 it is jobs 94 to 99. node2 has 50 even
    // jobs less the ten that did not run. Alice's 34 jobs alternate between the classes, 17 each.
    const Case cases[] = {
        {{"-u", "bob"}, "TOTAL     33     33"},
        {{"-c", "large"}, "TOTAL     50     50"},
        {{"-g", "g1"}, "TOTAL     50     50"},
        {{"-G", "staff"}, "TOTAL    100    100"},
        {{"-a", "node2"}, "TOTAL     40     40"},
        {{"-j", "sched.test.17"}, "TOTAL      1      1"},
        {{"-u", "alice", "-c", "small"}, "TOTAL     17     17"},
        // Queued 60 s apart from kBase + 60: the first ten minutes. Ended
        // 110 s after the queueing, node1 the odd jobs, node2 the even ones.
        {{"-s", std::to_string(kBase), "to", std::to_string(kBase + 600)}, "TOTAL     10     10"},
        {{"-s", "01/01/2024", "to", "01/01/2024"}, "TOTAL    100    100"},
        {{"-s", "all", "to", "01/01/2024"}, "TOTAL    100    100"},
        {{"-e", std::to_string(kBase + 60 * 50), "to", "all"}, "TOTAL     46     46"},
        {{"-e", std::to_string(kBase + 60 * 95)}, "TOTAL      6      6"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // The file goes last, so in the final case it directly follows a -e date that has no "to";
        // it must be read as a file and the range left open.
        args.push_back(history_);
        wqtest::RunResult r = run(args);
        ASSERT_TRUE(r.status.ok()) << r.describe();
        // The message uses the first two arguments, so a case needs at least two.
        EXPECT_TRUE(has(r.out, c.total)) << c.args[0] << " " << c.args[1] << "\n" << r.out;
    }
    wqtest::RunResult none = run({"-u", "nobody", history_});
    ASSERT_TRUE(none.status.ok()) << none.describe();
    // A selection that matches nothing is no error: the status is 0 and even the TOTAL row is left
    // out.
    EXPECT_FALSE(has(none.out, "TOTAL"));
}

TEST_F(WqsummaryCommand, LongFormWithAndWithoutDetail) {
    // Job 5 is bob's, as 5 leaves 2 when divided by 3, and as an odd job it is small and on node1.
    // It used 5 CPU seconds.
    wqtest::RunResult r = run({"-l", "-j", "sched.test.5", history_});
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(has(r.out, "Job sched.test.5 ")) << r.out;
    EXPECT_TRUE(has(r.out, "Owner: bob")) << r.out;
    EXPECT_TRUE(has(r.out, "Class: small")) << r.out;
    EXPECT_TRUE(has(r.out, "Allocated Hosts: node1.test")) << r.out;
    EXPECT_TRUE(has(r.out, "Step Total Time: 00:00:05")) << r.out;
    // Without -x the usage details stay out, and the long form has no summary table.
    EXPECT_FALSE(has(r.out, "Step Maxrss"));
    EXPECT_FALSE(has(r.out, "TOTAL"));
    wqtest::RunResult x = run({"-l", "-x", "-u", "carol", history_});
    ASSERT_TRUE(x.status.ok()) << x.describe();
    size_t entries = 0;
    // Counts the entries by a line that each detailed step has once. The 33 include carol's jobs
    // 30, 60 and 90, which did not run.
    for (size_t at = x.out.find("Step Maxrss"); at != std::string::npos; at = x.out.find("Step Maxrss", at + 1))
        ++entries;
    EXPECT_EQ(entries, 33u);
}

TEST_F(WqsummaryCommand, SeveralFilesAddUp) {
    const std::string second = dir_ + "/second";
    // Another host name keeps these ten job ids apart from the first file's, so the jobs add up to
    // 110 as the steps do.
    ASSERT_TRUE(histtest::write_history(second, histtest::standard_run(10, kBase, "other.test")));
    wqtest::RunResult r = run({"-d", "jobid", history_, second});
    ASSERT_TRUE(r.status.ok()) << r.describe();
    EXPECT_TRUE(has(r.out, "TOTAL    110    110")) << r.out;
    EXPECT_TRUE(has(r.out, "other.test.3")) << r.out;
}

// In the arguments "H" stands for the history file, whose path is known only once the fixture is
// set up.
TEST_F(WqsummaryCommand, ErrorsAndTheirStatuses) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text;
    };
    const Case cases[] = {
        {{"-r", "bogus", "H"}, 1, "7831-311 bogus is not a valid option for the -r flag."},
        {{"-d", "weekly", "H"}, 1, "7831-318 weekly is not a valid option for the -d flag."},
        {{"-s", "13/45/2024", "H"}, 1, "7831-125 Unable to convert \"date = 13/45/2024\""},
        {{"-s", "01/02/2024", "to"}, 1, "7831-312 Missing date for -s or -e flag"},
        {{"-s", "01/02/2024", "to", "01/01/2024", "H"}, 1, "7831-313 The date range specified is not valid."},
        {{"-q", "H"}, 1, "Usage: wqsummary"},
        {{"-u"}, 1, "Usage: wqsummary"},
        {{"H", "-?"}, 0, "Date can be specified as MM/DD/YYYY or as MM/DD/YY."},
        {{"-H"}, 0, "Options:"},
        {{"-v"}, 0, "wqsummary"},
        {{"/nonexistent/history"}, 1, "Unable to read the history file /nonexistent/history"},
        {{"H", "/nonexistent/history"}, 1, "Unable to read the history file"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(a == "H" ? history_ : a);
        wqtest::RunResult r = run(args);
        EXPECT_TRUE(r.status.exitedWith(c.status)) << c.args[0] << " " << r.describe();
        // Both streams are searched together, so the cases do not fix which one a message goes to.
        EXPECT_TRUE(has(r.out + r.err, c.text)) << c.args[0] << " " << r.describe();
        if (c.status != 0) {
            // A failed run prints no table. This matters most for the last case, where the first
            // file is readable and only the second is not.
            EXPECT_FALSE(has(r.out, "TOTAL")) << r.describe();
        }
    }
}

}  // namespace
