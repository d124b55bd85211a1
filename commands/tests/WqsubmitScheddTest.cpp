// wqsubmit against a real schedule daemon on a one-machine cluster, with
// the test peer playing the central manager: a job of one and of three
// steps submitted from a file and from standard input and found in the
// daemon's store, a refused job command file that never reaches the
// daemon, the dump of -P under -q, and -X naming this cluster or another.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "Cluster.h"
#include "ScheddFixture.h"
#include "TestFiles.h"
#include "records/Job.h"
#include "records/Step.h"
#include "records/StepVars.h"

namespace {

using namespace wqtest;

const char* const kLocalCluster = "home";
const std::string kNotSubmitted = "wqsubmit: 7831-051 This job has not been submitted to Waveqor.\n";

ClusterSpec spec(const char* debug = "D_SCHEDD") {
    ClusterSpec s = one_machine_cluster(debug);
    s.stanza(kLocalCluster, "cluster", {{"local", "true"}});
    return s;
}

// A job command file of `steps` steps, each running /bin/true.
std::string jobText(int steps) {
    std::string t = "#!/bin/sh\n# @ job_name = demo\n";
    for (int i = 0; i < steps; i++)
        t += "# @ step_name = s" + std::to_string(i) + "\n# @ executable = /bin/true\n# @ queue\n";
    return t;
}

// The decimal number that follows `prefix` in `text`; -1 when none does.
int numberAfter(const std::string& text, const std::string& prefix) {
    size_t at = text.find(prefix);
    if (at == std::string::npos) return -1;
    at += prefix.size();
    size_t end = at;
    while (end < text.size() && end - at < 9 && isdigit(static_cast<unsigned char>(text[end]))) end++;
    return end > at ? std::stoi(text.substr(at, end - at)) : -1;
}

// The job number of "wqsubmit: The job "node1.N" ..." on standard output;
// -1 when there is none.
int submittedNumber(const std::string& out) {
    return numberAfter(out, "wqsubmit: The job \"node1.");
}

class WqsubmitSchedd : public ::testing::Test {
protected:
    WqsubmitSchedd() = default;
    explicit WqsubmitSchedd(const char* debug) : c(spec(debug)) {}

    void SetUp() override {
        ASSERT_TRUE(c.ok()) << c.error();
        WQ_START_MUNGE(c);
        // The central manager: takes the daemon's reset request.
        cm = start_listening_peer(c, cm_script(c, Port::NegotiatorStream, "expect-header 22\n"), "cm");
        ASSERT_NE(cm, nullptr);
        schedd = start_schedd(c, SCHEDD_PATH);
        ASSERT_NE(schedd, nullptr);
    }

    RunResult submit(std::vector<std::string> words, const std::string& in = "", std::vector<std::string> env = {}) {
        words.insert(words.begin(), WQSUBMIT_PATH);
        return c.run(kScheddMachine, words, Ms(60000), in, env);
    }
    std::string writeFile(const std::string& name, const std::string& text) { return write_out_file(c, name, text); }
    std::string scheddLog() const { return read_file(c.logPath(kScheddMachine, Daemon::Schedd)); }

    // The stored job "node1.<number>" (null when the store does not have
    // it); the store is read beside the running daemon.
    std::shared_ptr<Job> stored(int number) {
        return stored_job(c, std::string(kScheddMachine) + "." + std::to_string(number));
    }
    int storedCount() { return stored_count(c); }

