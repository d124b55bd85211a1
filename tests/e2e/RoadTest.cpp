// Thirty jobs from two plain users on three machines travel the whole road:
// wqsubmit, the schedule daemon, the central manager's placement, a start
// daemon and its starter on one of the machines, the step's end, the job's
// history record. One-step and two-step jobs, a second step that depends on
// the first one's exit status, a first step that fails with exit status 7.
// While a step runs, wqq shows the job and wqstatus the three machines.
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Queried.h"
#include "ThreeMachines.h"
#include "records/Step.h"

namespace {

using namespace wqtest;
using wqe2e::ThreeMachines;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a job is, and what its history record must say of each step.
enum class Kind { One, Pass, Seven, Skip, Gate };

struct Want {
    std::string state;
    int exit;           // the task's exit status (steps that ran)
    std::string print;  // the first word of its output; "" when it never ran
};

std::vector<Want> wanted(Kind k) {
    switch (k) {
        case Kind::One:
            return {{"Completed", 0, "one"}};
        case Kind::Gate:
            return {{"Completed", 0, "gate"}};
        case Kind::Pass:
            return {{"Completed", 0, "first"}, {"Completed", 0, "second"}};
        case Kind::Seven:
            return {{"Completed", 7, "seven"}, {"Completed", 0, "second"}};
        case Kind::Skip:
            return {{"Completed", 7, "seven"}, {"Not Run", 0, ""}};
    }
    return {};
}

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::One:
            return "one";
        case Kind::Pass:
            return "pass";
        case Kind::Seven:
            return "seven";
        case Kind::Skip:
            return "skip";
        case Kind::Gate:
            return "gate";
    }
    return "";
}

std::string step_lines(const std::string& kind, const std::string& stepName, const std::string& executable,
                       const std::string& arguments, const std::string& dependency = "") {
    std::string s = "# @ step_name  = " + stepName + "\n";
    if (!dependency.empty()) s += "# @ dependency = " + dependency + "\n";
    s += "# @ executable = " + executable + "\n";
    s += "# @ arguments  = " + arguments + "\n";
    s += "# @ output     = " + kind + ".$(jobid).$(stepid).out\n";
    s += "# @ error      = " + kind + ".$(jobid).$(stepid).err\n";
    s += "# @ queue\n";
    return s;
}

// The job command file of a kind for `user`; the scripts lie in `dir`.
std::string job_file(Kind k, const std::string& user, const std::string& dir) {
    const std::string kind = kind_name(k);
    std::string s = "# @ job_name   = " + kind + "\n";
    const std::string who = "$(jobid) " + user;
    switch (k) {
        case Kind::One:
            s += step_lines(kind, "only", "/bin/echo", "one " + who);
            break;
        case Kind::Gate:
            s += step_lines(kind, "only", dir + "/gate.sh", dir + "/gate.open " + who);
            break;
        case Kind::Pass:
            s += step_lines(kind, "first", "/bin/echo", "first " + who);
            s += step_lines(kind, "second", "/bin/echo", "second " + who, "(first == 0)");
            break;
        case Kind::Seven:
            s += step_lines(kind, "first", dir + "/seven.sh", who);
            s += step_lines(kind, "second", "/bin/echo", "second " + who, "(first == 7)");
            break;
        case Kind::Skip:
            s += step_lines(kind, "first", dir + "/seven.sh", who);
            s += step_lines(kind, "second", "/bin/echo", "second " + who, "(first == 0)");
            break;
    }
    return s;
}

// A step that prints and fails with exit status 7.
constexpr const char* kSeven = "#!/bin/sh\necho seven \"$@\"\nexit 7\n";
// A step that runs until the test lets it go (the file $1 appears), then
// prints the rest of its arguments; it gives up after about a minute.
constexpr const char* kGate =
    "#!/bin/sh\nopen=$1\nshift\nn=0\nwhile [ ! -e \"$open\" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n + 1)); "
    "done\necho gate \"$@\"\n";

struct Submitted {
    std::string job;  // "node1.4"
    int user;
    Kind kind;
};

std::string job_number(const std::string& job) {
    return job.substr(job.rfind('.') + 1);
}

