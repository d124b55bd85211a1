// A reservation made over a machine that runs a preemptable step of
// nobody bound to it, with PREEMPT_FOR_RESERVATIONS on, every daemon real
// (one machine: central manager, schedule daemon and start daemon): when
// the reservation begins its set-up the central manager preempts that
// step by the cluster's DEFAULT_PREEMPT_METHOD (VACATE here), the step
// waits again, and the step bound to the reservation starts once the
// reservation is active.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "JobRoad.h"

namespace {

using namespace wqtest;

// Drives a real one-machine cluster with the users' own commands and judges the outcome from their
// listings and the central manager's log. SetUp makes the user, the cluster and the running
// daemons in that order, and the helpers rely on the members it fills. Both steps run one script
// that loops until a gate file exists, so they keep the machine busy until the test lets them go.
// The daemons act in their own time, so each change of state is polled for under a time limit.
constexpr const char* kNode = "node1";

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The result is a local time of day without a date: at 23:59:50, in_seconds(40) gives "00:00:30".
std::string in_seconds(int seconds) {
    const time_t t = std::time(nullptr) + seconds;
    struct tm tmv;
    localtime_r(&t, &tmv);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tmv);
    return buf;
}

class ReservationPreempt : public ::testing::Test {
protected:
    void SetUp() override {
        if (!running_as_root()) GTEST_SKIP() << "the commands' users are plain users: root is needed to make them";
        owner_ = std::make_unique<TestUser>("wqrsp1");
        ASSERT_TRUE(owner_->ok()) << owner_->error();
        ClusterSpec spec;
        const Keywords debug = {{"SCHEDD_DEBUG", "D_SCHEDD D_RESERVATION"},
                                {"NEGOTIATOR_DEBUG", "D_NEGOTIATE D_RESERVATION D_FULLDEBUG"},
                                {"STARTD_DEBUG", "D_STARTD"}};
        spec.machine(kNode, "127.0.0.2", "true", debug);
        for (MachineSpec& m : spec.machines) m.schedd = true;
        // The owner is an administrator: with RESERVATION_PRIORITY HIGH it
        // may reserve a machine whose running steps are all preemptable.
        spec.admins = {"root", owner_->name()};
        spec.set("SCHEDULER_TYPE", "BACKFILL");
        // One step at a time fits on the machine, so the bound step can run only after the victim
        // has left it.
        spec.set("MAX_STARTERS", "1");
        spec.set("NEGOTIATOR_INTERVAL", "5");
        spec.set("RESERVATION_SETUP_TIME", "10");
        spec.set("RESERVATION_MIN_ADVANCE_TIME", "0");
        spec.set("RESERVATION_PRIORITY", "HIGH");
        spec.set("PREEMPT_FOR_RESERVATIONS", "true");
        spec.set("DEFAULT_PREEMPT_METHOD", "VACATE");
        // A user without a written limit may make no reservation at all, administrator or not
        // being a separate setting.
        spec.stanza(owner_->name(), "user", {{"max_reservations", "4"}});
        c_ = std::make_unique<Cluster>(spec);
        ASSERT_TRUE(c_->ok()) << c_->error();
        know_machines(*c_);
        std::string why;
        dir_ = c_->dir() + "/home/" + owner_->name();
        ASSERT_TRUE(make_user_dir(*owner_, dir_, &why)) << why;
        WQ_START_MUNGE(*c_);
        ASSERT_TRUE(start_masters(*c_, {kNode}, &masters_, &why)) << why;
        const std::string cm = c_->logPath(kNode, Daemon::Negotiator);
        // Both daemons must be known to the central manager before the test submits, or its first
        // wait would have to cover their start-up too.
        ASSERT_TRUE(c_->waitForLog(cm, "Startd on machine node1 is up", masters_[kNode], Ms(60000)));
        ASSERT_TRUE(c_->waitForLog(cm, "Schedd on machine node1 is up", masters_[kNode], Ms(60000)));
    }

    RunResult as(std::vector<std::string> argv) {
        argv[0] = command_program(argv[0]);
        return run_as(*c_, *owner_, kNode, argv, dir_);
    }

    // The asserts return from this helper alone: a failure is recorded, but the caller goes on.
    void writeFile(const std::string& name, const std::string& text, int mode = 0644) {
        const std::string path = dir_ + "/" + name;
        {
            // The inner block closes the stream, so the text is on file before the mode and owner
            // change and before a command reads it.
            std::ofstream out(path, std::ios::trunc);
            out << text;
        }
        ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
        ASSERT_EQ(::chown(path.c_str(), owner_->uid(), owner_->gid()), 0) << path;
    }

