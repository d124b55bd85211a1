// The value syntaxes of the job command file, each as a table of texts
// that fit and texts that do not.
#include "../internal/JcfValues.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "../internal/JcfKeywords.h"
#include "jcf/JobCommandFile.h"
#include "records/Adapter.h"

using namespace jcf;

namespace {

// Row type shared by the time, size and start date tables. The value is compared only when ok is
// true, so the 0 in refused rows says nothing about what the parser leaves in its output.
struct Num {
    const char* text;
    long long value;  // expected; ignored for refused texts
    bool ok;
};

TEST(JcfValues, TimeValues) {
    // Fields count from the right: 1:30 is 60 + 30 = 90 seconds. The leading field has no upper
    // bound of 24 or 60, so 100:00:00 gives 360000, while a later field of 60 is refused. A
    // fraction is cut off, not rounded, so 10.75 gives 10. Both words for no limit give -1, which
    // is why a negative number has to be refused as text.
    const Num cases[] = {
        {"30", 30, true},
        {"1:30", 90, true},
        {"1:00:00", 3600, true},
        {"100:00:00", 360000, true},
        {"00:00:10.75", 10, true},
        {"unlimited", -1, true},
        {"RLIM_INFINITY", -1, true},
        {"", 0, false},
        {"1:60", 0, false},
        {"1:00:60", 0, false},
        {"a", 0, false},
        {"1:2:3:4", 0, false},
        {":30", 0, false},
        {"1.", 0, false},
        {"-5", 0, false},
        {"99999999999999999999", 0, false},
    };
    for (const Num& c : cases) {
        // No row expects -7, so a parser that returns true without storing a result fails the
        // comparison. Starting from -1 would hide that for the unlimited rows.
        long long v = -7;
        std::string why;
        EXPECT_EQ(parseTimeValue(c.text, v, why), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
        // A refusal must also fill in the reason.
        if (!c.ok) {
            EXPECT_FALSE(why.empty()) << c.text;
        }
    }
}

TEST(JcfValues, SizeValues) {
    // Units are powers of 1024 and a w unit counts words of 4 bytes: 3w is 12, and 1.5mb is 3 *
    // 2^19 = 1572864. 7eb still fits in a signed 64-bit value, but 8eb would be 2^63. 1ew is
    // refused although 4 * 2^60 is less than the accepted 7eb, so that refusal is not a matter of
    // range.
    const Num cases[] = {
        {"100", 100, true},        {"1kb", 1024, true},
        {"2 MB", 2LL << 20, true}, {"1.5mb", 3LL << 19, true},
        {"3w", 12, true},          {"1 GW", 4LL << 30, true},
        {"7eb", 7LL << 60, true},  {"unlimited", -1, true},
        {"1xb", 0, false},         {"mb", 0, false},
        {"8eb", 0, false},  // past the largest size
        {"1ew", 0, false},         {"99999999999999999999", 0, false},
        {"-1", 0, false},
    };
    for (const Num& c : cases) {
        long long v = -7;
        std::string why;
        EXPECT_EQ(parseSizeValue(c.text, 1, v, why), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    // The default unit multiplies a bare number, so the result is 5 * 1024 = 5120 and not a count
    // of units.
    long long kb = 0;
    std::string why;
    ASSERT_TRUE(parseSizeValue("5", 1024, kb, why));
    EXPECT_EQ(kb, 5120);  // a default unit applies without a written one
}

TEST(JcfValues, LimitPairs) {
    // The hard limit comes first, and a single value sets both. The soft limit may not exceed the
    // hard one. Since unlimited is stored as -1, a plain numeric comparison would get
    // "unlimited,10" and "10,unlimited" the wrong way round; these two rows guard against that.
    struct Case {
        const char* text;
        bool time;
        long long hard, soft;
        bool ok;
    } cases[] = {
        {"1:00,30", true, 60, 30, true},
        {"10mb", false, 10LL << 20, 10LL << 20, true},
        {" 2gb , 1gb ", false, 2LL << 30, 1LL << 30, true},
        {"unlimited,10", true, -1, 10, true},
        {"5,10", true, 0, 0, false},
        {"1,2,3", true, 0, 0, false},
        {",5", true, 0, 0, false},
        {"5,", true, 0, 0, false},
        {"10,unlimited", true, 0, 0, false},
    };
    for (const Case& c : cases) {
        LimitPair p;
        std::string why;
        EXPECT_EQ(parseLimit(c.text, c.time, p, why), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(p.hard, c.hard) << c.text;
            EXPECT_EQ(p.soft, c.soft) << c.text;
        }
    }
}

// Fixes the time zone to UTC for each test, because the expected values are absolute seconds and
// local dates would shift with the zone of the machine. The old setting is put back afterwards,
// since the environment is shared by the whole process.
class StartDate : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        // Copied at once, because the pointer from getenv may no longer be valid after setenv.
        if (tz) saved_ = tz;
        // Kept apart from the text so that an unset TZ can be told from an empty one when
        // restoring.
        had_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the changed TZ.
        tzset();
    }
    void TearDown() override {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string saved_;
    bool had_ = false;
};

TEST_F(StartDate, DatesTimesAndBoth) {
    const time_t now = 1167562800;  // 12/31/2006 11:00:00 UTC
    // A date alone means its midnight, and a time alone is added to the current day: 1167523200 +
    // 10 * 3600 = 1167559200. That is an hour before now, so a time already past stays on today
    // and does not move to tomorrow. Date and time may come in either order. 02/30 is refused, not
    // carried over into March as mktime would do.
    const Num cases[] = {
        {"12/31/2006", 1167523200, true},  // that day's midnight
        {"10:00", 1167559200, true},       // today
        {"12/31/2006 10:00", 1167559200, true},
        {"10:00:30 12/31/2006", 1167559230, true},
        {"01/02/07 00:00", 1167696000, true},  // two-digit year
        {"02/30/2007", 0, false},
        {"13/01/2007", 0, false},
        {"25:00", 0, false},
        {"12/31/2006 10:00 x", 0, false},
        {"10:00 11:00", 0, false},
        {"01/01/2040", 0, false},  // past what a step time holds
        {"tomorrow", 0, false},
        {"1/1/1", 0, false},
    };
    for (const Num& c : cases) {
        long long when = 0;
        std::string why;
        EXPECT_EQ(parseStartDate(c.text, now, when, why), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(when, c.value) << c.text;
        }
    }
}

TEST(JcfValues, NodeCounts) {
    // One number sets both ends, and a missing minimum becomes 1, but a missing maximum is
    // refused. Equal ends are valid, reversed ends and zero are not, and 99999999999 does not fit
    // in an int.
    struct Case {
        const char* text;
        int min, max;
        bool ok;
    } cases[] = {
        {"2", 2, 2, true},    {"2,4", 2, 4, true},    {",4", 1, 4, true},           {" 3 , 3 ", 3, 3, true},
        {"4,2", 0, 0, false}, {"0", 0, 0, false},     {"2,", 0, 0, false},          {"a", 0, 0, false},
        {",", 0, 0, false},   {"1,2,3", 0, 0, false}, {"99999999999", 0, 0, false},
    };
    for (const Case& c : cases) {
        int lo = 0, hi = 0;
        std::string why;
        EXPECT_EQ(parseNode(c.text, lo, hi, why), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(std::make_pair(lo, hi), std::make_pair(c.min, c.max)) << c.text;
        }
    }
}

TEST(JcfValues, TaskGeometry) {
    // The task numbers of all groups together must be 0 to n-1, each used once, in any order.
    // "{(0,1) (3)}" names three tasks, so 0 to 2 is required and 3 is refused.
    struct Case {
        const char* text;
        const char* reason;  // a part of the reason; null when the text is valid
        size_t groups;
    } cases[] = {
        {"{(0,1) (2)}", nullptr, 2},  {"{(0,2) (1)}", nullptr, 2},      {" { (0) } ", nullptr, 1},
        {"{(3,1,0)(2)}", nullptr, 2}, {"", "have to be given", 0},      {"(0)", "start with", 0},
        {"{(0)", "end with", 0},      {"{(0)} x", "after the", 0},      {"{((0))}", "nested", 0},
        {"{0}", "expected", 0},       {"{(0,1}", "no matching", 0},     {"{}", "within parentheses", 0},
        {"{(,)}", "empty", 0},        {"{(a)}", "unsigned integer", 0}, {"{(0,1) (3)}", "exactly 0 to 2", 0},
        {"{(0,1)(1)}", "twice", 0},   {"{(0 1)}", "blank", 0},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<int>> g;
        std::string why;
        bool ok = parseTaskGeometry(c.text, g, why);
        EXPECT_EQ(ok, c.reason == nullptr) << c.text << ": " << why;
        if (c.reason) {
            // Matches a fragment of the message, so rewording a reason in the parser can break
            // this table.
            EXPECT_NE(why.find(c.reason), std::string::npos) << c.text << ": " << why;
        } else {
            EXPECT_EQ(g.size(), c.groups) << c.text;
        }
    }
}

TEST(JcfValues, NetworkStatements) {
    // An empty or absent field keeps its default: shared, IP, average level and one instance, as
    // "eth0" shows. The adapter name is required, and giving the same setting twice is refused.
    struct Case {
        const char* text;
        bool ok;
        int sharing, subsystem, level, instances;
    } cases[] = {
        {"fl_single,,US,low", true, AdapterReq::SHARED, AdapterReq::US, AdapterReq::LOW, 1},
        {"sn_all,not_shared,US,HIGH,instances=2", true, AdapterReq::NOT_SHARED, AdapterReq::US, AdapterReq::HIGH, 2},
        {"x,,IP,,instances=max", true, AdapterReq::SHARED, AdapterReq::IP, AdapterReq::AVERAGE, kJcfInstancesMax},
        {"eth0", true, AdapterReq::SHARED, AdapterReq::IP, AdapterReq::AVERAGE, 1},
        {"x,low", false, 0, 0, 0, 0},  // a level needs user space
        {"x,foo", false, 0, 0, 0, 0},
        {"x,shared,shared", false, 0, 0, 0, 0},
        {"x,instances=0", false, 0, 0, 0, 0},
        {"x,instances", false, 0, 0, 0, 0},
        {",shared", false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        NetworkSpec n;
        std::string why;
        EXPECT_EQ(parseNetwork(c.text, n, why), c.ok) << c.text;
        // Refused rows hold only filler zeros in the remaining columns.
        if (!c.ok) continue;
        EXPECT_EQ(n.sharing, c.sharing) << c.text;
        EXPECT_EQ(n.subsystem, c.subsystem) << c.text;
        EXPECT_EQ(n.level, c.level) << c.text;
        EXPECT_EQ(n.instances, c.instances) << c.text;
    }
}

TEST(JcfValues, Resources) {
    std::vector<ResourceSpec> r;
    std::string why;
    ASSERT_TRUE(parseResources("ConsumableCpus(2) ConsumableMemory(512 mb) Licenses( 3 )", r, why)) << why;
    // Has to stop the test on failure, since the lines below index three elements.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].amount, 2u);
    EXPECT_EQ(r[1].amount, 512ull << 20);
    EXPECT_EQ(r[2].name, "Licenses");
    EXPECT_EQ(r[2].amount, 3u);
    // The vector still holds three entries from the first call; finding the new amount at index 0
    // shows that old entries do not stay in front.
    ASSERT_TRUE(parseResources("ConsumableVirtualMemory(2)", r, why));
    EXPECT_EQ(r[0].amount, 2ull << 20);  // megabytes without a unit
    // Repeated names, zero memory, an empty text and a missing blank between two resources are all
    // refused.
    for (const char* bad : {"ConsumableCpus", "ConsumableCpus(x)", "1abc(2)", "ConsumableMemory(0)",
                            "ConsumableCpus(1) ConsumableCpus(2)", "ConsumableCpus(1", "", "A(1)B(2)"}) {
        EXPECT_FALSE(parseResources(bad, r, why)) << bad;
    }
}

TEST(JcfValues, Environment) {
    // Laid out like environ: the closing null pointer marks the end, as no count is passed.
    const char* const env[] = {"HOME=/home/alice", "PATH=/bin", "SECRET=x", nullptr};
    // An exclusion holds whether it stands before or after copy_all. An explicit assignment wins
    // over a later $PATH copy, and the last of two assignments stays. Copying an unset variable is
    // valid and adds nothing.
    struct Case {
        const char* text;
        std::vector<std::string> want;
        bool ok;
    } cases[] = {
        {"COPY_ALL; !SECRET; A=1", {"HOME=/home/alice", "PATH=/bin", "A=1"}, true},
        {"!SECRET; copy_all", {"HOME=/home/alice", "PATH=/bin"}, true},
        {"$HOME; B = 2 ;", {"HOME=/home/alice", "B=2"}, true},
        {"PATH=/usr/bin; $PATH", {"PATH=/usr/bin"}, true},
        {"X=1; X=2", {"X=2"}, true},
        {"$NOT_SET", {}, true},
        {"EMPTY=", {"EMPTY="}, true},
        {"1A=2", {}, false},
        {"$", {}, false},
        {"foo", {}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> out;
        std::string why;
        EXPECT_EQ(parseEnvironment(c.text, env, out, why), c.ok) << c.text;
        if (c.ok) {
            // Compares whole vectors, so order counts: copied variables come in the order of env,
            // followed by A=1.
            EXPECT_EQ(out, c.want) << c.text;
        }
    }
}

TEST(JcfValues, Names) {
    for (const char* good : {"step1", "_x", "Prepare_2"}) EXPECT_TRUE(isStepName(good)) << good;
    // T, true and CC_NOTRUN are made of permitted characters and are refused as whole words.
    for (const char* bad : {"", "1step", "a.b", "a b", "T", "true", "CC_NOTRUN", "x-y"})
        EXPECT_FALSE(isStepName(bad)) << bad;
    EXPECT_FALSE(isStepName(std::string(256, 'a')));
    EXPECT_TRUE(isPlainName("small"));
    EXPECT_FALSE(isPlainName("a b"));
    EXPECT_FALSE(isPlainName("a,b"));
}

TEST(JcfKeywordTable, EveryKeywordOnceAndFoundWithoutCase) {
    for (int k = 0; k < kKeywordCount; ++k) {
        const KeywordDef& d = keyword_def(static_cast<Kw>(k));
        // The table is indexed by the enum value, so its entries must stand in the same order as
        // Kw.
        EXPECT_EQ(static_cast<int>(d.kw), k) << d.name;
        // Compares addresses: the lookup must return the table entry itself. Two entries with the
        // same name would fail here, because one text can lead to only one of them.
        EXPECT_EQ(find_keyword(d.name), &d) << d.name;
        EXPECT_EQ(find_keyword(lower(d.name)), &d) << d.name;
    }
    EXPECT_EQ(find_keyword("CPU_LIMIT"), &keyword_def(Kw::CpuLimit));
    EXPECT_EQ(find_keyword("owner"), nullptr);
    EXPECT_EQ(find_keyword(std::string(100, 'a')), nullptr);
    // Words next to a keyword in the order of names are not keywords.
    for (const char* near : {"", "a", "job", "job_nam", "job_namex", "queue ", "queues", "zzz", "network.", "~"})
        EXPECT_EQ(find_keyword(near), nullptr) << near;
    EXPECT_EQ(find_keyword("QUEUE"), &keyword_def(Kw::Queue));
    EXPECT_EQ(find_keyword("Network.mpi"), &keyword_def(Kw::NetworkMpi));
}

}  // namespace
