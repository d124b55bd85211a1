// The end-to-end benchmark's timeline: the daemons' step events and log
// lines give each job's moments, the first line of each kind counts, and the central
// manager's cycles and waits come out of its log.
#include "E2eTimeline.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using e2e::Mark;
using Source = e2e::Timeline::Source;

struct Line {
    Source source;
    const char* text;
};

// One job's road, as the daemons log it (the start daemon's prestarted
// case for node1.6).
const Line kRoad[] = {
    {Source::Schedd, "12/27/2026 11:59:23.165 Waveq_schedd EVENT step node1.5.0 submitted"},
    {Source::Negotiator, "12/27/2026 11:59:23.174 Waveq_negotiator Received Job node1.5 from schedd"},
    {Source::Negotiator, "12/27/2026 11:59:23.179 Waveq_negotiator Received Job node1.5 from schedd, step count is 1 "},
    {Source::Negotiator, "12/27/2026 11:59:23.180 Waveq_negotiator Dispatching."},
    {Source::Negotiator, "12/27/2026 11:59:23.181 Waveq_negotiator EVENT step node1.5.0 placed machine=node1"},
    {Source::Negotiator, "12/27/2026 11:59:23.181 Waveq_negotiator Job Key 64911 assigned to step node1.5.0."},
    {Source::Negotiator,
     "12/27/2026 11:59:23.183 Waveq_negotiator Do_negotiations time = 0.003 seconds, cumulative = 1"},
    {Source::Negotiator, "12/27/2026 11:59:23.183 Waveq_negotiator Dispatching event wait was interrupted."},
    {Source::Negotiator, "12/27/2026 11:59:23.199 Waveq_negotiator Sent JOB_START (3) for node1.5.0"},
    {Source::Schedd, "12/27/2026 11:59:23.201 Waveq_schedd JOB_START: Step id node1.5.0 received from CM."},
    {Source::Negotiator, "12/27/2026 11:59:23.206 Waveq_negotiator Received ack=1 from JOB_START for node1.5.0"},
    {Source::Startd, "12/27/2026 11:59:23.210 Waveq_startd JOB_START: Step node1.5.0 of wqe2e11310 accepted."},
    {Source::Startd,
     "12/27/2026 11:59:23.211 Waveq_startd JOB_START: Step node1.5.0: Starting. Starter process id = 1"},
    {Source::Startd, "12/27/2026 11:59:23.244 Waveq_startd EVENT step node1.5.0 starter_has starter=11521"},
    {Source::Startd,
     "12/27/2026 11:59:23.300 Waveq_startd JOB_STATUS: Status RUNNING, received from Step id node1.5.0."},
    {Source::Starter, "12/27/2026 11:59:23.391 Waveq_starter node1.5.0 Task exited, termsig = 0, coredump = 0"},
    {Source::Startd,
     "12/27/2026 11:59:23.410 Waveq_startd JOB_STATUS: Status COMPLETED, received from Step id node1.5.0."},
    {Source::Schedd,
     "12/27/2026 11:59:23.742 Waveq_schedd node1.5.0 state change Idle(old)->Pending(cur)->Starting(new)"},
    {Source::Schedd,
     "12/27/2026 11:59:23.798 Waveq_schedd node1.5.0 state change Pending(old)->Starting(cur)->Running(new)"},
    {Source::Negotiator, "12/27/2026 11:59:23.806 Waveq_negotiator Got JobStarted command for node1.5.0"},
    {Source::Schedd,
     "12/27/2026 11:59:23.822 Waveq_schedd node1.5.0 state change Starting(old)->Running(cur)->Completed(new)"},
    // A later line of a kind already seen does not move the moment.
    {Source::Schedd,
     "12/27/2026 11:59:23.853 Waveq_schedd node1.5.0 state change Running(old)->Completed(cur)->Running(new)"},
    {Source::Negotiator, "12/27/2026 11:59:23.873 Waveq_negotiator Got JobCompleted command for node1.5.0"},
    {Source::Schedd, "12/27/2026 11:59:23.893 Waveq_schedd EVENT step node1.5.0 history"},
    {Source::Startd, "12/27/2026 11:59:24.802 Waveq_startd EVENT step node1.6.0 starter_has starter=12602"},
    // Lines without a millisecond stamp are not the timeline's.
    {Source::Negotiator, "12/27/2026 11:59:25 Waveq_negotiator Received Job node1.7 from schedd"},
};

