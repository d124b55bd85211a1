// Accounting of a real run: three users each submit to the schedule daemon
// of a machine of their own, 100 short jobs in all, in two classes and two
// accounts, on three machines; every job ends with its history record on
// its schedule daemon's machine. wqacctmrg gathers the three history files
// into one global file, and wqsummary over it prints every report by user,
// class, group, account and job id, and the long form with and without
// detail, each counting the jobs of the run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Cluster.h"
#include "JobRoad.h"
#include "Process.h"

namespace {

using namespace wqtest;

constexpr int kJobs = 100;
const char* const kMachines[] = {"node1", "node2", "node3"};

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The line of a report whose first word is `key`, its words after it.
std::vector<std::string> row(const std::string& out, const std::string& key) {
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
        std::istringstream words(l);
        std::string first;
        if (!(words >> first) || first != key) continue;
        std::vector<std::string> rest;
        for (std::string w; words >> w;) rest.push_back(w);
        return rest;
    }
    return {};
}

class AccountingRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (!running_as_root()) GTEST_SKIP() << "the jobs' owners are plain users: root is needed to make them";
        for (int i = 0; i < 3; ++i) {
            users[i] = std::make_unique<TestUser>(std::string("wqa") + static_cast<char>('a' + i));
            ASSERT_TRUE(users[i]->ok()) << users[i]->error();
        }
        ClusterSpec spec;
        spec.machine("node1", "127.0.0.2", "true").machine("node2", "127.0.0.3").machine("node3", "127.0.0.4");
        for (MachineSpec& m : spec.machines) m.keywords.push_back({"CLASS", "short(3) long(3)"});
        spec.stanza("short", "class").stanza("long", "class");
        spec.set("ACCT", "A_ON A_DETAIL");
        spec.set("NEGOTIATOR_INTERVAL", "2");
        c = std::make_unique<Cluster>(spec);
        ASSERT_TRUE(c->ok()) << c->error();
        std::string why;
        for (int i = 0; i < 3; ++i) {
            homes[i] = c->dir() + "/home/" + users[i]->name();
            ASSERT_TRUE(make_user_dir(*users[i], homes[i], &why)) << why;
        }
        WQ_START_MUNGE(*c);
        ASSERT_TRUE(start_masters(*c, {"node1", "node2", "node3"}, &masters, &why)) << why;
        const std::string cm = c->logPath("node1", Daemon::Negotiator);
        for (const char* m : kMachines) {
            ASSERT_TRUE(
                c->waitForLog(cm, std::string("Startd on machine ") + m + " is up", masters["node1"], Ms(60000)));
            ASSERT_TRUE(
                c->waitForLog(cm, std::string("Schedd on machine ") + m + " is up", masters["node1"], Ms(60000)));
        }
    }

    void writeUserFile(int u, const std::string& name, const std::string& text) {
        const std::string path = homes[u] + "/" + name;
        {
            std::ofstream out(path, std::ios::trunc);
            out << text;
        }
        ASSERT_EQ(::chown(path.c_str(), users[u]->uid(), users[u]->gid()), 0) << path;
    }
    std::string history(int machine) const { return c->dirs(kMachines[machine]).spool + "/history"; }
    int records() const {
        int n = 0;
        for (int i = 0; i < 3; ++i) n += static_cast<int>(read_history(history(i)).size());
        return n;
    }
    RunResult admin(const std::vector<std::string>& argv, Ms timeout = Ms(60000)) {
        return c->run("node1", argv, timeout);
    }

    std::unique_ptr<TestUser> users[3];
    std::string homes[3];
    std::unique_ptr<Cluster> c;
    std::map<std::string, Process*> masters;
};

