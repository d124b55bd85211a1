// wqsubmit and the command frame run as programs against a harness cluster:
// usage, extended usage and version, option errors, the frame's ASCII and
// configuration checks, a refused job command file, the submission that
// cannot reach a schedule daemon, and standard input through a temporary
// file that does not outlive the command.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "Cluster.h"
#include "TestFiles.h"

namespace {

// The complete short usage, newline included. Plain usage runs must equal it, while the -H run
// only has to begin with it because the options follow.
const std::string kUsage = "wqsubmit: Usage: wqsubmit [-H] [-?] [-v] [-q] [-X {cluster_list | any}] [<cmdfile> | -]\n";
// Looked for with find, not by equality, because the reason for the failure stands on the same
// standard error.
const std::string kNotSubmitted = "wqsubmit: 7831-051 This job has not been submitted to Waveqor.\n";

wqtest::ClusterSpec spec() {
    wqtest::ClusterSpec s;
    s.machine("node1", "127.0.0.2", "true");
    return s;
}

// gtest constructs the fixture anew for each test, so no test shares its Cluster object with
// another.
class WqsubmitRun : public ::testing::Test {
protected:
    // The cluster is built by the member initializer, where ASSERT cannot be used. A fatal failure
    // here makes gtest skip the test body, so no test runs against a cluster that did not come up.
    void SetUp() override { ASSERT_TRUE(c.ok()) << c.error(); }
    // The words are taken by value so that the program's path can be put in front of them. The
    // caller passes only the arguments, the text for standard input and NAME=value settings for
    // the environment.
    wqtest::RunResult submit(std::vector<std::string> words, const std::string& in = "",
                             std::vector<std::string> env = {}) {
        words.insert(words.begin(), WQSUBMIT_PATH);
        return c.run("node1", words, wqtest::Ms(30000), in, env);
    }
    std::string writeFile(const std::string& name, const std::string& text) {
        return wqtest::write_out_file(c, name, text);
    }
    // Braces are needed, since a default member initializer cannot use parentheses.
    wqtest::Cluster c{spec()};
};

// The test looks at banner first and returns, so extended has no effect in a case that sets both.
// The status is checked either way.
struct UsageCase {
    const char* name;
    std::vector<std::string> words;
    int status;
    bool banner;    // the version banner on standard output, nothing else
    bool extended;  // the extended usage on standard error
};

class WqsubmitUsage : public WqsubmitRun, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(WqsubmitUsage, PrintsWhatTheWordsAskFor) {
    const UsageCase& u = GetParam();
    wqtest::RunResult r = submit(u.words);
    ASSERT_TRUE(r.status.exitedWith(u.status)) << r.describe();
    // Version text belongs on standard output with standard error empty. Usage is the reverse,
    // even when it was asked for and the status is 0.
    if (u.banner) {
        EXPECT_EQ(r.err, "") << r.describe();
        // rfind with position 0 can match only at the start, so this is a prefix test. The name
        // fills a column of 17: 8 letters and 9 blanks here, 12 letters and 5 blanks for
        // wqframecheck further down.
        EXPECT_EQ(r.out.rfind("wqsubmit         1.0.0  ", 0), 0u) << r.describe();
        // What stands between the version number and this tail is not compared.
        EXPECT_NE(r.out.find("  SLES  9.0  110\n"), std::string::npos) << r.describe();
        return;
    }
    EXPECT_EQ(r.out, "") << r.describe();
    EXPECT_EQ(r.err.rfind(kUsage, 0), 0u) << r.describe();
    if (u.extended) {
        EXPECT_NE(r.err.find("Options:\n"), std::string::npos) << r.describe();
        EXPECT_NE(r.err.find("CLUSTER_METRIC"), std::string::npos) << r.describe();
        EXPECT_NE(r.err.find("(Ctrl-D)"), std::string::npos) << r.describe();
    } else {
        // Equality also rules out any extra complaint, for instance one about the unknown option
        // -Z.
        EXPECT_EQ(r.err, kUsage) << r.describe();
    }
}

// On their own these ten words give usage and status 1. With -v appended they give the banner and
// status 0.
const std::vector<std::string> kTenWords = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};