e2e::Timeline road() {
    e2e::Timeline t;
    for (const Line& l : kRoad) t.readLine(l.text, l.source);
    return t;
}

TEST(E2eTimeline, EachMomentIsTheFirstLineOfItsKind) {
    const e2e::Timeline t = road();
    const struct {
        Mark mark;
        const char* hms;  // "SS.mmm" after 11:59
    } expected[] = {
        {e2e::Stored, "23.165"},          {e2e::CmNew, "23.174"},           {e2e::Placed, "23.181"},
        {e2e::OrderSent, "23.199"},       {e2e::ScheddOrder, "23.201"},     {e2e::OrderAcked, "23.206"},
        {e2e::StartdOrder, "23.210"},     {e2e::StarterHas, "23.244"},      {e2e::TaskEnd, "23.391"},
        {e2e::StartdRunning, "23.300"},   {e2e::StartdCompleted, "23.410"}, {e2e::ScheddRunning, "23.798"},
        {e2e::ScheddCompleted, "23.822"}, {e2e::CmRunning, "23.806"},       {e2e::CmCompleted, "23.873"},
        {e2e::History, "23.893"},
    };
    const long long base = e2e::stampMs("12/27/2026 11:59:00.000 x");
    ASSERT_GT(base, 0);
    for (const auto& e : expected) {
        const long long want = base + static_cast<long long>(std::stod(e.hms) * 1000 + 0.5);
        EXPECT_EQ(t.at("node1.5", e.mark), want) << "mark " << e.mark;
    }
    EXPECT_EQ(t.at("node1.6", e2e::StarterHas), base + 24802);
    EXPECT_EQ(t.at("node1.6", e2e::Stored), -1);
    EXPECT_EQ(t.at("node1.7", e2e::CmNew), -1);
    EXPECT_EQ(t.jobs(), 2u);
}

TEST(E2eTimeline, StampsCountAcrossMidnightAndMonths) {
    EXPECT_EQ(e2e::stampMs("01/01/2027 00:00:00.001 a") - e2e::stampMs("12/31/2026 23:59:59.999 a"), 2);
    EXPECT_EQ(e2e::stampMs("03/01/2028 00:00:00.000 a") - e2e::stampMs("02/28/2028 00:00:00.000 a"), 2 * 86400000LL);
    EXPECT_EQ(e2e::stampMs("12/31/2026 23:59:59 a"), -1);
    EXPECT_EQ(e2e::stampMs("short"), -1);
}

TEST(E2eTimeline, TheCyclesAreCountedWithWhatTheyPlaced) {
    const e2e::Timeline t = road();
    const e2e::Cycles& c = t.cycles();
    EXPECT_EQ(c.cycles, 1);
    EXPECT_EQ(c.placing, 1);
    EXPECT_EQ(c.most_placed, 1);  // the job key's line is no placement
    EXPECT_EQ(c.woken, 1);
    EXPECT_EQ(c.timed_out, 0);
    ASSERT_EQ(c.durations.size(), 1u);
    EXPECT_EQ(c.durations[0], 3.0);
}

