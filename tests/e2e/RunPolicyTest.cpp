// Each start daemon reports its run policy (its classes with their
// starters, its START expression) and the central manager places steps by
// it: only node2 runs the default class, so no step of it goes to node1 or
// node3; while node2's START is false the step waits, and it starts once a
// reconfiguration makes START true. A class whose one starter is in use
// takes no second step until a reconfiguration gives it two; wqstatus -l
// shows the central manager's view of the limits, which follows the start
// daemon's within an update.
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "E2eTools.h"
#include "ThreeMachines.h"

namespace {

using namespace wqtest;
using wqe2e::ThreeMachines;

using wqe2e::kGate;
using wqe2e::read_file;

std::string job_file(const std::string& dir, const std::string& gate) {
    return "# @ job_name = pol\n"
           "# @ executable = " +
           dir + "/gate.sh\n" + "# @ arguments = " + dir + "/" + gate +
           "\n"
           "# @ output = pol.$(jobid).out\n"
           "# @ error = pol.$(jobid).err\n"
           "# @ queue\n";
}

bool step_runs(ThreeMachines& t, const std::string& step) {
    for (const std::string& l : lines_with(read_file(t.log(wqe2e::kFirst, Daemon::Schedd)), step + " state change"))
        if (l.find("->Running") != std::string::npos) return true;
    return false;
}

// The block of wqstatus -l output of one machine.
std::string machine_block(const std::string& out, const std::string& machine) {
    const std::string head = "Name                = " + machine;
    size_t at = out.find(head + "\n");
    if (at == std::string::npos) return std::string();
    const size_t end = out.find("\nName                = ", at + 1);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// A machine stanza keyword of the cluster's description replaced (or added).
void set_machine_keyword(Cluster& c, const std::string& machine, const std::string& k, const std::string& v) {
    for (MachineSpec& m : c.spec().machines) {
        if (m.name != machine) continue;
        bool found = false;
        for (auto& kv : m.keywords)
            if (kv.first == k) {
                kv.second = v;
                found = true;
            }
        if (!found) m.keywords.emplace_back(k, v);
    }
}

TEST(RunPolicy, StepsGoOnlyWhereTheirClassRunsAndStartIsTrueAndFollowAReconfiguration) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(
        t.start({{"NEGOTIATOR_INTERVAL", "2"}, {"POLLING_FREQUENCY", "1"}, {"POLLS_PER_UPDATE", "2"}},
                {{"node1", {{"CLASS", "spare(2)"}}},
                 {"node2", {{"CLASS", "No_Class(1)"}, {"START", "F"}}},
                 {"node3", {{"CLASS", "spare"}}}}));
    if (::testing::Test::IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "gate.sh", kGate, 0755));
    for (const char* g : {"a.open", "b.open"})
        ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, std::string("pol-") + g + ".cmd", job_file(t.userDirs[0], g)));

    auto status_of = [&](const std::string& machine) {
        RunResult st = t.command(0, {"wqstatus", "-l", machine});
        return st.status.ok() ? machine_block(st.out, machine) : std::string();
    };
    auto wait_status = [&](const std::string& machine, const std::string& pattern, const char* what) {
        std::string seen;
        const std::regex re(pattern);
        ::testing::AssertionResult r = t.c->waitFor(
            [&] {
                seen = status_of(machine);
                return std::regex_search(seen, re);
            },
            Ms(60000), what, t.masters[wqe2e::kFirst]);
        return r ? r : r << "; wqstatus -l " << machine << " shows:\n" << seen;
    };
    // The central manager shows what each start daemon reported.
    ASSERT_TRUE(wait_status("node2", "ConfiguredClasses += No_Class\\(1\\) *\n", "node2 reports No_Class(1)"));
    ASSERT_TRUE(wait_status("node2", "START += F\n", "node2 reports START = F"));
    ASSERT_TRUE(wait_status("node1", "ConfiguredClasses += spare\\(2\\) *\n", "node1 reports spare(2)"));
    ASSERT_TRUE(wait_status("node3", "ConfiguredClasses += spare\\(1\\) *\n", "node3 reports spare(1)"));

    std::vector<std::string> steps;
    for (const char* g : {"a.open", "b.open"}) {
        RunResult r = t.submit(0, std::string("pol-") + g + ".cmd");
        ASSERT_TRUE(r.status.ok()) << r.describe();
        const std::string job = submitted_job(r.out + r.err);
        ASSERT_FALSE(job.empty()) << r.describe();
        steps.push_back(job + ".0");
    }
    // Several negotiation cycles pass the waiting steps by: node2's START
    // is false and no other machine runs their class.
    const std::string cm = t.log(wqe2e::kFirst, Daemon::Negotiator);
    LogWatch cycles(cm);
    ASSERT_TRUE(cycles.waitFor(steps[1], Ms(60000), t.masters[wqe2e::kFirst]));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(cycles.waitFor("Dispatching.", Ms(60000), t.masters[wqe2e::kFirst]));
    EXPECT_FALSE(step_runs(t, steps[0]));
    EXPECT_FALSE(step_runs(t, steps[1]));

    // START becomes true on node2 by a reconfiguration: the first step
    // starts there; its one starter of the class is then in use.
    set_machine_keyword(*t.c, "node2", "START", "T");
    ASSERT_TRUE(t.c->writeFiles());
    t.masters["node2"]->signal(SIGHUP);
    ASSERT_TRUE(wait_status("node2", "START += T\n", "node2 reports START = T"));
    ASSERT_TRUE(t.c->waitFor([&] { return step_runs(t, steps[0]) || step_runs(t, steps[1]); }, Ms(60000), "a step runs",
                             t.masters[wqe2e::kFirst]));
    const int first = step_runs(t, steps[0]) ? 0 : 1;
    const int second = 1 - first;
    LogWatch more(cm, true);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(more.waitFor("Dispatching.", Ms(60000), t.masters[wqe2e::kFirst]));
    EXPECT_FALSE(step_runs(t, steps[static_cast<size_t>(second)])) << "No_Class has one starter on node2";

    // Two starters for the class: the second step starts while the first
    // still runs, and the central manager shows the new limit.
    set_machine_keyword(*t.c, "node2", "CLASS", "No_Class(2)");
    ASSERT_TRUE(t.c->writeFiles());
    t.masters["node2"]->signal(SIGHUP);
    ASSERT_TRUE(t.c->waitForLog(t.log("node2", Daemon::Startd), "class No_Class, 2 starters, 1 in use",
                                t.masters["node2"], Ms(60000)));
    ASSERT_TRUE(wait_status("node2", "ConfiguredClasses += No_Class\\(2\\) *\n", "node2 reports No_Class(2)"));
    ASSERT_TRUE(t.c->waitFor([&] { return step_runs(t, steps[static_cast<size_t>(second)]); }, Ms(60000),
                             "the second step runs", t.masters[wqe2e::kFirst]));

    for (const char* g : {"a.open", "b.open"}) std::ofstream open(t.userDirs[0] + "/" + g);
    std::vector<std::string> jobs;
    for (const std::string& s : steps) jobs.push_back(s.substr(0, s.rfind('.')));
    ASSERT_TRUE(t.waitForHistory(jobs, Ms(120000)));
    // Both starters free again, as the start daemon counts them.
    ASSERT_TRUE(wait_status("node2", "AvailableClasses += No_Class\\(2\\) *\n", "node2 shows both starters free"));
    // No step went where its class does not run.
    for (const char* other : {"node1", "node3"}) {
        const std::string log = read_file(t.log(other, Daemon::Startd));
        for (const std::string& s : steps) EXPECT_EQ(log.find(s), std::string::npos) << s << " reached " << other;
    }
    const std::string node2 = read_file(t.log("node2", Daemon::Startd));
    for (const std::string& s : steps) EXPECT_NE(node2.find(s), std::string::npos) << s << " never reached node2";
}

}  // namespace
