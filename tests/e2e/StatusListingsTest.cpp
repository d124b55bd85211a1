// What wqstatus -R, -M and -l show of three machines under the default and
// the backfill scheduler, against real daemons: node2 has consumable
// resources (ConsumableCpus, ConsumableMemory given as ALL, and one the
// cluster does not schedule by) and runs a step; under backfill node3 is
// held by a reservation. -R marks the resources and prints the notes that
// apply, -M says no machine has MCMs, and -l gives each machine's running
// steps from its classes, its reservations, its CPU-set support and the
// time its record was taken.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <sstream>
#include <string>

#include "E2eTools.h"
#include "ThreeMachines.h"

namespace {

using namespace wqtest;
using wqe2e::in_seconds;
using wqe2e::kGate;
using wqe2e::ThreeMachines;

struct Case {
    const char* name;
    const char* scheduler;  // SCHEDULER_TYPE; empty: the default
    bool reservation;       // node3 reserved (the backfill scheduler's)
};

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The block of `machine` in a long listing.
std::string blockOf(const std::string& out, const std::string& machine) {
    const size_t at = out.find("Name                = " + machine + "\n");
    if (at == std::string::npos) return "";
    const size_t end = out.find("\nName                = ", at + 1);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The value of one line of a block ("" when it has none).
std::string valueOf(const std::string& block, const std::string& label) {
    std::string head = label;
    head.resize(20, ' ');
    head += "= ";
    const size_t at = block.find("\n" + head);
    if (at == std::string::npos) return "";
    const size_t from = at + 1 + head.size();
    return block.substr(from, block.find('\n', from) - from);
}

class StatusListings : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        Keywords config = {{"NEGOTIATOR_INTERVAL", "2"},
                           {"POLLING_FREQUENCY", "1"},
                           {"POLLS_PER_UPDATE", "2"},
                           {"MAX_STARTERS", "1"},
                           {"SCHEDULE_BY_RESOURCES", "ConsumableCpus ConsumableMemory"}};
        std::vector<StanzaSpec> stanzas;
        if (*GetParam().scheduler) {
            config.emplace_back("SCHEDULER_TYPE", GetParam().scheduler);
            config.emplace_back("RESERVATION_MIN_ADVANCE_TIME", "0");
            stanzas.push_back({"default", "user", {{"max_reservations", "4"}}});
        }
        ASSERT_NO_FATAL_FAILURE(t.start(
            config, {{"node2", {{"resources", "ConsumableCpus(1) ConsumableMemory(ALL) Widgets(3)"}}}}, stanzas));
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(t.writeUserFile(0, "gate.sh", kGate, 0755));
    }

    ThreeMachines t;
};

