// What a step used, end to end: a plain user submits a job to the real
// schedule daemon; the real central manager places it on the machine, the
// real start daemon's starter runs it as that user; the start daemon's
// usage report and final status reach the schedule daemon, which sums the
// machines' usage into the step's totals and writes them into the job's
// history record.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "Process.h"
#include "ScheddFixture.h"
#include "TestFiles.h"
#include "core/KxDaemon.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Status.h"
#include "records/Step.h"
#include "store/HistoryFile.h"

namespace {

using namespace wqtest;

constexpr const char* kNode = "node1";
constexpr const char* kAddress = "127.0.0.11";

// Runs a system tool from its argument vector; its exit status, or -1.
int tool(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

long long micros(const struct timeval& t) {
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec;
}

class Usage : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the starter runs the job as its owner: needs root";
        std::random_device rd;
        user = "wqus" + std::to_string(getpid() % 100000) + std::to_string(rd() % 1000);
        ASSERT_EQ(tool({"/usr/sbin/useradd", "-M", "-N", "-s", "/bin/sh", user}), 0);
        haveUser = true;
    }
    void TearDown() override {
        cluster.reset();
        if (haveUser) {
            EXPECT_EQ(tool({"/usr/sbin/userdel", user}), 0);
        }
        if (!jobs.empty()) std::filesystem::remove_all(jobs);
    }

    std::unique_ptr<Cluster> cluster;
    std::string user;
    std::string jobs;
    bool haveUser = false;
};

TEST_F(Usage, TheUsageOfARealStepIsSummedIntoItsHistoryRecord) {
    ClusterSpec spec;
    spec.machine(kNode, kAddress, "true",
                 {{"SCHEDD_DEBUG", "D_SCHEDD"},
                  {"STARTD_DEBUG", "D_STARTD"},
                  {"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE"},
                  {"SCHEDD_RUNS_HERE", "true"},
                  {"STARTD_RUNS_HERE", "true"}});
    spec.set("ACCT", "A_ON");
    spec.set("STARTER", STARTER_PATH);
    spec.set("NEGOTIATOR_INTERVAL", "1");
    cluster = std::make_unique<Cluster>(spec);
    Cluster& c = *cluster;
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);

    LogWatch cmLog(c.logPath(kNode, Daemon::Negotiator));
    Process* cm = c.startAndWait(kNode, Daemon::Negotiator, &cmLog, nullptr, NEGOTIATOR_PATH);
    ASSERT_NE(cm, nullptr);
    LogWatch startdLog(c.logPath(kNode, Daemon::Startd));
    Process* startd = c.startAndWait(kNode, Daemon::Startd, &startdLog, nullptr, STARTD_PATH);
    ASSERT_NE(startd, nullptr);
    ASSERT_TRUE(cmLog.waitForMatch("Startd on machine .* is up", Ms(30000), cm));
    LogWatch log(c.logPath(kNode, Daemon::Schedd));
    Process* schedd = start_schedd(c, SCHEDD_PATH, &log);
    ASSERT_NE(schedd, nullptr);

    // The job's directory is open to its owner; the job copies a little,
    // so that it uses time the kernel counts.
    char tmpl[] = "/tmp/wqusage.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    jobs = tmpl;
    ASSERT_EQ(chmod(jobs.c_str(), 0777), 0);
    const std::string jcf = jobs + "/usage.cmd";
    std::ofstream(jcf) << "# @ executable = /bin/dd\n"
                          "# @ arguments = if=/dev/zero of=/dev/null bs=65536 count=20000\n"
                          "# @ initialdir = "
                       << jobs
                       << "\n"
                          "# @ output = usage.out\n"
                          "# @ error = usage.err\n"
                          "# @ queue\n";
    ASSERT_EQ(chmod(jcf.c_str(), 0644), 0);
    RunResult r = c.run(kNode, {"/usr/sbin/runuser", "-u", user, "--", WQSUBMIT_PATH, jcf}, Ms(60000));
    ASSERT_TRUE(r.status.exitedWith(0)) << r.describe();
    const std::string prefix = "wqsubmit: The job \"" + std::string(kNode) + ".";
    const size_t at = r.out.find(prefix);
    ASSERT_NE(at, std::string::npos) << r.describe();
    const std::string job = std::string(kNode) + "." + std::to_string(std::atoi(r.out.c_str() + at + prefix.size()));
    const std::string step = job + ".0";

    // The usage report, then the final status, then the history record.
    ASSERT_TRUE(
        log.waitFor("ACCT_UPDATE: Step " + step + " received usage from Startd for " + kNode + ".", Ms(60000), schedd))
        << read_file(c.logPath(kNode, Daemon::Startd));
    EXPECT_TRUE(log.waitFor("ACCT_UPDATE: Step " + step + " has used user ", Ms(30000), schedd));
    ASSERT_TRUE(log.waitForMatch("completeStep.*: Step " + step + " has used user [0-9.]+ s", Ms(60000), schedd));
    const std::string history = c.dirs(kNode).spool + "/history";
    // A record names machines this process must know to read them back.
    Machine::get_machine(kNode);
    std::shared_ptr<Job> ended;
    ASSERT_TRUE(c.waitFor(
        [&] {
            JobHistoryFile::read(history.c_str(), [&](Job* j) {
                if (j->id() == String(job.c_str())) {
                    j->get_ref("test");
                    ended.reset(j, [](Job* p) { p->rel_ref("test"); });
                }
                return 0;
            });
            return ended != nullptr;
        },
        Ms(60000), "the job's history record", schedd));
    ASSERT_EQ(ended->stepCount(), 1);
    Step* s = ended->step(0);
    EXPECT_EQ(s->state(), Step::COMPLETED) << s->stateName();
    // What the job and its starter used, as the kernel counted it.
    const struct rusage& total = s->usageTotal.get().usage;
    EXPECT_GT(micros(total.ru_utime) + micros(total.ru_stime), 0);
    EXPECT_GT(total.ru_maxrss, 0);
    EXPECT_GT(total.ru_minflt, 0);
    const struct rusage& starter = s->starterUsageTotal.get().usage;
    EXPECT_GT(micros(starter.ru_utime) + micros(starter.ru_stime) + starter.ru_minflt, 0);
    // The step's machine is in the record, with its final status and the
    // usage its start daemon reported, which the totals sum.
    ASSERT_EQ(s->machineCount(), 1);
    UiLink* cursor = nullptr;
    WqMachine* m = s->machineList().next(cursor);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(m->name().c_str()), kNode);
    Status* st = s->machineList().attribute(cursor);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->state(), Status::COMPLETED);
    EXPECT_EQ(micros(st->rusage().usage.ru_utime), micros(total.ru_utime));
    EXPECT_EQ(micros(st->rusage().usage.ru_stime), micros(total.ru_stime));
    EXPECT_EQ(st->rusage().usage.ru_minflt, total.ru_minflt);
    // The record holds the very totals the daemon summed at the step's end.
    const std::string text = read_file(c.logPath(kNode, Daemon::Schedd));
    const std::string line = "completeStep(ScheddStep*, Step::state_code): Step " + step + " has used " +
                             std::string(KxDaemon::usageText(*s).c_str()) + ".";
    EXPECT_NE(text.find(line), std::string::npos) << line;

    EXPECT_TRUE(stop_schedd(schedd));
    EXPECT_TRUE(c.stop(startd).ok());
    EXPECT_TRUE(c.stop(cm).ok());
}

}  // namespace
