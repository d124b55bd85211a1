// The accounting summary's computations: keywords and their bits, dates of
// the command line, selection, and the sums, extremes and averages of the
// sections.
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "Summary.h"

namespace {

// Puts the test process itself in UTC before the first test, because the date functions are called
// here directly and not in a spawned program. tzset makes the C library take up the changed
// variable.
class UtcZone : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};
// The initializer does the registration, before main starts the tests. GoogleTest takes ownership
// of the object, so nothing here deletes it.
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcZone);

// The bits one word gives as a report and as a section; -1 means that it is no keyword of that
// kind.
struct KeywordCase {
    const char* word;
    int report;
    int section;
};

// Group words are the sums of their members: throughput is 4 + 8 + 16 = 28, and all is 31 for the
// five report bits and 2047 for the eleven section bits. "all" is the one word valid as both.
TEST(SummaryKeywords, BitsOfEveryKeywordInAnyCase) {
    const KeywordCase cases[] = {
        {"numeric", 1, -1},        {"resource", 2, -1},     {"AvgThroughput", 4, -1}, {"maxthroughput", 8, -1},
        {"MINTHROUGHPUT", 16, -1}, {"throughput", 28, -1},  {"all", 31, 2047},        {"user", -1, 1},
        {"Group", -1, 2},          {"class", -1, 4},        {"account", -1, 8},       {"unixgroup", -1, 16},
        {"day", -1, 32},           {"WEEK", -1, 64},        {"month", -1, 128},       {"jobid", -1, 256},
        {"jobname", -1, 512},      {"allocated", -1, 1024}, {"bogus", -1, -1},        {"", -1, -1},
    };
    for (const KeywordCase& c : cases) {
        // Each word goes to both functions, so a section name given as a report has to be refused,
        // and the other way round.
        EXPECT_EQ(wqsum::report_bits(c.word), c.report) << c.word;
        EXPECT_EQ(wqsum::section_bits(c.word), c.section) << c.word;
    }
    EXPECT_EQ(wqsum::report_bits(nullptr), -1);
    EXPECT_EQ(wqsum::kDefaultReports, 2);
    // 15 is 1 + 2 + 4 + 8: user, group, class and account.
    EXPECT_EQ(wqsum::kDefaultSections, 15);
}

// upper asks for the last second of the day instead of the first, for the end of a range. seconds
// has a meaning only when result is 0.
struct DateCase {
    const char* text;
    bool upper;
    int result;
    long long seconds;
};

// A two-digit year can fall in either century: 24 is 2024 and 99 is 1999. A bare number is taken
// as seconds since the epoch. 02/30 is refused and not carried over into March, as mktime alone
// would do.
TEST(SummaryDates, DaysBoundsAndSeconds) {
    const DateCase cases[] = {
        {"01/02/2024", false, 0, 1704153600},         // 00:00:00
        {"01/02/2024", true, 0, 1704153600 + 86399},  // 23:59:59
        {"01/02/24", false, 0, 1704153600},
        {"12/31/99", false, 0, 946598400},
        {"1700000000", false, 0, 1700000000},
        {"02/30/2024", false, -1, 0},
        {"13/01/2024", false, -1, 0},
        {"01/02", false, -1, 0},
        {"01/02/2024x", false, -1, 0},
        {"01/02/202", false, -1, 0},
        {"", false, -1, 0},
        {"tomorrow", false, -1, 0},
    };
    for (const DateCase& c : cases) {
        long long t = 0;
        EXPECT_EQ(wqsum::parse_date(c.text, c.upper, &t), c.result) << c.text;
        // After a failure the test makes no demand on what t holds.
        if (c.result == 0) {
            EXPECT_EQ(t, c.seconds) << c.text;
        }
    }
}

// Builds a step from offsets in seconds. A started or completed of 0 means that it did not happen,
// so neither can be placed at the base time itself. The job needs the form host.number:
// "sched.test.7" gives the submitting host "sched.test" and the step "sched.test.7.0".
wqsum::StepRecord record(const std::string& job, const std::string& user, const std::string& cls, long long queued,
                         long long started, long long completed, double cpu) {
    wqsum::StepRecord r;
    r.jobId = job;
    r.submitHost = job.substr(0, job.rfind('.'));
    r.stepId = job + ".0";
    r.jobName = "name";
    r.user = user;
    r.group = "g";
    r.unixGroup = "staff";
    r.jobClass = cls;
    r.account = "a";
    // Times count from Monday 01/01/2024 00:00:00 UTC.
    constexpr long long kBase = 1704067200;
    r.queued = kBase + queued;
    // The zero is kept as zero; adding the base would turn a step that did not run into one
    // started at midnight.
    r.started = started ? kBase + started : 0;
    r.dispatched = r.started;
    r.completed = completed ? kBase + completed : 0;
    r.jobCpu = cpu;
    // One second of starter CPU, kept apart from jobCpu: the sums expected below, such as 4 + 8 =
    // 12, do not contain it.
    r.starterCpu = started ? 1 : 0;
    // Without a start the host list stays empty, which the allocated section shows as "(none)".
    if (started) r.hosts = {"node1.test"};
    return r;
}