// The version request wins even late and with letters after it: -q job.cmd -vx prints the banner
// with status 0. After -p the same -v yields usage and status 1. Usage that was asked for ends
// with 0, usage caused by wrong words with 1. gtest needs the case names to be unique and free of
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Words, WqsubmitUsage,
    ::testing::Values(UsageCase{"NoWords", {}, 1, false, false}, UsageCase{"Question", {"-?"}, 0, false, false},
                      UsageCase{"Extended", {"-H"}, 0, false, true}, UsageCase{"Version", {"-v"}, 0, true, false},
                      UsageCase{"VersionLate", {"-q", "job.cmd", "-vx"}, 0, true, false},
                      UsageCase{"VersionAfterP", {"-p", "-v"}, 1, false, false},
                      UsageCase{"UnknownOption", {"-Z", "job.cmd"}, 1, false, false},
                      UsageCase{"TenWords", kTenWords, 1, false, false}, UsageCase{"XAlone", {"-X"}, 1, false, false},
                      UsageCase{"XOneWord", {"-X", "c1"}, 1, false, false},
                      UsageCase{"XBadOption", {"-X", "c1", "-Z", "job.cmd"}, 1, false, false},
                      UsageCase{"NoFile", {"-q"}, 1, false, false}),
    [](const ::testing::TestParamInfo<UsageCase>& i) { return std::string(i.param.name); });

// Shows that the version request is honoured before the number of words is judged. A plain TEST
// has no fixture, so it builds and checks its own cluster.
TEST(WqsubmitVersion, TenWordsWithVersionPrintTheBanner) {
    wqtest::Cluster c(spec());
    ASSERT_TRUE(c.ok()) << c.error();
    std::vector<std::string> argv = {WQSUBMIT_PATH};
    argv.insert(argv.end(), kTenWords.begin(), kTenWords.end());
    argv.push_back("-v");
    wqtest::RunResult r = c.run("node1", argv);
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_EQ(r.out.rfind("wqsubmit ", 0), 0u) << r.describe();
}

TEST_F(WqsubmitRun, BadJobCommandFileShowsTheParserAndIsNotSubmitted) {
    // The owner line is the second of three, which is where the 2 in the expected path:2: prefix
    // comes from.
    std::string path = writeFile("bad.cmd", "# @ executable = /bin/true\n# @ owner = root\n# @ queue\n");
    wqtest::RunResult r = submit({path});
    // Only a non-zero exit is required here. The tests that expect 255 pin the value.
    EXPECT_TRUE(r.status.exited && r.status.code != 0) << r.describe();
    EXPECT_NE(r.err.find(path + ":2: owner: "), std::string::npos) << r.describe();
    EXPECT_NE(r.err.find(kNotSubmitted), std::string::npos) << r.describe();
    EXPECT_EQ(r.out, "") << r.describe();
}

TEST_F(WqsubmitRun, MissingFileIsNotSubmitted) {
    // Nothing creates this file, so the name alone leads to the failure.
    wqtest::RunResult r = submit({c.outDir() + "/absent.cmd"});
    EXPECT_TRUE(r.status.exited && r.status.code != 0) << r.describe();
    EXPECT_NE(r.err.find(kNotSubmitted), std::string::npos) << r.describe();
}

TEST_F(WqsubmitRun, GoodFileWithoutScheduleDaemonFailsWithANonZeroStatus) {
    std::string path = writeFile("good.cmd", "# @ executable = /bin/true\n# @ queue\n");
    // The second pass shows that -q does not silence the errors. The inner vectors are spelled out
    // because a range-for cannot deduce a type from nested braces. One file serves both passes, as
    // neither submits it.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{path}, std::vector<std::string>{"-q", path}}) {
        wqtest::RunResult r = submit(words);
        EXPECT_TRUE(r.status.exitedWith(255)) << r.describe();
        EXPECT_NE(r.err.find("wqsubmit: 7831-021 Cannot connect to Waveq_schedd on host node1.\n"), std::string::npos)
            << r.describe();
        EXPECT_NE(r.err.find(kNotSubmitted), std::string::npos) << r.describe();
        // Standard output may hold other text here; only the success message is ruled out.
        EXPECT_EQ(r.out.find("has been submitted"), std::string::npos) << r.describe();
    }
}

