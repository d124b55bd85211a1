// The category table and parsing category lists into the 64-bit word.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "log/Debug.h"

namespace {

// Checks the table of debug categories and the functions that turn a list of names into a 64-bit
// word and back. Several names share a bit, which shapes the tests: neighbouring values may be
// equal, different names may parse to the same word, and a word turned into text need not give the
// names it was built from. Round trips are therefore compared as words, not as texts.
TEST(DebugFlagTable, NamesAreInBitOrderAndMatchTheConstants) {
    struct Named {
        const char* name;
        uint64_t value;
    };
    // Spot checks across the table, including every shared bit.
    const Named expected[] = {
        {"D_ALWAYS", D_ALWAYS},      {"D_NOHEADER", D_NOHEADER},
        {"D_LOCKING", 0x20},         {"D_NLS", 0x80},
        {"D_XDR", 1ULL << 10},       {"D_SDO", 1ULL << 10},
        {"D_FULLDEBUG", 1ULL << 17}, {"D_NEGOTIATE", 1ULL << 20},
        {"D_SCHEDD", 1ULL << 20},    {"D_STARTD", 1ULL << 20},
        {"D_GUI_DEBUG", 1ULL << 20}, {"D_STARTER", 1ULL << 20},
        {"D_DCE", 1ULL << 30},       {"D_SECURITY", 1ULL << 30},
        {"D_SEVERE", 0x80000000ULL}, {"D_RESERVATION", 1ULL << 32},
        {"D_VEVEZO", 1ULL << 35},    {"D_SANDBOX", 1ULL << 61},
        {"D_RESERVED1", 1ULL << 62}, {"D_RESERVED2", 1ULL << 63},
    };
    // Entries are looked up by name, not position, and found makes a name absent from the table
    // fail instead of being passed over.
    for (const Named& n : expected) {
        bool found = false;
        for (int i = 0; i < kDebugFlagCount; ++i) {
            if (std::strcmp(DebugFlagNames[i], n.name) == 0) {
                EXPECT_EQ(DebugFlagValues[i], n.value) << n.name;
                found = true;
            }
        }
        EXPECT_TRUE(found) << n.name;
    }
    std::set<std::string> names;
    for (int i = 0; i < kDebugFlagCount; ++i) {
        names.insert(DebugFlagNames[i]);
        EXPECT_EQ(__builtin_popcountll(DebugFlagValues[i]), 1) << DebugFlagNames[i];
        if (i > 0) {
            // Less-or-equal, not less: names sharing a bit, such as those on bit 20, stand next to
            // each other with equal values.
            EXPECT_LE(DebugFlagValues[i - 1], DebugFlagValues[i]) << DebugFlagNames[i];
        }
    }
    // A set drops duplicates, so its size equals the table's count only when no name is listed
    // twice.
    EXPECT_EQ(names.size(), static_cast<size_t>(kDebugFlagCount));
    EXPECT_STREQ(DebugFlagNames[0], "D_ALWAYS");
    EXPECT_STREQ(DebugFlagNames[kDebugFlagCount - 1], "D_RESERVED2");
}

// unknown is the expected report: the unrecognised words as they were written, joined by one
// space, or empty when there are none.
struct ParseCase {
    const char* text;
    uint64_t word;
    int unknownCount;
    const char* unknown;
};

class ParseFlagsTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseFlagsTest, ParsesNamesAndReportsUnknownOnes) {
    const ParseCase& c = GetParam();
    // Starts with stray bits so that a parser which only ORs into the word, or leaves it alone for
    // empty or null text, would fail.
    uint64_t word = 0xdead;
    String unknown;
    EXPECT_EQ(dprintf_parse_flags(c.text, &word, &unknown), c.unknownCount);
    EXPECT_EQ(word, c.word);
    EXPECT_STREQ(unknown.c_str(), c.unknown);
}

// Case is ignored, and runs of blanks, tabs, newlines and commas count as one separator. Unknown
// words do not spoil the known ones: "D_LOCKING D_BOGUS LOCKING" still sets D_LOCKING and reports
// the other two.
INSTANTIATE_TEST_SUITE_P(Cases, ParseFlagsTest,
                         ::testing::Values(ParseCase{"D_LOCKING D_FULLDEBUG", D_LOCKING | D_FULLDEBUG, 0, ""},
                                           ParseCase{"d_locking,D_FullDebug", D_LOCKING | D_FULLDEBUG, 0, ""},
                                           ParseCase{"  D_ALWAYS ,, D_XDR\t\n", D_ALWAYS | D_XDR, 0, ""},
                                           ParseCase{"D_SCHEDD D_STARTD", 1ULL << 20, 0, ""},
                                           ParseCase{"D_RESERVED2", 1ULL << 63, 0, ""}, ParseCase{"", 0, 0, ""},
                                           ParseCase{nullptr, 0, 0, ""},
                                           ParseCase{"D_LOCKING D_BOGUS LOCKING", D_LOCKING, 2, "D_BOGUS LOCKING"},
                                           // A name is a whole word, not a prefix.
                                           ParseCase{"D_LOCK D_LOCKINGS", 0, 2, "D_LOCK D_LOCKINGS"}));

// The name has 502 characters; the report must stay under 80 and end in "..." to show the cut, and
// the valid name before it still counts.
TEST(ParseFlags, OverlongNameIsReportedCut) {
    std::string longName = "D_" + std::string(500, 'Z');
    uint64_t word = 0;
    String unknown;
    EXPECT_EQ(dprintf_parse_flags(("D_JOB " + longName).c_str(), &word, &unknown), 1);
    EXPECT_EQ(word, D_JOB);
    EXPECT_LT(unknown.length(), 80);
    EXPECT_TRUE(unknown.endsWith("...")) << unknown.c_str();
}

// D_STARTD comes back as D_NEGOTIATE, as a shared bit is written under one name only.
TEST(ParseFlags, WordTurnsBackIntoNames) {
    EXPECT_STREQ(dprintf_flags_text(D_ALWAYS | D_LOCKING | D_STARTD | D_RESERVED2).c_str(),
                 "D_ALWAYS D_LOCKING D_NEGOTIATE D_RESERVED2");
    uint64_t word = 0;
    // With all 64 bits set, only bits that have a name may appear in the text; a made-up name for
    // another bit would be counted as unknown when parsed back.
    String text = dprintf_flags_text(0xffffffffffffffffULL);
    EXPECT_EQ(dprintf_parse_flags(text.c_str(), &word), 0);
    uint64_t all = 0;
    for (int i = 0; i < kDebugFlagCount; ++i) all |= DebugFlagValues[i];
    EXPECT_EQ(word, all);
    EXPECT_STREQ(dprintf_flags_text(0).c_str(), "");
}

}  // namespace