TEST(SummarySelection, EachFilterAlone) {
    wqsum::StepRecord r = record("sched.test.7", "bob", "large", 1000, 1010, 1110, 5);
    // Has to equal the base inside record(), since the bounds below are compared with the times
    // made there.
    constexpr long long kBase = 1704067200;
    struct Case {
        const char* what;
        wqsum::Filter f;
        bool selected;
    };
    // Gives a default filter with just the named fields changed, so a wrong answer points at that
    // one criterion.
    auto with = [](auto set) {
        wqsum::Filter f;
        set(f);
        return f;
    };
    // Both ends of a range are inclusive: the step queued at 1000 passes from 1000 but not from
    // 1001, and the one completed at 1110 passes up to 1110. Of allocated and allocatedFull one
    // match is enough. A job id may shorten its host, but a bare number is not enough here, and
    // "sched.test.70" does not match job 7.
    const Case cases[] = {
        {"nothing", wqsum::Filter{}, true},
        {"user", with([](wqsum::Filter& f) { f.user = "bob"; }), true},
        {"other user", with([](wqsum::Filter& f) { f.user = "alice"; }), false},
        {"class", with([](wqsum::Filter& f) { f.jobClass = "small"; }), false},
        {"group", with([](wqsum::Filter& f) { f.group = "g"; }), true},
        {"unix group", with([](wqsum::Filter& f) { f.unixGroup = "wheel"; }), false},
        {"short host", with([](wqsum::Filter& f) { f.allocated = "node1"; }), true},
        {"full host", with([](wqsum::Filter& f) { f.allocated = "x", f.allocatedFull = "node1.test"; }), true},
        {"other host", with([](wqsum::Filter& f) { f.allocated = "node2"; }), false},
        {"job", with([](wqsum::Filter& f) { f.job = "sched.test.7"; }), true},
        {"job short host", with([](wqsum::Filter& f) { f.job = "sched.7"; }), true},
        {"other job", with([](wqsum::Filter& f) { f.job = "sched.test.70"; }), false},
        {"job without host", with([](wqsum::Filter& f) { f.job = "7"; }), false},
        {"queued after", with([](wqsum::Filter& f) { f.queuedFrom = kBase + 1000; }), true},
        {"queued too early", with([](wqsum::Filter& f) { f.queuedFrom = kBase + 1001; }), false},
        {"queued before", with([](wqsum::Filter& f) { f.queuedTo = kBase + 999; }), false},
        {"completed in", with([](wqsum::Filter& f) { f.completedFrom = kBase + 1100, f.completedTo = kBase + 1110; }),
         true},
        {"completed after", with([](wqsum::Filter& f) { f.completedTo = kBase + 1109; }), false},
    };
    for (const Case& c : cases) EXPECT_EQ(wqsum::selected(r, c.f), c.selected) << c.what;
}

