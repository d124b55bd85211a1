// The schedule daemon with a full spool: its spool directory is a small
// tmpfs mounted by the test in the cluster's own directory (root only),
// filled with a file of the test's until a write fails with ENOSPC, and
// freed again by removing that file.
//
// - A hold of a running step while the spool is full is refused, with the
//   reason, and not made. A job that ends while the spool is full keeps
//   its place in the job queue until its history record is written; the
//   history event comes only after the write, and the administrators get
//   one mail.
// - A release of held jobs while the spool is full is refused to the
//   user, who is told that the spool is out of space, and not made: the
//   steps stay held and are not started. With the schedule daemon killed,
//   the space freed and the daemon started again, the steps are still
//   held, as the user was told; released again, every accepted job ends in
//   the history exactly once, each task having run once. A job submitted
//   meanwhile is refused, and the submitter is told that the spool is out
//   of space.
// - A priority change the schedule daemon cannot store is refused, with
//   the reason, and not made at either daemon; with room again it is made.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "E2eTools.h"
#include "JobRoad.h"
#include "Queried.h"
#include "records/Step.h"

namespace {

using namespace wqtest;
using wqe2e::read_file;

constexpr const char* kNode = "node1";

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool has(const RunResult& r, const std::string& text) {
    return (r.out + r.err).find(text) != std::string::npos;
}

// One machine (central manager, schedule and start daemon, started by the
// test itself so that it decides when the schedule daemon comes back), its
// spool on a tmpfs of 8 MB, a plain user who submits.
class SpoolFull : public ::testing::Test {
protected:
    void SetUp() override {
        if (!running_as_root()) GTEST_SKIP() << "mounting the spool's file system needs root";
        user_ = std::make_unique<TestUser>("wqsf");
        ASSERT_TRUE(user_->ok()) << user_->error();
        ClusterSpec spec;
        spec.machine(kNode, "127.0.0.2", "true", {{"SCHEDD_DEBUG", "D_SCHEDD"}});
        spec.set("ACCT", "A_ON");
        spec.set("NEGOTIATOR_INTERVAL", "2");
        c_ = std::make_unique<Cluster>(spec);
        ASSERT_TRUE(c_->ok()) << c_->error();
        know_machines(*c_);
        spool_ = c_->dirs(kNode).spool;
        if (::mount("tmpfs", spool_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0755") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs on " << spool_ << ": " << std::strerror(errno);
        mounted_ = true;
        userDir_ = c_->dir() + "/home/" + user_->name();
        std::string why;
        ASSERT_TRUE(make_user_dir(*user_, userDir_, &why)) << why;
        ASSERT_TRUE(link_daemons(*c_, &why)) << why;
        WQ_START_MUNGE(*c_);
        cm_ = c_->startAndWait(kNode, Daemon::Negotiator);
        ASSERT_NE(cm_, nullptr);
        ASSERT_NO_FATAL_FAILURE(startSchedd());
        ASSERT_NE(c_->startAndWait(kNode, Daemon::Startd), nullptr);
        const std::string cmLog = c_->logPath(kNode, Daemon::Negotiator);
        ASSERT_TRUE(c_->waitForLog(cmLog, "Startd on machine node1 is up", cm_, Ms(60000)));
        ASSERT_TRUE(c_->waitForLog(cmLog, "Schedd on machine node1 is up", cm_, Ms(60000)));
    }

    void TearDown() override {
        // Every process goes before its file system.
        if (c_) c_->stopAll();
        if (mounted_ && ::umount2(spool_.c_str(), 0) != 0) ::umount2(spool_.c_str(), MNT_DETACH);
    }

    void startSchedd() {
        LogWatch log(c_->logPath(kNode, Daemon::Schedd));
        log.drain();
        schedd_ = c_->startAndWait(kNode, Daemon::Schedd, &log);
        ASSERT_NE(schedd_, nullptr);
    }

    // Writes into the spool until its file system has no room left.
    void fill() {
        const std::string path = spool_ + "/filler";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << path;
        static const char block[65536] = {};
        int err = 0;
        for (;;) {
            const ssize_t n = ::write(fd, block, sizeof block);
            if (n < 0) {
                err = errno;
                break;
            }
        }
        // Down to the last byte a smaller write still fits.
        while (::write(fd, block, 1) == 1) {
        }
        ::close(fd);
        ASSERT_EQ(err, ENOSPC);
    }
    void free_space() { ASSERT_EQ(::unlink((spool_ + "/filler").c_str()), 0); }

    void writeUserFile(const std::string& name, const std::string& text, int mode = 0644) {
        const std::string path = userDir_ + "/" + name;
        {
            std::ofstream out(path, std::ios::trunc);
            out << text;
        }
        ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
        ASSERT_EQ(::chown(path.c_str(), user_->uid(), user_->gid()), 0) << path;
    }
    RunResult as_user(const std::vector<std::string>& argv) {
        std::vector<std::string> full = argv;
        full[0] = command_program(argv[0]);
        return run_as(*c_, *user_, kNode, full, userDir_);
    }
    // Submits and returns the job's identifier (empty and a failure when
    // it was not submitted).
    std::string submit(const std::string& file) {
        RunResult r = as_user({"wqsubmit", file});
        std::string job = submitted_job(r.out + r.err);
        EXPECT_TRUE(r.status.ok() && !job.empty()) << r.describe();
        return job;
    }
    std::string history() const { return spool_ + "/history"; }
    std::string scheddLog() const { return c_->logPath(kNode, Daemon::Schedd); }
    std::string startdLog() const { return c_->logPath(kNode, Daemon::Startd); }
    bool scheddHolds(const std::string& step) {
        std::map<std::string, QueriedStep> steps;
        return query_steps(*c_, kNode, QueryFrom::Schedd, &steps) && steps.count(step);
    }

    std::unique_ptr<TestUser> user_;
    std::unique_ptr<Cluster> c_;
    std::string spool_;
    std::string userDir_;
    bool mounted_ = false;
    Process* cm_ = nullptr;
    Process* schedd_ = nullptr;
};

TEST_F(SpoolFull, AJobThatEndsWhileTheSpoolIsFullWaitsInTheQueueForItsHistoryRecord) {
    ASSERT_NO_FATAL_FAILURE(writeUserFile("gate.sh", wqe2e::kGate, 0755));
    const std::string gate = userDir_ + "/go";
    ASSERT_NO_FATAL_FAILURE(writeUserFile("gated.cmd",
                                          "# @ job_name = gated\n# @ executable = gate.sh\n"
                                          "# @ arguments = " +
                                              gate +
                                              "\n# @ output = /dev/null\n# @ error = /dev/null\n"
                                              "# @ notification = never\n# @ queue\n"));
    const std::string job = submit("gated.cmd");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(wait_for_step_state(*c_, kNode, QueryFrom::Schedd, step, Step::RUNNING, Ms(60000), schedd_));

    ASSERT_NO_FATAL_FAILURE(fill());
    // A hold the schedule daemon cannot store is refused and not made.
    RunResult hold = as_user({"wqhold", step});
    EXPECT_FALSE(hold.status.ok()) << hold.describe();
    EXPECT_TRUE(has(hold, "The change was not made: the schedule daemon's spool is out of space")) << hold.describe();
    for (QueryFrom from : {QueryFrom::CentralManager, QueryFrom::Schedd}) {
        std::map<std::string, QueriedStep> steps;
        ASSERT_TRUE(query_steps(*c_, kNode, from, &steps) && steps.count(step));
        EXPECT_EQ(steps[step].flags & USER_HOLD, 0u) << "the refused hold was made";
        EXPECT_EQ(steps[step].state, Step::RUNNING);
    }
    LogWatch log(scheddLog());
    log.drain();
    writeUserFile("go", "");
    // The step ends; its job stays queued, waiting for its record, and is
    // tried again without a second mail.
    EXPECT_TRUE(log.waitForAll({"Job " + job + " stays in the job queue until its history record is written.",
                                "The history file " + history() + " cannot be written"},
                               Ms(60000), schedd_));
    EXPECT_TRUE(log.waitFor("Writing the history record of job " + job + " again.", Ms(60000), schedd_));
    EXPECT_TRUE(scheddHolds(step)) << "the job left the queue without its history record";
    EXPECT_EQ(occurrences(read_file(scheddLog()), " EVENT step " + step + " history"), 0u);
    ASSERT_TRUE(c_->waitFor([&] { return !c_->mails().empty(); }, Ms(30000), "the administrators' mail"));
    std::vector<std::string> mails = c_->mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].find("Problem with history file."), std::string::npos) << mails[0];
    EXPECT_NE(mails[0].find("Error appending job gated to the history file, errno = 28."), std::string::npos)
        << mails[0];