TEST_F(WqsubmitRun, MissingConfigurationIsReportedAndNotSubmitted) {
    // The job file is valid, so the missing configuration is the only reason left for the failure.
    std::string path = writeFile("good.cmd", "# @ executable = /bin/true\n# @ queue\n");
    wqtest::RunResult r = submit({path}, "", {"WAVEQ_CONFIG=" + c.dir() + "/no_such_config"});
    EXPECT_TRUE(r.status.exitedWith(255)) << r.describe();
    EXPECT_NE(r.err.find("wqsubmit: 7831-023 Could not obtain configuration data.\n"), std::string::npos)
        << r.describe();
    EXPECT_NE(r.err.find(kNotSubmitted), std::string::npos) << r.describe();
}

// wqsubmit makes no ASCII check of its own: such a word is a file name.
TEST_F(WqsubmitRun, NonAsciiWordIsJustAFileName) {
    // The two escapes are the UTF-8 bytes of one accented letter. A hex escape takes every hex
    // digit that follows, and the dot ends the second one. The file does not exist, so the run
    // must fail over the name and not with 7831-297, the frame's message.
    wqtest::RunResult r = submit({c.outDir() + "/caf\xc3\xa9.cmd"});
    EXPECT_TRUE(r.status.exitedWith(255)) << r.describe();
    EXPECT_EQ(r.err.find("7831-297"), std::string::npos) << r.describe();
    EXPECT_NE(r.err.find("caf\xc3\xa9.cmd"), std::string::npos) << r.describe();
    EXPECT_NE(r.err.find(kNotSubmitted), std::string::npos) << r.describe();
}

TEST_F(WqsubmitRun, ConfigurationWithErrorsIsExplainedAndNotSubmitted) {
    // A single line that is no setting is enough to make the configuration faulty. The job file
    // beside it is valid, so it adds no message of its own.
    std::string bad = writeFile("bad_config", "THIS LINE IS NOT A SETTING\n");
    std::string path = writeFile("good.cmd", "# @ executable = /bin/true\n# @ queue\n");
    wqtest::RunResult r = submit({path}, "", {"WAVEQ_CONFIG=" + bad});
    EXPECT_TRUE(r.status.exitedWith(255)) << r.describe();
    EXPECT_NE(r.err.find("bad_config"), std::string::npos) << r.describe();
    EXPECT_NE(r.err.find("wqsubmit: 7831-023 Could not obtain configuration data.\n"), std::string::npos)
        << r.describe();
    EXPECT_NE(r.err.find(kNotSubmitted), std::string::npos) << r.describe();
    EXPECT_EQ(r.out, "") << r.describe();
    // Every line is the command's own: no log line of the library.
    for (size_t at = 0; at < r.err.size(); at = r.err.find('\n', at) + 1)
        EXPECT_EQ(r.err.compare(at, 10, "wqsubmit: "), 0) << r.describe();
}

// The word FILE in words is a placeholder: the real path is not known until the test has its
// cluster. The flag announced says whether standard error names the temporary file.
struct StdinCase {
    std::vector<std::string> words;
    bool announced;
    const char* failure;  // the library's message
};

class WqsubmitStdin : public WqsubmitRun, public ::testing::WithParamInterface<StdinCase> {};

