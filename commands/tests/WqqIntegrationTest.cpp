// wqq against the real central manager and schedule daemon: jobs submitted
// with wqsubmit are listed in the standard, raw, custom and long listings,
// selected by job, step, user and class, asked of the schedule daemon
// with -x, and a central manager that is down gives the receive message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "Cluster.h"
#include "Process.h"
#include "ScheddFixture.h"
#include "TestFiles.h"

namespace {

using namespace wqtest;

// Runs the built wqq, wqsubmit and wqcancel programs in a cluster started for each test and
// compares exit status and printed text. This function describes that cluster: one machine for
// both daemons, and a class "small". The fixture starts MUNGE, then the negotiator, then the
// schedule daemon, and keeps a watch on the negotiator's log. A listing test goes through
// submit(), which returns once the log shows the last step enqueued, so that the wqq run after it
// finds the whole job. The multicluster test adds a cluster stanza to the same description and
// starts its own daemons.
ClusterSpec cmAndSchedd() {
    ClusterSpec spec;
    spec.machine(kScheddMachine, kScheddAddress, "true", {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG"}});
    spec.stanza("small", "class", {{"maxjobs", "2"}});
    return spec;
}

// Blank lines inside the text are kept, but the newline that ends the text adds no empty last
// line: "a\n\nb\n" gives three entries. The line counts checked below depend on this.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// GoogleTest makes a new fixture object for each TEST_F, so each test has its own cluster and may
// stop a daemon or leave jobs queued without touching the next one.
class Wqq : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT here leaves SetUp, and GoogleTest then skips the test body, so the tests
        // may use cm and schedd without checking them for null.
        ASSERT_TRUE(c.ok()) << c.error();
        WQ_START_MUNGE(c);
        // The log watch handed over here is the one submit() reads later. The negotiator must be
        // up before the schedule daemon is started on the next lines.
        cm = c.startAndWait(kScheddMachine, Daemon::Negotiator, &cmLog, nullptr, NEGOTIATOR_PATH);
        ASSERT_NE(cm, nullptr);
        schedd = start_schedd(c, SCHEDD_PATH);
        ASSERT_NE(schedd, nullptr);
    }

    // The words are taken by value, so the program path can be put in front without changing the
    // caller's list. An empty list runs wqq with no arguments.
    RunResult wqq(std::vector<std::string> words) {
        words.insert(words.begin(), WQQ_PATH);
        return c.run(kScheddMachine, words, Ms(60000));
    }

    // Submits a job of `steps` steps of class `cls`; its identifier, once
    // the central manager holds every step.
    std::string submit(int steps, const std::string& cls, const std::string& name) {
        // The job name is written once and the three lines of the loop once per step, each group
        // closed by its own queue statement. With steps = 2 the job has steps .0 and .1.
        std::string text = "# @ job_name = " + name + "\n";
        for (int i = 0; i < steps; ++i) text += "# @ executable = /bin/true\n# @ class = " + cls + "\n# @ queue\n";
        // The file takes its name from the job ("first" gives first.cmd), so jobs submitted in one
        // test need different names.
        const std::string jcf = write_out_file(c, name + ".cmd", text);
        RunResult r = c.run(kScheddMachine, {WQSUBMIT_PATH, jcf}, Ms(60000));
        EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
        const std::string prefix = "wqsubmit: The job \"" + std::string(kScheddMachine) + ".";
        size_t at = r.out.find(prefix);
        // Without the expected message there is no number to read. The empty identifier lets the
        // caller stop with its own ASSERT.
        if (at == std::string::npos) return "";
        // The number begins right after the prefix and atoi stops at the first character that is
        // not a digit, so whatever follows it in the message needs no trimming.
        std::string id =
            std::string(kScheddMachine) + "." + std::to_string(std::atoi(r.out.c_str() + at + prefix.size()));
        // Steps are numbered from 0, so a job of two steps waits for the line of step .1. A
        // timeout is reported but the identifier is still returned.
        EXPECT_TRUE(
            cmLog.waitFor("Step " + id + "." + std::to_string(steps - 1) + " enqueued globalwait IDLE", Ms(20000), cm));
        return id;
    }

    // Must stay declared before cmLog: members are initialized in declaration order, and cmLog's
    // initializer calls c.logPath().
    Cluster c{cmAndSchedd()};
    LogWatch cmLog{c.logPath(kScheddMachine, Daemon::Negotiator)};
    Process* cm = nullptr;
    Process* schedd = nullptr;
};

// Column widths are 24, 10, 11, 2, 3, 12 and 11 with one blank between, so "Running On" carries a
// trailing blank. The offsets used on the rows follow from them: owner at 25, status at 48,
// priority at 51, class at 55.
const std::string kHeader = "Id                       Owner      Submitted   ST PRI Class        Running On ";
const std::string kDashes = "------------------------ ---------- ----------- -- --- ------------ -----------";

TEST_F(Wqq, ListsTheStepsTheCentralManagerHolds) {
    // Must run before the first submit: an empty queue is a normal answer, with status 0 and a
    // message in place of the table heads.
    RunResult empty = wqq({});
    EXPECT_TRUE(empty.status.exitedWith(0)) << empty.describe();
    EXPECT_EQ(empty.out, "wqq: There is currently no job status to report.\n") << empty.describe();

    const std::string a = submit(2, "small", "first");
    const std::string b = submit(1, "No_Class", "second");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    const std::string user = current_user();

    RunResult all = wqq({});
    ASSERT_TRUE(all.status.exitedWith(0)) << all.describe();
    std::vector<std::string> out = lines(all.out);
    // Two head lines, three rows, a blank line and the summary. The ASSERT guards the indexing up
    // to out[6] below.
    ASSERT_EQ(out.size(), 7u) << all.out;
    EXPECT_EQ(out[0], kHeader);
    EXPECT_EQ(out[1], kDashes);
    // Three Idle steps, each row: identifier, owner, date, "I", priority 50, class.
    int rows = 0;
    for (int i = 2; i < 5; ++i) {
        const std::string& row = out[i];
        // Checked before the cuts below, since std::string::substr throws when its start lies past
        // the end of the row.
        ASSERT_GE(row.size(), 62u) << row;
        std::string id = row.substr(0, row.find(' '));
        // The three steps may come in whichever order the listing gives them, so each row is
        // matched by its own identifier.
        EXPECT_TRUE(id == a + ".0" || id == a + ".1" || id == b + ".0") << row;
        // Padding with ten blanks and cutting to ten gives the column's text for short and long
        // names alike: "bob" becomes "bob" and seven blanks.
        EXPECT_EQ(row.substr(25, 10), (user + std::string(10, ' ')).substr(0, 10)) << row;
        EXPECT_EQ(row.substr(48, 2), "I ") << row;
        EXPECT_EQ(row.substr(51, 3), "50 ") << row;
        std::string cls = id.rfind(b, 0) == 0 ? "No_Class" : "small";
        EXPECT_EQ(row.substr(55, 12), (cls + std::string(12, ' ')).substr(0, 12)) << row;
        ++rows;
    }
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(out[5], "");
    EXPECT_EQ(out[6], "3 job step(s) in queue, 3 waiting, 0 pending, 0 running, 0 held, 0 preempted");

    // Raw listing of chosen categories: one line per step, no header.
    RunResult raw = wqq({"-r", "%id", "%st", "%o", "%c", a});
    ASSERT_TRUE(raw.status.exitedWith(0)) << raw.describe();
    // Raw values are joined by "!" in the order the categories were given, with no padding. The
    // job identifier at the end of the command keeps the step of the second job out.
    EXPECT_EQ(raw.out, a + ".0!I!" + user + "!small\n" + a + ".1!I!" + user + "!small\n") << raw.describe();

    // Custom columns for one step.
    RunResult custom = wqq({"-f", "%id", "%c", a + ".1"});
    ASSERT_TRUE(custom.status.exitedWith(0)) << custom.describe();
    std::vector<std::string> cl = lines(custom.out);
    ASSERT_GE(cl.size(), 3u) << custom.out;
    EXPECT_EQ(cl[0], "Step Id                  Class     ");
    EXPECT_EQ(cl[1], "------------------------ ----------");
    // The identifier is padded to 24, then one blank, then the class in a column of 10, two
    // narrower than in the standard listing.
    EXPECT_EQ(cl[2], (a + ".1" + std::string(24, ' ')).substr(0, 24) + " small     ");
    EXPECT_EQ(cl.back(), "1 job step(s) in query, 1 waiting, 0 pending, 0 running, 0 held, 0 preempted");

    // By class and by user.
    RunResult byClass = wqq({"-c", "No_Class"});
    EXPECT_NE(byClass.out.find(b + ".0"), std::string::npos) << byClass.describe();
    EXPECT_EQ(byClass.out.find(a + ".0"), std::string::npos) << byClass.describe();
    RunResult nobody = wqq({"-u", "nosuchuser"});
    // A user without jobs is no error: the answer is the same text as for an empty queue.
    EXPECT_EQ(nobody.out, "wqq: There is currently no job status to report.\n") << nobody.describe();

    // Long listing.
    RunResult longer = wqq({"-l", b});
    ASSERT_TRUE(longer.status.exitedWith(0)) << longer.describe();
    // Single lines are searched for, not the whole text, because the long listing also holds
    // values that differ from run to run.
    for (const std::string& want :
         {"=============== Job Step " + b + ".0 ===============\n", "        Job Step Id: " + b + ".0\n",
          std::string("           Job Name: second\n"), "              Owner: " + user + "\n",
          std::string("             Status: Idle\n"), std::string("              Class: No_Class\n"),
          std::string("          Step Type: Serial\n")})
        EXPECT_NE(longer.out.find(want), std::string::npos) << want << longer.describe();

    // A cancel for a cluster this one cannot reach is not sent: the job
    // stays, as wqq shows.
    RunResult far = c.run(kScheddMachine, {WQCANCEL_PATH, "-X", "faraway", b}, Ms(60000));
    EXPECT_TRUE(far.status.exitedWith(1)) << far.describe();
    EXPECT_NE(far.out.find("wqcancel: 7831-283 Cancel command has not been sent to the central manager.\n"),
              std::string::npos)
        << far.describe();
    // Asking for the identifier alone makes the whole output predictable: one line, which proves
    // that the step is still held after the refused cancel.
    RunResult still = wqq({"-r", "%id", b});
    EXPECT_EQ(still.out, b + ".0\n") << still.describe();
}

TEST_F(Wqq, BadCommandLinesAndADownCentralManager) {
    struct Case {
        std::vector<std::string> words;
        // The line that must appear somewhere in the output, not necessarily at its start. An
        // empty text means that only the exit status is checked.
        std::string first;
    };
    // The order of the words decides which message comes: "-l -f" is refused with 7831-272 at the
    // -f, "-f -l" with 7831-269 at the -l.
    const Case cases[] = {
        {{"-l", "-f", "%o"}, "wqq: 7831-272 The -f option is not compatible with the -l, -s, -x, or -r options."},
        {{"-f", "%o", "-l"}, "wqq: 7831-269 The -l option is not compatible with the -r, or -f options."},
        {{"-u", "bob", "-j", "1"},
         "wqq: 7831-274 A job list can not be specified when a user list has also been specified."},
        {{"-f", "%o", "%o"}, "wqq: 7831-293 A duplicate category associated with -f or -r option has been specified."},
        {{"-f", "%nosuch"}, "wqq: 7831-296 An invalid category associated with -f or -r option has been specified."},
        {{"-j", "not..an..id"}, "wqq: 7831-275 An error was detected while processing the list of job names."},
        {{"-h"}, "wqq: 7831-250 No hostlist was specified. A hostlist is required with the -h option."},
        {{"-t"},
         "Usage: wqq [ -? ] [ -H ] [ -v ] [ -x ] [ -s ] [ -l ] [ -w ] [ -X {cluster_list | all} ] [ -j "
         "joblist | joblist ] [ -u userlist ] [ -h hostlist ] [ -c classlist ] [ -R reservationlist ] [ -f "
         "category_list ] [ -r category_list ]"},
        {{"-s", "1"}, ""},  // the step analysis is not in this release
        {{"-x", "-r", "%o"}, "wqq: 7831-270 The -r option is not compatible with the -l, -s, -x, or -f, options."},
        {{"-r", "%o", "-x"}, "wqq: 7831-267 The -x option is not compatible with the -s, -r, or -f options."},
        {{"-l", "-w"},
         "wqq: 7831-039 The -w option is not compatible with any of the following options: -l, -s, -x, "
         "-f, -c, -u, -r or -R."},
        {{"-w", "-l"}, "wqq: 7831-038 The -l option and the -w option are not compatible."},
        {{"-x", "-X", "here"}, "wqq: 7831-038 The -X option and the -x or -w option are not compatible."},
        {{"node1.1", "-h", "node1"},
         "wqq: 7831-277 The -h option is compatible with a job list only when the -s option is also specified."},
        {{"-u"}, "wqq: 7831-251 No userlist was specified. A userlist is required with the -u option."},
        {{"-c"}, "wqq: 7831-265 No class list was specified. A class list is required with the -c option."},
        {{"node1.1", "-j", "node1.2"}, "wqq: 7831-273 A job list can be specified only once."},
    };
    for (const Case& k : cases) {
        RunResult r = wqq(k.words);
        EXPECT_TRUE(r.status.exitedWith(1)) << r.describe();
        if (!k.first.empty()) {
            // Both streams are joined because the cases do not say which one carries the message.
            // The search compares whole lines, so extra text on the line would fail the case.
            std::vector<std::string> said = lines(r.out + r.err);
            EXPECT_NE(std::find(said.begin(), said.end(), k.first), said.end()) << k.first << r.describe();
        }
    }

    // Workload figures are kept only where consumable resources are
    // enforced, which this cluster does not.
    RunResult w = wqq({"-w"});
    EXPECT_TRUE(w.status.exitedWith(0)) << w.describe();
    EXPECT_EQ(w.out, "wqq: Consumable resources are not being enforced for this cluster.\n") << w.describe();

    // A cluster this one cannot reach: its banner, the library's reason and
    // the pinned message; the command ends with 1.
    RunResult x = wqq({"-X", "faraway"});
    EXPECT_TRUE(x.status.exitedWith(1)) << x.describe();
    std::vector<std::string> xl = lines(x.out + x.err);
    EXPECT_NE(
        std::find(xl.begin(), xl.end(), "=================== Cluster faraway ===================================="),
        xl.end())
        << x.describe();
    EXPECT_NE(std::find(xl.begin(), xl.end(),
                        "wqq: 7831-304 An error occurred while receiving data from the Waveq_negotiator daemon in "
                        "cluster faraway."),
              xl.end())
        << x.describe();

    // Stopped last, because the commands above run while the manager is up. The ASSERT keeps the
    // next check from running against a manager that is still alive.
    ASSERT_TRUE(c.stop(cm).ok());
    RunResult down = wqq({});
    EXPECT_TRUE(down.status.exitedWith(1)) << down.describe();
    // Not even the table heads may be printed when no answer came. The message is matched only up
    // to "host ", as the host's name follows.
    EXPECT_EQ(down.out, "") << down.describe();
    EXPECT_NE(
        (down.err).find("wqq: 7831-301 An error occurred while receiving data from the Waveq_negotiator daemon on "
                        "host "),
        std::string::npos)
        << down.describe();
}

// -X all in a multicluster configuration whose only cluster is this one:
// one pass, with its banner, that lists this cluster's steps.
TEST(WqqMulticluster, AllIsTheLocalCluster) {
    // The stanza has to be added before the Cluster is built from the description. The Wqq fixture
    // cannot be used here, since it builds its cluster without that stanza.
    ClusterSpec spec = cmAndSchedd();
    spec.stanza("here", "cluster", {{"local", "true"}});
    Cluster c(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    LogWatch log(c.logPath(kScheddMachine, Daemon::Negotiator));
    ASSERT_NE(c.startAndWait(kScheddMachine, Daemon::Negotiator, &log, nullptr, NEGOTIATOR_PATH), nullptr);
    ASSERT_NE(start_schedd(c, SCHEDD_PATH), nullptr);
    RunResult r = c.run(kScheddMachine, {WQQ_PATH, "-X", "all"}, Ms(60000));
    EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
    // The whole output is compared, so a second pass over the cluster, with another banner, would
    // fail.
    EXPECT_EQ(r.out,
              "=================== Cluster here ====================================\n\n"
              "wqq: There is currently no job status to report.\n")
        << r.describe();
}

}  // namespace