TEST_P(StatusListings, ResourcesMcmsAndTheLongListingTellWhatRunsAndWhatHoldsEachMachine) {
    const Case& c = GetParam();
    const time_t began = std::time(nullptr);
    // node2's free CPU, its memory as reported, three widgets: before any step.
    std::smatch m;
    const std::regex node2Row(
        "node2 {26}ConsumableCpus\\(1,1\\) ConsumableMemory\\+\\(([0-9]+),([0-9]+)\\) "
        "Widgets\\*\\(3,3\\)\n");
    RunResult r;
    ASSERT_TRUE(t.c->waitFor(
        [&] {
            r = t.command(0, {"wqstatus", "-R"});
            return std::regex_search(r.out, m, node2Row) && m[1] == m[2] && m[1] != "0";
        },
        Ms(60000), "node2's resources with their totals", t.masters[wqe2e::kFirst]))
        << r.describe();
    // Every machine has its row; the notes for "*" and "+" follow an empty
    // line, and no start daemon is down.
    EXPECT_TRUE(has(r.out,
                    "Machine                        Consumable Resource(Available, Total)\n"
                    "------------------------------ -------------------------------------------------\n"))
        << r.out;
    for (const char* other : {"node1", "node3"})
        EXPECT_TRUE(has(r.out, std::string(other) + std::string(26, ' ') + "\n")) << r.out;
    EXPECT_TRUE(has(r.out,
                    "\n\nResources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n"
                    "Resources with \"+\" appended to their names have the Total value reported from Startd.\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "appended to their names are down")) << r.out;
    EXPECT_FALSE(has(r.out, "created automatically")) << r.out;

    // No machine here has MCMs.
    RunResult mcm = t.command(0, {"wqstatus", "-M"});
    EXPECT_TRUE(mcm.status.exitedWith(0)) << mcm.describe();
    EXPECT_EQ(mcm.out, "wqstatus: No machine in the list of specified machine(s) have MCMs.\n") << mcm.describe();

    // A step that holds node2's CPU, and (backfill) a reservation of node3.
    t.writeUserFile(0, "cpu.cmd",
                    "# @ job_name = cpu\n# @ executable = " + t.userDirs[0] +
                        "/gate.sh\n# @ arguments = " + t.userDirs[0] +
                        "/cpu.open\n# @ resources = ConsumableCpus(1)\n# @ wall_clock_limit = 00:10:00\n"
                        "# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n");
    RunResult sub = t.submit(0, "cpu.cmd");
    ASSERT_TRUE(sub.status.ok()) << sub.describe();
    const std::string step = submitted_job(sub.out + sub.err) + ".0";
    std::string reservation;
    if (c.reservation) {
        RunResult mk = t.command(1, {"wqmkres", "-t", in_seconds(1200), "-d", "10", "-h", "node3"});
        ASSERT_TRUE(mk.status.ok()) << mk.describe();
        std::smatch id;
        ASSERT_TRUE(std::regex_search(mk.out, id, std::regex("The reservation (\\S+) has been successfully made")))
            << mk.describe();
        reservation = id[1];
    }
    RunResult l;
    ASSERT_TRUE(t.c->waitFor(
        [&] {
            l = t.command(0, {"wqstatus", "-l"});
            return valueOf(blockOf(l.out, "node2"), "Running Steps") == step &&
                   has(valueOf(blockOf(l.out, "node2"), "ConsumableResources"), "ConsumableCpus(0,1)");
        },
        Ms(90000), "node2 runs the step and its CPU is held", t.masters[wqe2e::kFirst]))
        << l.describe();
    const std::string n2 = blockOf(l.out, "node2"), n3 = blockOf(l.out, "node3");
    EXPECT_EQ(valueOf(n2, "Running"), "1") << n2;
    EXPECT_EQ(valueOf(n2, "AvailableClasses"), "") << n2;
    EXPECT_EQ(valueOf(n3, "Running Steps"), "") << n3;
    EXPECT_EQ(valueOf(n3, "AvailableClasses").empty(), false) << n3;
    // Steps on node2 get CPU sets of their own; node3 offers none.
    EXPECT_EQ(valueOf(n2, "RSetSupportType"), "RSET_CONSUMABLE_CPUS") << n2;
    EXPECT_EQ(valueOf(n3, "RSetSupportType"), "RSET_NONE") << n3;
    EXPECT_FALSE(has(l.out, "\nMcms ")) << l.out;
    EXPECT_EQ(valueOf(n2, "ConsumableResources").substr(0, 20), "ConsumableCpus(0,1) ") << n2;
    // The reservation holds node3 only.
    EXPECT_EQ(valueOf(n3, "Reservations"), reservation) << n3;
    EXPECT_EQ(valueOf(n2, "Reservations"), "") << n2;
    // Each record's time stamp is of a report made since the test began
    // (its text in the locale's form names the year).
    for (const std::string* b : {&n2, &n3}) {
        const std::string stamp = valueOf(*b, "TimeStamp");
        EXPECT_FALSE(stamp.empty()) << *b;
        struct tm now;
        localtime_r(&began, &now);
        EXPECT_TRUE(has(stamp, std::to_string(now.tm_year + 1900))) << stamp;
    }
    // The step ends: nothing runs on node2 and its CPU is free again.
    t.writeUserFile(0, "cpu.open", "");
    ASSERT_TRUE(t.c->waitFor(
        [&] {
            l = t.command(0, {"wqstatus", "-l", "node2"});
            return valueOf(blockOf(l.out, "node2"), "Running") == "0" &&
                   has(valueOf(blockOf(l.out, "node2"), "ConsumableResources"), "ConsumableCpus(1,1)");
        },
        Ms(90000), "node2's step ended", t.masters[wqe2e::kFirst]))
        << l.describe();
    EXPECT_EQ(valueOf(blockOf(l.out, "node2"), "Running Steps"), "") << l.out;
}

INSTANTIATE_TEST_SUITE_P(Schedulers, StatusListings,
                         ::testing::Values(Case{"Default", "", false}, Case{"Backfill", "BACKFILL", true}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
