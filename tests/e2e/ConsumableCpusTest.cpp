// A machine whose configuration has the consumable resource
// "ConsumableCpus": a step that asks for one CPU takes a CPU of its own
// there while it runs. wqstatus -l shows the machine's CPU used, the central
// manager names the CPU it charged to the step, and when the step ends the
// CPU comes back. Only node2 has the resource, so the step goes there.
#include <signal.h>

#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "E2eTools.h"
#include "ThreeMachines.h"

namespace {

using namespace wqtest;
using wqe2e::ThreeMachines;

using wqe2e::kGate;
using wqe2e::read_file;

// The available ConsumableCpus wqstatus -l gives for node2, of 2; -1 when
// it shows none, -2 when the total is not 2.
int available_on_node2(const std::string& out) {
    size_t at = out.find("Name                = node2");
    if (at == std::string::npos) return -1;
    const size_t end = out.find("\nName                = ", at + 1);
    const std::string block = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::smatch m;
    static const std::regex re("ConsumableCpus\\((-?[0-9]+),([0-9]+)\\)");
    if (!std::regex_search(block, m, re)) return -1;
    if (m[2].str() != "2") return -2;
    return std::stoi(m[1].str());
}

bool step_runs(ThreeMachines& t, const std::string& step) {
    for (const std::string& l : lines_with(read_file(t.log(wqe2e::kFirst, Daemon::Schedd)), step + " state change"))
        if (l.find("->Running") != std::string::npos) return true;
    return false;
}

TEST(ConsumableCpus, AStepHoldsACpuOfItsOwnWhileItRunsAndGivesItBackWhenItEnds) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(t.start({{"NEGOTIATOR_INTERVAL", "2"}, {"SCHEDULE_BY_RESOURCES", "ConsumableCpus"}},
                                    {{"node2", {{"resources", "ConsumableCpus(2)"}}}}));
    if (::testing::Test::IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "gate.sh", kGate, 0755));
    ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "cpu.cmd",
                                            "# @ job_name = cpu\n"
                                            "# @ executable = " +
                                                t.userDirs[0] + "/gate.sh\n" + "# @ arguments = " + t.userDirs[0] +
                                                "/cpu.open\n"
                                                "# @ output = cpu.$(jobid).out\n"
                                                "# @ error = cpu.$(jobid).err\n"
                                                "# @ resources = ConsumableCpus(1)\n"
                                                "# @ queue\n"));
    auto wait_available = [&](int want, const char* what) {
        int seen = 0;
        ::testing::AssertionResult r = t.c->waitFor(
            [&] {
                RunResult st = t.command(0, {"wqstatus", "-l", "node2"});
                seen = st.status.ok() ? available_on_node2(st.out) : -3;
                return seen == want;
            },
            Ms(60000), what, t.masters[wqe2e::kFirst]);
        return r ? r : r << "; wqstatus shows " << seen << " available";
    };
    ASSERT_TRUE(wait_available(2, "node2 shows its two CPUs free"));

    RunResult r = t.submit(0, "cpu.cmd");
    ASSERT_TRUE(r.status.ok()) << r.describe();
    const std::string job = submitted_job(r.out + r.err);
    ASSERT_FALSE(job.empty()) << r.describe();
    const std::string step = job + ".0";
    ASSERT_TRUE(t.c->waitFor([&] { return step_runs(t, step); }, Ms(60000), "the step runs", t.masters[wqe2e::kFirst]));
    ASSERT_TRUE(wait_available(1, "node2 shows the step's CPU used"));
    const std::string cm = t.log(wqe2e::kFirst, Daemon::Negotiator);
    ASSERT_TRUE(t.c->waitForLog(cm, "step " + step + " holds CPUs <0> on node2; CPUs <0> in use",
                                t.masters[wqe2e::kFirst], Ms(60000)));

    { std::ofstream open(t.userDirs[0] + "/cpu.open"); }
    ASSERT_TRUE(wait_available(2, "node2 shows its two CPUs free again"));
    ASSERT_TRUE(t.c->waitForLog(cm, "step " + step + " gave back CPUs <0> on node2; CPUs <> in use",
                                t.masters[wqe2e::kFirst], Ms(60000)));
    ASSERT_TRUE(t.waitForHistory({job}, Ms(120000)));
}

// ConsumableCpus(ALL) and ConsumableMemory(ALL) are what node2's start
// daemon reports (its processors, its real memory in bytes), before and
// after the central manager rereads its configuration; wqstatus marks the
// memory's total as reported ("+"), the CPUs are the CPU manager's count.
TEST(ConsumableCpus, GivenAsAllTheyAreWhatTheStartDaemonReports) {
    ThreeMachines t;
    ASSERT_NO_FATAL_FAILURE(
        t.start({{"NEGOTIATOR_INTERVAL", "2"}, {"SCHEDULE_BY_RESOURCES", "ConsumableCpus ConsumableMemory"}},
                {{"node2", {{"resources", "ConsumableCpus(ALL) ConsumableMemory(ALL)"}}}}));
    if (::testing::Test::IsSkipped()) return;
    // The block of node2: its Cpus and Memory lines agree with the totals
    // of the two resources, each wholly free.
    auto agrees = [&](std::string& seen) {
        RunResult st = t.command(0, {"wqstatus", "-l", "node2"});
        seen = st.out;
        if (!st.status.ok()) return false;
        const size_t at = st.out.find("Name                = node2");
        if (at == std::string::npos) return false;
        const size_t end = st.out.find("\nName                = ", at + 1);
        const std::string block = st.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        std::smatch cpus, mem, c, m;
        static const std::regex cpus_re("\nCpus += ([0-9]+)\n"), mem_re("\nMemory += ([0-9]+) mb\n");
        static const std::regex c_re("ConsumableCpus\\(([0-9]+),([0-9]+)\\)"),
            m_re("ConsumableMemory\\+\\(([0-9]+),([0-9]+)\\)");
        if (!std::regex_search(block, cpus, cpus_re) || !std::regex_search(block, mem, mem_re) ||
            !std::regex_search(block, c, c_re) || !std::regex_search(block, m, m_re))
            return false;
        const long long n = std::stoll(cpus[1].str()), mb = std::stoll(mem[1].str());
        return n > 0 && mb > 0 && std::stoll(c[1].str()) == n && std::stoll(c[2].str()) == n &&
               std::stoll(m[1].str()) == (mb << 20) && std::stoll(m[2].str()) == (mb << 20);
    };
    std::string seen;
    ASSERT_TRUE(t.c->waitFor([&] { return agrees(seen); }, Ms(60000), "node2's resources are its reported figures",
                             t.masters[wqe2e::kFirst]))
        << seen;
    const std::string cm = t.log(wqe2e::kFirst, Daemon::Negotiator);
    LogWatch watch(cm, true);
    ASSERT_TRUE(t.masters[wqe2e::kFirst]->signal(SIGHUP));
    ASSERT_TRUE(watch.waitFor("The configuration is reread.", Ms(60000), t.masters[wqe2e::kFirst]));
    EXPECT_TRUE(agrees(seen)) << "at once after the reread:\n" << seen;
}

}  // namespace