TEST_F(AccountingRun, AHundredJobsOfThreeUsersInTwoClassesAreGatheredAndSummarisedByEveryReport) {
    // User i submits to machine i: the jobs of class short and of account
    // 1 are the even ones.
    std::map<std::string, int> jobsOf, inClass, inAccount;
    std::vector<std::string> submitted;
    for (int u = 0; u < 3; ++u)
        for (const char* cls : {"short", "long"})
            ASSERT_NO_FATAL_FAILURE(writeUserFile(u, std::string(cls) + ".cmd",
                                                  std::string("# @ job_name = ") + cls +
                                                      "\n# @ executable = /bin/true\n# @ class = " + cls +
                                                      "\n# @ account_no = " + (cls[0] == 's' ? "1" : "2") +
                                                      "\n# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n"));
    for (int n = 0; n < kJobs; ++n) {
        const int u = n % 3;
        const std::string cls = (n / 3) % 2 == 0 ? "short" : "long";
        RunResult r =
            run_as(*c, *users[u], kMachines[u], {command_program("wqsubmit"), cls + ".cmd"}, homes[u], Ms(60000));
        const std::string job = submitted_job(r.out + r.err);
        ASSERT_TRUE(r.status.exitedWith(0) && !job.empty()) << r.describe();
        submitted.push_back(job);
        ++jobsOf[users[u]->name()];
        ++inClass[cls];
        ++inAccount[cls == "short" ? "1" : "2"];
    }
    know_machines(*c);
    ASSERT_TRUE(
        c->waitFor([&] { return records() >= kJobs; }, Ms(300000), "every job's history record", masters["node1"]));
    EXPECT_EQ(records(), kJobs);

    // Gathered into one file; each daemon's own is emptied.
    const std::string out = c->outDir() + "/global";
    std::filesystem::create_directories(out);
    RunResult m = admin({command_program("wqacctmrg"), "-h", "node1", "node2", "node3", "-d", out});
    ASSERT_TRUE(m.status.exitedWith(0)) << m.describe();
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(out))
        if (e.path().filename().string().rfind("globalhist.", 0) == 0) files.push_back(e.path().string());
    ASSERT_EQ(files.size(), 1u);
    const std::string global = files[0];
    const std::vector<HistoryJob> merged = read_history(global);
    ASSERT_EQ(merged.size(), static_cast<size_t>(kJobs));
    const std::map<std::string, int> once = history_counts(merged);
    for (const std::string& j : submitted) EXPECT_EQ(once.count(j) ? once.at(j) : 0, 1) << j;

    // Every report of every section, each counting the run's jobs.
    RunResult all = admin({command_program("wqsummary"), "-r", "all", "-d", "all", global});
    ASSERT_TRUE(all.status.exitedWith(0)) << all.describe();
    for (const char* title : {"User", "Group", "Class", "Account", "JobID"})
        for (const char* head : {"   Jobs  Steps        Job Cpu", "   Jobs  Steps    Ran   AverageQueue",
                                 "   Jobs  Steps    Ran   MaximumQueue", "   Jobs  Steps    Ran   MinimumQueue"})
            EXPECT_TRUE(has(all.out, std::string(title) + head)) << title << head << "\n" << all.out;
    // Four reports, each with its total of 100 jobs and 100 steps, for
    // each of the eleven sections.
    EXPECT_GE(count(all.out, "TOTAL    100    100"), 4u * 5u) << all.out;
    RunResult byUser = admin({command_program("wqsummary"), "-d", "user", global});
    ASSERT_TRUE(byUser.status.exitedWith(0)) << byUser.describe();
    for (const auto& [user, n] : jobsOf) {
        const std::vector<std::string> r = row(byUser.out, user);
        ASSERT_GE(r.size(), 2u) << user << "\n" << byUser.out;
        EXPECT_EQ(r[0], std::to_string(n)) << user;
        EXPECT_EQ(r[1], std::to_string(n)) << user;
    }
    RunResult byClass = admin({command_program("wqsummary"), "-d", "class", global});
    ASSERT_TRUE(byClass.status.exitedWith(0)) << byClass.describe();
    for (const auto& [cls, n] : inClass) {
        const std::vector<std::string> r = row(byClass.out, cls);
        ASSERT_GE(r.size(), 1u) << cls << "\n" << byClass.out;
        EXPECT_EQ(r[0], std::to_string(n)) << cls;
    }
    RunResult byAccount = admin({command_program("wqsummary"), "-d", "account", global});
    ASSERT_TRUE(byAccount.status.exitedWith(0)) << byAccount.describe();
    for (const auto& [acct, n] : inAccount) {
        const std::vector<std::string> r = row(byAccount.out, acct);
        ASSERT_GE(r.size(), 1u) << acct << "\n" << byAccount.out;
        EXPECT_EQ(r[0], std::to_string(n)) << acct;
    }
    RunResult byGroup = admin({command_program("wqsummary"), "-d", "group", global});
    ASSERT_TRUE(byGroup.status.exitedWith(0)) << byGroup.describe();
    EXPECT_TRUE(has(byGroup.out, "TOTAL    100    100")) << byGroup.out;
    RunResult byJob = admin({command_program("wqsummary"), "-d", "jobid", global});
    ASSERT_TRUE(byJob.status.exitedWith(0)) << byJob.describe();
    for (const std::string& j : submitted) {
        const std::vector<std::string> r = row(byJob.out, j);
        ASSERT_GE(r.size(), 2u) << j << "\n" << byJob.out;
        EXPECT_EQ(r[0], "1") << j;
    }

    // The long form: one entry per step, with its owner and class; with -x
    // the detail of each.
    RunResult l = admin({command_program("wqsummary"), "-l", "-u", users[1]->name(), global});
    ASSERT_TRUE(l.status.exitedWith(0)) << l.describe();
    EXPECT_EQ(count(l.out, "Owner: " + users[1]->name()), static_cast<size_t>(jobsOf[users[1]->name()])) << l.out;
    EXPECT_TRUE(has(l.out, "Class: short")) << l.out;
    EXPECT_TRUE(has(l.out, "Class: long")) << l.out;
    EXPECT_FALSE(has(l.out, "Step Maxrss")) << l.out;
    // Every step ran, so each has the start time its start daemon gave it.
    EXPECT_EQ(count(l.out, "Start Time: "), static_cast<size_t>(jobsOf[users[1]->name()])) << l.out;
    EXPECT_FALSE(has(l.out, "Start Time: (none)")) << l.out;
    RunResult x = admin({command_program("wqsummary"), "-l", "-x", "-c", "long", global});
    ASSERT_TRUE(x.status.exitedWith(0)) << x.describe();
    EXPECT_EQ(count(x.out, "Step Maxrss"), static_cast<size_t>(inClass["long"])) << x.out;
}

}  // namespace