TEST_P(WqsubmitStdin, TemporaryFileIsRemoved) {
    std::string tmp = c.dir() + "/tmp";
    // TMPDIR gets a fresh directory, so that whatever the command leaves behind shows up in the
    // listing at the end.
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    // A file named beside "-" is ignored: standard input is what is read.
    std::vector<std::string> words = GetParam().words;
    // The replacement file holds an owner line, which the parser rejects by name. If the command
    // read it instead of standard input, the word owner would appear in the errors.
    for (std::string& w : words)
        if (w == "FILE") w = writeFile("ignored.cmd", "# @ owner = root\n# @ queue\n");
    wqtest::RunResult r = submit(words, "# @ executable = /bin/true\n# @ queue\n", {"TMPDIR=" + tmp});
    EXPECT_TRUE(r.status.exitedWith(255)) << r.describe();
    EXPECT_EQ(r.err.find("owner"), std::string::npos) << r.describe();
    // Only the directory and the slash after it are compared, because the test does not know the
    // file's name.
    bool announced = r.err.find("wqsubmit: Stdin job command file written to \"" + tmp + "/") != std::string::npos;
    // Compared in both directions: with -q the announcement must be absent, without it present.
    EXPECT_EQ(announced, GetParam().announced) << r.describe();
    EXPECT_NE(r.err.find(GetParam().failure), std::string::npos) << r.describe();
    EXPECT_NE(r.err.find(kNotSubmitted), std::string::npos) << r.describe();
    // The directory must be empty although the submission failed, so removal cannot depend on
    // success.
    EXPECT_EQ(wqtest::dir_entries(tmp), std::vector<std::string>{}) << r.describe();
}

const char* const kNoDaemon = "wqsubmit: 7831-021 Cannot connect to Waveq_schedd on host node1.\n";
const char* const kOtherCluster =
    "wqsubmit: 7831-055 The job cannot be submitted to the cluster list \"c1\": submitting to another cluster is not "
    "available.\n";

// The -X case expects both the announcement and the refusal, so standard input is written out even
// when the cluster list is turned down. Without a name function gtest numbers the cases from 0,
// and reordering them renames the tests.
INSTANTIATE_TEST_SUITE_P(Words, WqsubmitStdin,
                         ::testing::Values(StdinCase{{"-"}, true, kNoDaemon}, StdinCase{{"-q", "-"}, false, kNoDaemon},
                                           StdinCase{{"FILE", "-"}, true, kNoDaemon},
                                           StdinCase{{"-X", "c1", "-"}, true, kOtherCluster}));

// Covers the other way to fail: here the parser rejects the content, whereas the cases above hold
// a valid job and fail later.
TEST_F(WqsubmitRun, BadStdinFileIsRemovedToo) {
    std::string tmp = c.dir() + "/tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    wqtest::RunResult r = submit({"-"}, "# @ owner = root\n# @ queue\n", {"TMPDIR=" + tmp});
    EXPECT_TRUE(r.status.exited && r.status.code != 0) << r.describe();
    EXPECT_NE(r.err.find(": owner: "), std::string::npos) << r.describe();
    EXPECT_EQ(wqtest::dir_entries(tmp), std::vector<std::string>{}) << r.describe();
}

// The test peer plays the schedule daemon and answers as a daemon may: a
// drained daemon, a refused job, a job number that is no number, a daemon
// that hangs up. None of them is reported as a submission.
struct FakeScheddCase {
    const char* name;
    const char* answers;  // after the GetJobid header
    const char* message;  // of the library, on standard error
};

class WqsubmitFakeSchedd : public WqsubmitRun, public ::testing::WithParamInterface<FakeScheddCase> {};

TEST_P(WqsubmitFakeSchedd, FailureIsReportedAndNotSubmitted) {
    WQ_START_MUNGE(c);
    // The script listens on the schedule daemon's own port and waits for header 30, and the lines
    // of the case decide what happens from there.
    const FakeScheddCase& fc = GetParam();
    std::string script =
        "listen 127.0.0.2 " + std::to_string(c.port(wqtest::Port::ScheddStream)) + "\nexpect-header 30\n" + fc.answers;
    wqtest::Process* peer = c.startPeer("node1", script, "schedd");
    ASSERT_NE(peer, nullptr);
    // The command must not start before the peer listens. A connection made too early would fail
    // with the same 7831-021 that three of the cases expect, and they would pass without testing
    // the answers.
    ASSERT_TRUE(wqtest::LogWatch(peer->stdoutPath()).waitFor("listening", wqtest::Ms(20000), peer));
    wqtest::RunResult r = submit({writeFile("good.cmd", "# @ executable = /bin/true\n# @ queue\n")});
    EXPECT_TRUE(r.status.exitedWith(255)) << r.describe();
    EXPECT_NE(r.err.find(fc.message), std::string::npos) << r.describe();
    EXPECT_NE(r.err.find(kNotSubmitted), std::string::npos) << r.describe();
    EXPECT_EQ(r.out, "") << r.describe();
}