    // Gives the identifier of the job's first step, the job's name with ".0" added, or an empty
    // string on failure. It returns a value, so it can only use EXPECT; callers must check for
    // empty themselves.
    std::string submit(const std::string& name, const std::string& program, bool held) {
        std::string jcf = "# @ job_name = " + name + "\n";
        if (held) jcf += "# @ hold = user\n";
        jcf += "# @ wall_clock_limit = 300\n# @ executable = " + program +
               "\n# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n";
        writeFile(name + ".cmd", jcf);
        RunResult r = as({"wqsubmit", name + ".cmd"});
        const std::string job = submitted_job(r.out + r.err);
        EXPECT_TRUE(r.status.ok() && !job.empty()) << r.describe();
        return job.empty() ? "" : job + ".0";
    }

    std::string stepListing(const std::string& step) { return as({"wqq", "-l", step}).out; }
    std::string resListing(const std::string& id) { return as({"wqqres", "-l", "-R", id}).out; }

    // Members are destroyed in reverse order, so the cluster goes before the user its commands run
    // as. The pointers in masters_ are not freed here.
    std::unique_ptr<TestUser> owner_;
    std::string dir_;
    std::unique_ptr<Cluster> c_;
    std::map<std::string, Process*> masters_;
};

TEST_F(ReservationPreempt, TheSetupPreemptsUnboundWorkAndTheBoundStepStartsAtTheStart) {
    const std::string gate = dir_ + "/gate";
    writeFile("wait.sh", "#!/bin/sh\nwhile [ ! -f " + gate + " ]; do sleep 0.1; done\n", 0755);
    const std::string wait = dir_ + "/wait.sh";
    const std::string victim = submit("victim", wait, false);
    ASSERT_FALSE(victim.empty());
    ASSERT_TRUE(c_->waitFor([&] { return has(stepListing(victim), "Status: Running"); }, Ms(60000),
                            "the unbound step running", masters_[kNode]))
        << stepListing(victim);

    RunResult mk = as({"wqmkres", "-t", in_seconds(40), "-d", "2", "-h", kNode});
    std::smatch m;
    // The match results point into the searched string, so it needs a named copy that outlives
    // them.
    const std::string out = mk.out;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("The reservation (\\S+) has been successfully made")))
        << mk.describe();
    const std::string id = m[1];

    // Submitted held, the step cannot start or compete for the machine as unbound work. The hold
    // is released only once the listing shows the reservation.
    const std::string bound = submit("bound", wait, true);
    ASSERT_FALSE(bound.empty());
    RunResult b = as({"wqbind", "-R", id, bound});
    EXPECT_TRUE(b.status.ok()) << b.describe();
    ASSERT_TRUE(c_->waitFor([&] { return has(stepListing(bound), "Reservation ID: " + id); }, Ms(30000),
                            "the step bound", masters_[kNode]))
        << stepListing(bound);
    RunResult released = as({"wqhold", "-r", bound});
    EXPECT_TRUE(released.status.ok()) << released.describe();

    // The set-up preempts the unbound step: vacated, it waits again.
    const std::string cm = c_->logPath(kNode, Daemon::Negotiator);
    // The limit has to outlast the rest of the 40 seconds before the start, as the set-up comes
    // shortly before it.
    ASSERT_TRUE(
        c_->waitForLog(cm, "RES: Step " + victim + " in state Running will be preempted.", masters_[kNode], Ms(90000)));
    // The log line announces the preemption; the step may still be running for a while after it.
    ASSERT_TRUE(c_->waitFor([&] { return !has(stepListing(victim), "Status: Running"); }, Ms(60000),
                            "the unbound step preempted", masters_[kNode]))
        << stepListing(victim);
    // The reservation may already have passed from set-up to active while the waits above ran, so
    // either state is right.
    EXPECT_TRUE(has(resListing(id), "Status: SETUP") || has(resListing(id), "Status: ACTIVE")) << resListing(id);

    // Active, the reservation runs its bound step; the vacated one waits.
    ASSERT_TRUE(c_->waitFor([&] { return has(resListing(id), "Status: ACTIVE"); }, Ms(90000), "the reservation active",
                            masters_[kNode]))
        << resListing(id);
    ASSERT_TRUE(c_->waitFor([&] { return has(stepListing(bound), "Status: Running"); }, Ms(60000),
                            "the bound step running", masters_[kNode]))
        << stepListing(bound);
    EXPECT_FALSE(has(stepListing(victim), "Status: Running")) << stepListing(victim);

    // Opening the stream creates an empty file, which is enough: the script tests only that the
    // gate exists.
    std::ofstream open(gate);
    open.close();
    RunResult rm = as({"wqrmres", "-R", id});
    EXPECT_TRUE(rm.status.ok()) << rm.describe();
    // The result is not checked, since with the gate open a step may have ended by itself.
    as({"wqcancel", victim, bound});
}

}  // namespace