// A machine of one starter: the second step arrives while the first runs,
// and is placed 4 ms after the first one's end reaches the central manager.
TEST(E2eTimeline, AWaitingStepsWaitIsCountedFromTheStartersFreeing) {
    e2e::Timeline t;
    const char* lines[] = {
        "12/27/2026 10:00:00.000 n Received Job node1.1 from schedd",
        "12/27/2026 10:00:00.002 n EVENT step node1.1.0 placed machine=node1",
        "12/27/2026 10:00:00.010 n Received Job node1.2 from schedd",
        "12/27/2026 10:00:00.500 n Got JobCompleted command for node1.1.0",
        "12/27/2026 10:00:00.504 n EVENT step node1.2.0 placed machine=node1",
    };
    for (const char* l : lines) t.readLine(l, Source::Negotiator);
    EXPECT_EQ(t.freedToPlaced(1), std::vector<double>{4.0});
    EXPECT_EQ(t.arrivalToPlaced(1), std::vector<double>{2.0});
    // With two starters the second step never waited for one.
    EXPECT_TRUE(t.freedToPlaced(2).empty());
    EXPECT_EQ(t.arrivalToPlaced(2), (std::vector<double>{2.0, 494.0}));

    std::ostringstream out;
    t.print(out, 1);
    EXPECT_NE(out.str().find("central manager has the job -> a cycle places it"), std::string::npos) << out.str();
    // One starter held 498 ms (median of 498 and no second end): at most
    // about 2 jobs/s.
    EXPECT_NE(out.str().find("each of the 1 starters is held 498.0 ms (median) a step: at most 2.0 jobs/s"),
              std::string::npos)
        << out.str();
}

// Start orders run side by side on the queue to a schedule daemon: the
// bound on the start rate counts the time any is in flight, not the sum.
TEST(E2eTimeline, OverlappingStartOrdersCountTheQueuesBusyTimeOnce) {
    e2e::Timeline t;
    const char* lines[] = {
        "12/27/2026 10:00:00.000 n Sent JOB_START (3) for node1.1.0",
        "12/27/2026 10:00:00.002 n Sent JOB_START (3) for node1.2.0",
        "12/27/2026 10:00:00.004 n Received ack=1 from JOB_START for node1.1.0",
        "12/27/2026 10:00:00.006 n Received ack=1 from JOB_START for node1.2.0",
        "12/27/2026 10:00:00.010 n Sent JOB_START (3) for node1.3.0",
        "12/27/2026 10:00:00.012 n Received ack=1 from JOB_START for node1.3.0",
    };
    for (const char* l : lines) t.readLine(l, Source::Negotiator);
    std::ostringstream out;
    t.print(out, 1);
    // 4, 4 and 2 ms each; busy 6 + 2 ms in all, 8/3 ms per order.
    EXPECT_NE(out.str().find("a start order takes 3.3 ms on average (sent -> ack), at most 2 at once; the queue to its "
                             "schedule daemon is busy 2.7 ms per order, at most 375.0 start orders/s"),
              std::string::npos)
        << out.str();
}

}  // namespace

namespace {

// A history record holds the step id among its strings; the reader's
// stamp and the schedule daemon's log line give one moment, the earlier.
TEST(E2eTimeline, AHistoryRecordNamesItsStepAndTheEarlierMomentCounts) {
    const std::string record = std::string("\0\0\0\x0awqe2e11310\0\0", 16) + "node1.x.1 node1.12" +
                               std::string("\0\0\0\x09node1.3.0\0\0\0", 16) + "No_Class";
    EXPECT_EQ(e2e::stepInRecord(record, "node1"), "node1.3.0");
    EXPECT_EQ(e2e::stepInRecord("node1.", "node1"), "");
    EXPECT_EQ(e2e::stepInRecord("node2.3.0", "node1"), "");

    e2e::Timeline t;
    const long long logged = e2e::stampMs("12/27/2026 10:00:00.500 x");
    t.mark("node1.3.0", e2e::History, logged + 8);
    t.readLine("12/27/2026 10:00:00.500 s EVENT step node1.3.0 history", Source::Schedd);
    t.mark("node1.3.0", e2e::History, logged + 20);
    EXPECT_EQ(t.at("node1.3", e2e::History), logged);
    // The reader's clock counts as the logs' stamps do.
    EXPECT_LT(std::llabs(e2e::nowMs() - e2e::nowMs()), 1000);
    EXPECT_GT(e2e::nowMs(), e2e::stampMs("12/27/2026 00:00:00.000 x"));
}

}  // namespace