// In Refused the peer answers node1 and 7, takes header 34 with the job and replies 0, so the
// message names the job node1.7. The number -1 means drained only together with the string
// Drained; with node1 it ends as a failed connection. A hang-up after job number 8 was handed out
// is reported in the same way.
INSTANTIATE_TEST_SUITE_P(
    Answers, WqsubmitFakeSchedd,
    ::testing::Values(
        FakeScheddCase{"Drained", "reply string \"Drained\"\nreply int -1\nreply end\n",
                       "wqsubmit: 7831-052 The Waveq_schedd on host node1 is drained and accepts no jobs.\n"},
        FakeScheddCase{"Refused",
                       "reply string \"node1\"\nreply int 7\nreply end\nexpect-header 34\nread-element\n"
                       "reply int 0\nreply end\n",
                       "wqsubmit: 7831-053 The Waveq_schedd on host node1 refused the job node1.7.\n"},
        FakeScheddCase{"NoNumber", "reply string \"node1\"\nreply int -1\nreply end\n",
                       "wqsubmit: 7831-021 Cannot connect to Waveq_schedd on host node1.\n"},
        FakeScheddCase{"HangsUp", "close\n", "wqsubmit: 7831-021 Cannot connect to Waveq_schedd on host node1.\n"},
        FakeScheddCase{"HangsUpAfterTheJob",
                       "reply string \"node1\"\nreply int 8\nreply end\nexpect-header 34\nread-element\nclose\n",
                       "wqsubmit: 7831-021 Cannot connect to Waveq_schedd on host node1.\n"}),
    [](const ::testing::TestParamInfo<FakeScheddCase>& i) { return std::string(i.param.name); });

// The frame's own start-up steps, through a program that runs all of them.
class Frame : public WqsubmitRun {
protected:
    // Runs the other program on the fixture's cluster, with empty standard input. Its messages are
    // expected on standard output, unlike those of wqsubmit.
    wqtest::RunResult frame(std::vector<std::string> words, std::vector<std::string> env = {}) {
        words.insert(words.begin(), WQFRAMECHECK_PATH);
        return c.run("node1", words, wqtest::Ms(30000), "", env);
    }
};

TEST_F(Frame, NonAsciiWordEndsWithStatusOne) {
    // The -v comes first and still no banner appears, so the ASCII check must precede the version
    // request.
    wqtest::RunResult r = frame({"-v", "caf\xc3\xa9"});
    EXPECT_TRUE(r.status.exitedWith(1)) << r.describe();
    EXPECT_EQ(r.out,
              "wqframecheck: 7831-297 The arguments of this command contain characters not in the ASCII character "
              "set. Exiting.\n")
        << r.describe();
}

TEST_F(Frame, MissingConfigurationEndsWithStatusOne) {
    // The same fault ends wqsubmit with 255 and a message on standard error.
    wqtest::RunResult r = frame({}, {"WAVEQ_CONFIG=" + c.dir() + "/no_such_config"});
    EXPECT_TRUE(r.status.exitedWith(1)) << r.describe();
    // The second line says where the configuration was looked for.
    EXPECT_EQ(r.out,
              "wqframecheck: 7831-023 Could not obtain configuration data.\nwqframecheck: The configuration "
              "file " +
                  c.dir() + "/no_such_config does not exist (named by WAVEQ_CONFIG).\n")
        << r.describe();
}