// h.3 has no start, which separates what is counted for every step from what is counted only for
// those that ran.
TEST(SummarySections, SumsExtremesAndAveragesOfStepsThatRan) {
    wqsum::Summary s;
    s.add(record("h.1", "alice", "small", 1000, 1010, 1110, 4));  // queue 10, run 100
    s.add(record("h.2", "alice", "small", 1000, 1030, 1330, 8));  // queue 30, run 300
    s.add(record("h.3", "alice", "large", 1000, 0, 0, 0));        // never ran
    s.add(record("h.4", "bob", "large", 2000, 2100, 2150, 2));    // queue 100, run 50
    ASSERT_EQ(s.steps(), 4);
    const auto& users = s.section(wqsum::BY_USER);
    ASSERT_EQ(users.size(), 2u);
    const wqsum::Stats& a = users.at("alice");
    // h.3 counts among alice's jobs and steps but not in ran.
    EXPECT_EQ(a.jobs.size(), 3u);
    EXPECT_EQ(a.steps, 3);
    EXPECT_EQ(a.ran, 2);
    EXPECT_DOUBLE_EQ(a.jobCpu, 12);
    EXPECT_DOUBLE_EQ(a.queueMin, 10);
    EXPECT_DOUBLE_EQ(a.queueMax, 30);
    EXPECT_DOUBLE_EQ(a.runSum, 400);
    // h.3's CPU time of 0 is left out, or the minimum would be 0 and not 4.
    EXPECT_DOUBLE_EQ(a.cpuMin, 4);
    EXPECT_DOUBLE_EQ(a.cpuMax, 8);
    const auto& classes = s.section(wqsum::BY_CLASS);
    EXPECT_EQ(classes.at("large").steps, 2);
    EXPECT_EQ(classes.at("large").ran, 1);
    EXPECT_EQ(s.section(wqsum::BY_ALLOCATED).at("node1.test").steps, 3);
    // A step without hosts still gets a row, so the section's steps add up to 4.
    EXPECT_EQ(s.section(wqsum::BY_ALLOCATED).at("(none)").steps, 1);
    // h.3 has zero start and completion times; a single day shows that these make no entry for
    // 1970.
    EXPECT_EQ(s.section(wqsum::BY_DAY).size(), 1u);
    EXPECT_EQ(s.section(wqsum::BY_DAY).begin()->first, "01/01/2024");
    EXPECT_EQ(s.section(wqsum::BY_MONTH).begin()->first, "01/2024");
    // A week begins on its Sunday.
    EXPECT_EQ(s.section(wqsum::BY_WEEK).begin()->first, "12/31/2023");

    const std::string resource = s.render(wqsum::RESOURCE, wqsum::BY_USER);
    EXPECT_NE(resource.find("alice      3      3       00:00:12"), std::string::npos) << resource;
    EXPECT_NE(resource.find("TOTAL      4      4       00:00:14"), std::string::npos) << resource;
    // NUMERIC with no other report gives the resource table in seconds. Combined with a throughput
    // report, as below, it changes the form of that report's times.
    const std::string numeric = s.render(wqsum::NUMERIC, wqsum::BY_USER);
    EXPECT_NE(numeric.find("alice      3      3             12"), std::string::npos) << numeric;
    const std::string avg = s.render(wqsum::AVG_THROUGHPUT | wqsum::NUMERIC, wqsum::BY_CLASS);
    // small: queue (10+30)/2, run (100+300)/2, cpu (4+8)/2.
    EXPECT_NE(avg.find("small      2      2      2             20            200              6"), std::string::npos)
        << avg;
    // Each column has its own extreme, and they need not be of one step: the queue time 100 is
    // from h.4, the run time 300 and the CPU time 8 from h.2.
    const std::string max = s.render(wqsum::MAX_THROUGHPUT | wqsum::NUMERIC, wqsum::BY_CLASS);
    EXPECT_NE(max.find("TOTAL      4      4      3            100            300              8"), std::string::npos)
        << max;
    // Queue time 10 is from h.1, run time 50 and CPU time 2 from h.4. Were h.3 included, zeros
    // would win.
    const std::string min = s.render(wqsum::MIN_THROUGHPUT | wqsum::NUMERIC, wqsum::BY_CLASS);
    EXPECT_NE(min.find("TOTAL      4      4      3             10             50              2"), std::string::npos)
        << min;
    // With no step added, even all reports of all sections give no text, not empty tables.
    EXPECT_EQ(wqsum::Summary().render(31, 2047), "");
}

TEST(SummaryText, CpuTimesAndLongEntries) {
    // 3725 = 3600 + 2 * 60 + 5.
    EXPECT_EQ(wqsum::cpu_text(3725, false), "01:02:05");
    EXPECT_EQ(wqsum::cpu_text(3725, true), "3725");
    EXPECT_EQ(wqsum::cpu_text(0, false), "00:00:00");
    // Hours are not folded into days and grow past two digits.
    EXPECT_EQ(wqsum::cpu_text(360000, false), "100:00:00");
    wqsum::StepRecord r = record("h.5", "carol", "small", 1000, 1010, 1110, 65);
    // A nonzero value, so that its absence from the plain entry comes from the level asked for and
    // not from an empty field.
    r.jobUsage.ru_maxrss = 4242;
    // The second argument sets the detail: 2 gives the plain entry, 3 adds the resource usage.
    const std::string plain = wqsum::long_entry(r, 2);
    EXPECT_NE(plain.find("Job Step: h.5.0"), std::string::npos) << plain;
    EXPECT_NE(plain.find("Owner: carol"), std::string::npos);
    EXPECT_NE(plain.find("Allocated Hosts: node1.test"), std::string::npos);
    EXPECT_EQ(plain.find("Step Maxrss"), std::string::npos);
    const std::string detailed = wqsum::long_entry(r, 3);
    EXPECT_NE(detailed.find("Step Maxrss: 4242"), std::string::npos) << detailed;
}

}  // namespace