    // Space again: the record is written once, then the event, and the job
    // leaves.
    ASSERT_NO_FATAL_FAILURE(free_space());
    ASSERT_TRUE(wait_for_history(history(), {step}, Ms(60000), schedd_));
    ASSERT_TRUE(c_->waitFor([&] { return !scheddHolds(step); }, Ms(30000), "the job out of the queue", schedd_));
    bool damaged = false;
    std::map<std::string, int> counts = history_counts(read_history(history(), &damaged));
    EXPECT_FALSE(damaged);
    EXPECT_EQ(counts[job], 1);
    EXPECT_EQ(occurrences(read_file(scheddLog()), " EVENT step " + step + " history"), 1u);
    EXPECT_EQ(c_->mails().size(), 1u);
}

TEST_F(SpoolFull, AReleaseTheSpoolCannotStoreIsRefusedAndTheJobsEndInTheHistoryOnce) {
    ASSERT_NO_FATAL_FAILURE(writeUserFile("held.cmd",
                                          "# @ job_name = held\n# @ executable = /bin/true\n"
                                          "# @ output = /dev/null\n# @ error = /dev/null\n# @ notification = never\n"
                                          "# @ hold = user\n# @ queue\n"));
    std::vector<std::string> jobs, steps;
    for (int i = 0; i < 3; ++i) {
        jobs.push_back(submit("held.cmd"));
        ASSERT_FALSE(jobs.back().empty());
        steps.push_back(jobs.back() + ".0");
    }
    auto held = [&](const std::string& s) { return has(as_user({"wqq", "-l", s}), "Status: User Hold"); };
    for (const std::string& s : steps)
        ASSERT_TRUE(c_->waitFor([&] { return held(s); }, Ms(60000), s + " held", schedd_));

    ASSERT_NO_FATAL_FAILURE(fill());
    // A job submitted now is refused, and the submitter hears why.
    RunResult refused = as_user({"wqsubmit", "held.cmd"});
    EXPECT_FALSE(refused.status.ok()) << refused.describe();
    EXPECT_TRUE(has(refused, "7831-053")) << refused.describe();
    EXPECT_TRUE(has(refused, "the schedule daemon's spool is out of space")) << refused.describe();

    // A release the schedule daemon cannot store is refused, with the
    // reason, and not made: the step stays held and is never started.
    for (const std::string& s : steps) {
        RunResult r = as_user({"wqhold", "-r", s});
        EXPECT_FALSE(r.status.ok()) << r.describe();
        EXPECT_TRUE(has(r, "The change was not made: the schedule daemon's spool is out of space")) << r.describe();
        EXPECT_TRUE(held(s)) << s << " is not held after its release was refused";
    }
    const std::string log = read_file(scheddLog());
    for (const std::string& s : steps) {
        EXPECT_NE(log.find("JOB_FLAGS: Step " + s + " keeps flags"), std::string::npos) << s;
        EXPECT_EQ(occurrences(log, " EVENT step " + s + " start_sent"), 0u) << s << " was started while held";
    }

    // The answer stands across a kill: the steps are held when the daemon
    // is back, and a release with room is done at once.
    ASSERT_TRUE(schedd_->signal(SIGKILL));
    ASSERT_TRUE(schedd_->wait(Ms(20000)).has_value());
    ASSERT_NO_FATAL_FAILURE(free_space());
    ASSERT_NO_FATAL_FAILURE(startSchedd());
    for (const std::string& s : steps) {
        std::map<std::string, QueriedStep> here;
        ASSERT_TRUE(query_steps(*c_, kNode, QueryFrom::Schedd, &here) && here.count(s)) << s;
        EXPECT_NE(here[s].flags & USER_HOLD, 0u) << s << " lost its hold across the restart";
        ASSERT_TRUE(c_->waitFor([&] { return held(s); }, Ms(60000), s + " held at the central manager", schedd_));
        RunResult r = as_user({"wqhold", "-r", s});
        EXPECT_TRUE(r.status.ok()) << r.describe();
    }
    ASSERT_TRUE(wait_for_history(history(), steps, Ms(120000), schedd_));
    for (const std::string& s : steps)
        ASSERT_TRUE(c_->waitFor([&] { return !scheddHolds(s); }, Ms(30000), s + " out of the queue", schedd_));
    bool damaged = false;
    std::map<std::string, int> counts = history_counts(read_history(history(), &damaged));
    EXPECT_FALSE(damaged);
    const std::string startd = read_file(startdLog());
    for (size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(counts[jobs[i]], 1) << jobs[i];
        EXPECT_EQ(occurrences(startd, " EVENT step " + steps[i] + " starter_has"), 1u) << steps[i];
    }
    EXPECT_EQ(counts.size(), jobs.size());
}

TEST_F(SpoolFull, APriorityTheSpoolCannotStoreIsRefusedAndKeptAtBothDaemons) {
    ASSERT_NO_FATAL_FAILURE(writeUserFile("idle.cmd",
                                          "# @ job_name = idle\n# @ executable = /bin/true\n"
                                          "# @ requirements = (Machine == \"nowhere\")\n"
                                          "# @ output = /dev/null\n# @ error = /dev/null\n# @ notification = never\n"
                                          "# @ user_priority = 50\n# @ queue\n"));
    const std::string job = submit("idle.cmd");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    for (QueryFrom from : {QueryFrom::CentralManager, QueryFrom::Schedd})
        ASSERT_TRUE(wait_for_step_state(*c_, kNode, from, step, Step::IDLE, Ms(60000), schedd_));
    // The priority both daemons hold: the central manager's through the
    // user's own listing, the schedule daemon's through its query.
    auto priority_is = [&](int prio) {
        const std::string line = "User Priority: " + std::to_string(prio) + "\n";
        RunResult listed = as_user({"wqq", "-l", step});
        EXPECT_TRUE(has(listed, line)) << listed.describe();
        std::map<std::string, QueriedStep> here;
        ASSERT_TRUE(query_steps(*c_, kNode, QueryFrom::Schedd, &here) && here.count(step));
        EXPECT_EQ(here[step].prio, prio) << "the schedule daemon's priority";
    };
    ASSERT_NO_FATAL_FAILURE(priority_is(50));

    ASSERT_NO_FATAL_FAILURE(fill());
    struct Change {
        std::vector<std::string> words;
    };
    for (const Change& change : {Change{{"-p", "70"}}, Change{{"+20"}}}) {
        std::vector<std::string> argv{"wqprio"};
        argv.insert(argv.end(), change.words.begin(), change.words.end());
        argv.push_back(step);
        RunResult r = as_user(argv);
        EXPECT_FALSE(r.status.ok()) << r.describe();
        EXPECT_TRUE(has(r, "The change was not made: the schedule daemon's spool is out of space")) << r.describe();
        ASSERT_NO_FATAL_FAILURE(priority_is(50));
    }
    EXPECT_NE(read_file(scheddLog()).find("PRIO: Step " + step + " keeps priority 50"), std::string::npos);

    ASSERT_NO_FATAL_FAILURE(free_space());
    RunResult r = as_user({"wqprio", "-p", "70", step});
    EXPECT_TRUE(r.status.ok()) << r.describe();
    ASSERT_NO_FATAL_FAILURE(priority_is(70));
}

}  // namespace