// The process object's creation throws for a configuration with errors:
// the faults are explained on standard output and the command ends with 1.
TEST_F(Frame, ConfigurationWithErrorsIsExplainedWithStatusOne) {
    std::string bad = writeFile("bad_config", "THIS LINE IS NOT A SETTING\n");
    wqtest::RunResult r = frame({}, {"WAVEQ_CONFIG=" + bad});
    EXPECT_TRUE(r.status.exitedWith(1)) << r.describe();
    EXPECT_EQ(r.out.rfind("wqframecheck: ", 0), 0u) << r.describe();
    EXPECT_NE(r.out.find("bad_config"), std::string::npos) << r.describe();
    // A complete start-up prints a host= line, so its absence shows that the program stopped
    // before that point.
    EXPECT_EQ(r.out.find("host="), std::string::npos) << r.describe();
    EXPECT_EQ(r.err, "") << r.describe();
}

TEST_F(Frame, FirstWordVersionIgnoresTheRest) {
    // The unknown option after -v must not turn the result into an error.
    wqtest::RunResult r = frame({"-v", "-Z", "whatever"});
    EXPECT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_EQ(r.out.rfind("wqframecheck     1.0.0  ", 0), 0u) << r.describe();
}

TEST_F(Frame, CentralManagerFromTheHostFileElseTheConfiguration) {
    // The first run relies on the log directory having no Waveq_CM file, so node1 comes from the
    // configuration.
    wqtest::RunResult r = frame({});
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    std::string log = c.dirs("node1").log;
    EXPECT_NE(r.out.find("host=node1\n"), std::string::npos) << r.describe();
    EXPECT_NE(r.out.find("logdir=" + log + "\n"), std::string::npos) << r.describe();
    EXPECT_NE(r.out.find("cm=node1\n"), std::string::npos) << r.describe();

    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next run reads it. The name is written without a newline.
    std::ofstream(log + "/Waveq_CM") << "cmhost";
    r = frame({});
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_NE(r.out.find("cm=cmhost\n"), std::string::npos) << r.describe();
}

struct LoopCase {
    std::vector<std::string> words;
    std::string expected;  // after the lines of the start-up steps
};

class FrameLoop : public Frame, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(FrameLoop, EachPassAddressesItsCluster) {
    // The inherited value makes the first case meaningful: its empty list shows that the variable
    // was cleared and not merely unset from the start.
    wqtest::RunResult r = frame(GetParam().words, {"WQ_CLUSTER_LIST=inherited"});
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    // The cm= line is the last one of the start-up steps, so the comparison begins right after it.
    size_t at = r.out.find("cm=");
    ASSERT_NE(at, std::string::npos) << r.describe();
    EXPECT_EQ(r.out.substr(r.out.find('\n', at) + 1), GetParam().expected) << r.describe();
}

std::string banner(const std::string& name) {
    return "=================== Cluster " + name + " ====================================\n\n";
}

// Without -X there is one pass, with an empty list and no banner. The words c1 c2 c1 give two
// passes, since the repeated c1 is dropped, and the list of the last pass is still in place
// afterwards.
INSTANTIATE_TEST_SUITE_P(Words, FrameLoop,
                         ::testing::Values(LoopCase{{}, "pass list=\n\nafter list=\n"},
                                           LoopCase{{"-X", "c1", "c2", "c1"},
                                                    banner("c1") + "pass list=c1\n\n" + banner("c2") +
                                                        "pass list=c2\n\n" + "after list=c2\n"}));

TEST_F(Frame, AnyIsRefusedBeforeAnyPass) {
    // The valid c1 stands before any, and still no pass runs: the whole list is checked before the
    // first cluster is addressed.
    wqtest::RunResult r = frame({"-X", "c1", "any"});
    EXPECT_TRUE(r.status.exitedWith(1)) << r.describe();
    EXPECT_NE(r.out.find("The reserved word \"any\" is not a valid value for -X for this command.\n"),
              std::string::npos)
        << r.describe();
    EXPECT_EQ(r.out.find("pass"), std::string::npos) << r.describe();
}

}  // namespace