    Cluster c{spec()};
    Process* cm = nullptr;
    Process* schedd = nullptr;
};

struct StepsCase {
    int steps;
    bool fromStdin;
};

class WqsubmitSubmits : public WqsubmitSchedd, public ::testing::WithParamInterface<StepsCase> {};

TEST_P(WqsubmitSubmits, ReportsTheJobAndTheDaemonStoresIt) {
    const StepsCase& sc = GetParam();
    std::string tmp = c.dir() + "/tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    RunResult r = sc.fromStdin ? submit({"-"}, jobText(sc.steps), {"TMPDIR=" + tmp})
                               : submit({writeFile("job.cmd", jobText(sc.steps))}, "", {"TMPDIR=" + tmp});
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    int n = submittedNumber(r.out);
    ASSERT_GT(n, 0) << r.describe();
    std::string want = sc.steps > 1 ? "wqsubmit: The job \"node1." + std::to_string(n) + "\" with " +
                                          std::to_string(sc.steps) + " job steps has been submitted.\n"
                                    : "wqsubmit: The job \"node1." + std::to_string(n) + "\" has been submitted.\n";
    EXPECT_EQ(r.out, want) << r.describe();
    if (sc.fromStdin) {
        EXPECT_EQ(r.err.rfind("wqsubmit: Stdin job command file written to \"" + tmp + "/", 0), 0u) << r.describe();
        EXPECT_EQ(dir_entries(tmp), std::vector<std::string>{}) << r.describe();
    } else {
        EXPECT_EQ(r.err, "") << r.describe();
    }
    std::shared_ptr<Job> job = stored(n);
    ASSERT_TRUE(job) << "node1." << n << " is not in the store";
    EXPECT_EQ(job->stepCount(), sc.steps);
    EXPECT_EQ(job->name(), String("demo"));
    EXPECT_EQ(job->scheddHost(), String(kScheddMachine));
    ASSERT_NE(job->credential(), nullptr);
    EXPECT_EQ(job->credential()->uid(), getuid());
}

INSTANTIATE_TEST_SUITE_P(Jobs, WqsubmitSubmits,
                         ::testing::Values(StepsCase{1, false}, StepsCase{3, false}, StepsCase{1, true},
                                           StepsCase{3, true}),
                         [](const ::testing::TestParamInfo<StepsCase>& i) {
                             return std::to_string(i.param.steps) + "Steps" + (i.param.fromStdin ? "FromStdin" : "");
                         });

TEST_F(WqsubmitSchedd, SuccessiveJobsGetHigherNumbers) {
    std::string path = writeFile("job.cmd", jobText(1));
    RunResult a = submit({path});
    RunResult b = submit({path});
    ASSERT_TRUE(a.status.exitedWith(0) && b.status.exitedWith(0)) << a.describe() << b.describe();
    EXPECT_GT(submittedNumber(b.out), submittedNumber(a.out)) << a.describe() << b.describe();
    EXPECT_EQ(storedCount(), 2);
}

// Of two file names the second is submitted.
TEST_F(WqsubmitSchedd, TheLaterFileNameWins) {
    std::string bad = writeFile("bad.cmd", "# @ owner = root\n# @ queue\n");
    RunResult r = submit({bad, writeFile("job.cmd", jobText(3))});
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    std::shared_ptr<Job> job = stored(submittedNumber(r.out));
    ASSERT_TRUE(job) << r.describe();
    EXPECT_EQ(job->stepCount(), 3);
}

TEST_F(WqsubmitSchedd, BadJobCommandFileNeverReachesTheDaemon) {
    struct BadFile {
        const char* text;
        const char* fault;  // in the parser's message
    } bad[] = {
        {"# @ executable = /bin/true\n# @ owner = root\n# @ queue\n", ":2: owner: "},
        {"# @ executable = /no/such/program\n# @ queue\n", "/no/such/program"},
        {"# @ executable = /bin/true\n", ""},
    };
    for (const BadFile& b : bad) {
        std::string path = writeFile("bad.cmd", b.text);
        RunResult r = submit({path});
        EXPECT_TRUE(r.status.exited && r.status.code != 0) << r.describe();
        EXPECT_NE(r.err.find(path + ":"), std::string::npos) << r.describe();
        EXPECT_NE(r.err.find(b.fault), std::string::npos) << r.describe();
        EXPECT_NE(r.err.find(kNotSubmitted), std::string::npos) << r.describe();
        EXPECT_EQ(r.out, "") << r.describe();
    }
    // Not even a job number was asked for.
    std::string log = scheddLog();
    EXPECT_EQ(log.find("GET_JOBID"), std::string::npos) << log;
    EXPECT_EQ(log.find("JOB_ARRIVED"), std::string::npos) << log;
    EXPECT_EQ(storedCount(), 0);
}

// The file is parsed again with the daemon's number only when its values
// name the job's number or daemon; either way the stored job carries the
// number and the daemon, and its values their expansions.
TEST_F(WqsubmitSchedd, MacrosOfTheJobsNumberAndDaemonAreExpanded) {
    struct Case {
        const char* output;
        bool expands;
    } cases[] = {{"out.$(jobid).$(schedd_host).$(stepid)", true}, {"out.$(user)", false}};
    for (const Case& k : cases) {
        std::string text = std::string("# @ executable = /bin/true\n# @ output = ") + k.output + "\n# @ queue\n";
        RunResult r = submit({writeFile("macro.cmd", text)});
        ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
        int n = submittedNumber(r.out);
        ASSERT_GT(n, 0) << r.describe();
        std::shared_ptr<Job> job = stored(n);
        ASSERT_TRUE(job) << "node1." << n << " is not in the store";
        EXPECT_EQ(job->number(), n);
        EXPECT_EQ(job->scheddHost(), String(kScheddMachine));
        ASSERT_EQ(job->stepCount(), 1);
        std::string out = job->step(0)->stepVars().outputFile.c_str();
        if (k.expands)
            EXPECT_NE(out.find("out." + std::to_string(n) + "." + kScheddMachine + ".0"), std::string::npos) << out;
        else
            EXPECT_EQ(out.find('$'), std::string::npos) << out;
    }
}

TEST_F(WqsubmitSchedd, QuietDumpPrintsTheSectionsOnly) {
    RunResult r = submit({"-q", "-P", writeFile("job.cmd", jobText(2))});
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_EQ(r.err, "") << r.describe();
    EXPECT_EQ(r.out.find("has been submitted"), std::string::npos) << r.describe();
    const std::string jobBanner = "---------- print_job        ----------\n";
    EXPECT_EQ(r.out.rfind(jobBanner, 0), 0u) << r.describe();
    EXPECT_EQ(r.out.substr(r.out.size() - jobBanner.size()), jobBanner) << r.describe();
    for (const char* section : {"---------- print_credential ----------\n", "---------- print_environment ---------\n",
                                "---------- print_steplist   ----------\n", "---------- print_step       ----------\n",
                                "---------- print_stepvars   ----------\n", "---------- print_envref     ----------\n",
                                "---------- print_node       ----------\n", "---------- print_task       ----------\n",
                                "---------- print_taskvars   ----------\n", "Job::stepCount            :2\n",
                                "Job::scheddHost           :node1\n", "TaskVars::executable      :/bin/true\n"})
        EXPECT_NE(r.out.find(section), std::string::npos) << section << r.describe();
    // The dump shows the number the daemon gave.
    int n = numberAfter(r.out, "\nJob::number               :");
    ASSERT_GT(n, 0) << r.describe();
    EXPECT_TRUE(stored(n));
}

TEST_F(WqsubmitSchedd, DumpComesBeforeTheMessage) {
    RunResult r = submit({"-P", writeFile("job.cmd", jobText(1))});
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    size_t dumpEnd = r.out.rfind("---------- print_job        ----------\n");
    size_t message = r.out.find("wqsubmit: The job \"node1.");
    ASSERT_NE(dumpEnd, std::string::npos) << r.describe();
    EXPECT_NE(message, std::string::npos) << r.describe();
    EXPECT_LT(dumpEnd, message) << r.describe();
}

TEST_F(WqsubmitSchedd, ClusterListNamingThisClusterSubmitsHere) {
    RunResult r = submit({"-X", kLocalCluster, writeFile("job.cmd", jobText(1))});
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    EXPECT_TRUE(stored(submittedNumber(r.out))) << r.describe();
}

TEST_F(WqsubmitSchedd, ClusterListNamingAnotherClusterIsRefused) {
    for (const std::vector<std::string>& words : {std::vector<std::string>{"-X", "elsewhere", "JOB"},
                                                  std::vector<std::string>{"-X", kLocalCluster, "elsewhere", "JOB"},
                                                  std::vector<std::string>{"-X", "any", "JOB"}}) {
        std::vector<std::string> w = words;
        w.back() = writeFile("job.cmd", jobText(1));
        RunResult r = submit(w);
        EXPECT_TRUE(r.status.exitedWith(255)) << r.describe();
        EXPECT_NE(r.err.find("wqsubmit: 7831-055 The job cannot be submitted to the cluster list"), std::string::npos)
            << r.describe();
        EXPECT_NE(r.err.find(kNotSubmitted), std::string::npos) << r.describe();
    }
    EXPECT_EQ(storedCount(), 0);
}

// The daemon's record stream logged: what went over a submission's connection.
class WqsubmitStreams : public WqsubmitSchedd {
protected:
    WqsubmitStreams() : WqsubmitSchedd("D_SCHEDD D_STREAM") {}
};

// The files of a job of several steps leave together, with the end of the
// connection after them: the daemon stores the whole job, answers, and then
// reads the polite end, not an end of file.
TEST_F(WqsubmitStreams, TheFilesAndTheEndLeaveTogether) {
    for (int steps : {1, 3}) {
        RunResult r = submit({writeFile("job.cmd", jobText(steps))});
        ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
        std::shared_ptr<Job> job = stored(submittedNumber(r.out));
        ASSERT_TRUE(job) << r.describe();
        EXPECT_EQ(job->stepCount(), steps);
    }
    const std::string log = scheddLog();
    size_t ends = 0;
    for (size_t at = log.find("End of transmission from"); at != std::string::npos;
         at = log.find("End of transmission from", at + 1))
        ++ends;
    EXPECT_EQ(ends, 2u) << log;
    EXPECT_EQ(log.find("Cannot read a transaction header"), std::string::npos) << log;
}

}  // namespace