TEST(Road, ThirtyJobsOfTwoUsersOnThreeMachinesEachReachTheHistoryOnceWithTheirStatesAndOutputs) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(t.start({{"NEGOTIATOR_INTERVAL", "5"}}));
    if (::testing::Test::IsSkipped()) return;

    const Kind kinds[] = {Kind::One, Kind::Pass, Kind::Seven, Kind::Skip};
    for (int u = 0; u < 2; ++u) {
        const std::string& dir = t.userDirs[u];
        ASSERT_NO_FATAL_FAILURE(t.writeUserFile(u, "seven.sh", kSeven, 0755));
        ASSERT_NO_FATAL_FAILURE(t.writeUserFile(u, "gate.sh", kGate, 0755));
        for (Kind k : {Kind::One, Kind::Pass, Kind::Seven, Kind::Skip, Kind::Gate})
            ASSERT_NO_FATAL_FAILURE(
                t.writeUserFile(u, std::string(kind_name(k)) + ".cmd", job_file(k, t.users[u]->name(), dir)));
    }

    // The first job holds its step until wqq and wqstatus have been seen;
    // the other 29 alternate between the users and the kinds.
    std::vector<Submitted> jobs;
    for (int i = 0; i < 30; ++i) {
        const int u = i % 2;
        const Kind k = i == 0 ? Kind::Gate : kinds[(i / 2) % 4];
        RunResult r = t.submit(u, std::string(kind_name(k)) + ".cmd");
        ASSERT_TRUE(r.status.ok()) << r.describe();
        const std::string job = submitted_job(r.out + r.err);
        ASSERT_FALSE(job.empty()) << r.describe();
        jobs.push_back({job, u, k});
    }

    // While the gate step runs: wqq lists it, wqstatus the machines.
    const std::string gate = jobs[0].job + ".0";
    ASSERT_TRUE(wait_for_step_state(*t.c, wqe2e::kFirst, QueryFrom::Schedd, gate, Step::RUNNING, Ms(60000),
                                    t.masters[wqe2e::kFirst]));
    RunResult q = t.command(0, {"wqq"});
    EXPECT_TRUE(q.status.ok()) << q.describe();
    EXPECT_NE(q.out.find(jobs[0].job), std::string::npos) << q.describe();
    RunResult st = t.command(1, {"wqstatus"});
    EXPECT_TRUE(st.status.ok()) << st.describe();
    for (const char* m : wqe2e::kMachines) EXPECT_NE(st.out.find(m), std::string::npos) << m << "\n" << st.describe();
    { std::ofstream open(t.userDirs[0] + "/gate.open"); }
    // The gate step's own record, then every job's.
    ASSERT_TRUE(wait_for_history(t.history(), {gate}, Ms(60000), t.masters[wqe2e::kFirst]));

    std::vector<std::string> ids;
    for (const Submitted& s : jobs) ids.push_back(s.job);
    ASSERT_TRUE(t.waitForHistory(ids, Ms(180000)));

    // Everything stops before the last look, so that a record written late
    // (twice, say) is seen too.
    // A prestarted starter whose start daemon stops can outlive it for a
    // while (it looks for its parent every few seconds); the cluster ends
    // such processes with the rest.
    t.c->stopAll();
    if (!t.c->orphansKilled().empty())
        std::cout << t.c->orphansKilled().size() << " processes outlived their daemons and were ended\n";
    bool damaged = false;
    std::vector<HistoryJob> history = read_history(t.history(), &damaged);
    EXPECT_FALSE(damaged);
    std::map<std::string, int> counts = history_counts(history);
    // Each step that ran met every event of its road, each logged by the
    // daemon that saw it; a step that never ran has its submission, end
    // and record.
    const std::map<std::string, std::set<std::string>> events = step_events(*t.c);
    const std::set<std::string> road = {"submitted", "placed", "start_sent", "starter_has",
                                        "running",   "ended",  "history"};
    for (const HistoryJob& j : history)
        for (const HistoryStep& hs : j.steps) {
            auto it = events.find(hs.id);
            const std::set<std::string> seen = it == events.end() ? std::set<std::string>() : it->second;
            if (hs.stateName == "Completed") {
                EXPECT_EQ(seen, road) << hs.id;
            } else {
                for (const char* e : {"submitted", "ended", "history"}) EXPECT_TRUE(seen.count(e)) << hs.id << " " << e;
            }
        }
    EXPECT_EQ(history.size(), jobs.size());
    for (const Submitted& s : jobs) {
        SCOPED_TRACE(s.job + " (" + kind_name(s.kind) + ")");
        EXPECT_EQ(counts[s.job], 1);
        const HistoryJob* h = nullptr;
        for (const HistoryJob& j : history)
            if (j.id == s.job) h = &j;
        if (!h) continue;
        const TestUser& owner = *t.users[s.user];
        EXPECT_EQ(h->owner, owner.name());
        const std::vector<Want> want = wanted(s.kind);
        ASSERT_EQ(h->steps.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            const HistoryStep& hs = h->steps[i];
            SCOPED_TRACE(hs.id);
            EXPECT_EQ(hs.stateName, want[i].state);
            if (want[i].print.empty()) continue;
            EXPECT_EQ(hs.exitStatus(), want[i].exit) << "completion code " << hs.completionCode;
            const std::string out = t.userDirs[s.user] + "/" + kind_name(s.kind) + "." + job_number(s.job) + "." +
                                    hs.id.substr(hs.id.rfind('.') + 1) + ".out";
            struct stat sb {};
            ASSERT_EQ(::stat(out.c_str(), &sb), 0) << out;
            EXPECT_EQ(sb.st_uid, owner.uid()) << out;
            EXPECT_EQ(read_file(out), want[i].print + " " + job_number(s.job) + " " + owner.name() + "\n") << out;
        }
    }
}

}  // namespace
