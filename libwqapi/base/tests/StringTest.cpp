/*
 * Tests a string class that keeps short texts inside the object and longer ones in a heap block,
 * along with free functions that accept null C strings. The storage tests push texts across the
 * limit by construction, copying, moving, assignment and appending, and check that the contents
 * survive. The others cover text that overlaps its own source, formatting, comparison and
 * out-of-range positions.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/String.h"

namespace {

// Whether the text lives in the object's own inline buffer.
bool inline_storage(const String& s) {
    // The addresses are compared as integers, because the order of pointers into unrelated objects
    // is unspecified in C++.
    auto p = reinterpret_cast<uintptr_t>(s.c_str());
    auto o = reinterpret_cast<uintptr_t>(&s);
    return p >= o && p < o + sizeof(String);
}

struct StorageCase {
    int length;
    bool inline_buffer;
};

class StringStorage : public ::testing::TestWithParam<StorageCase> {};

// The limit lies between 23 and 24 characters, so the table has a case on each side of it.
TEST_P(StringStorage, ShortTextsStayInlineLongerOnesGoToTheHeap) {
    const StorageCase c = GetParam();
    String s(std::string(static_cast<size_t>(c.length), 'x').c_str());
    EXPECT_EQ(s.length(), c.length);
    EXPECT_EQ(inline_storage(s), c.inline_buffer);
    EXPECT_EQ(s.capacity() <= String::kInline - 1, c.inline_buffer);
    // A copy follows the same rule, and so does growing by appending.
    String copy(s);
    EXPECT_EQ(inline_storage(copy), c.inline_buffer);
    String grown;
    // Appending one character at a time makes a long text start inline and change to the heap on
    // the way.
    for (int i = 0; i < c.length; ++i) grown += 'x';
    EXPECT_EQ(grown, s);
    EXPECT_EQ(inline_storage(grown), c.inline_buffer);
}

INSTANTIATE_TEST_SUITE_P(Lengths, StringStorage,
                         ::testing::Values(StorageCase{0, true}, StorageCase{1, true}, StorageCase{23, true},
                                           StorageCase{24, false}, StorageCase{100, false}, StorageCase{5000, false}));

TEST(String, MoveTakesTheHeapBlockAndLeavesTheSourceEmpty) {
    String a(std::string(40, 'a').c_str());
    const char* block = a.c_str();
    String b(std::move(a));
    // The same address after the move shows that the block changed hands and the text was not
    // copied.
    EXPECT_EQ(b.c_str(), block);
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): a moved-from text is empty
    EXPECT_TRUE(inline_storage(a));
    String c("short");
    c = std::move(b);
    // The target held an inline text, so assignment has to replace that with the heap block it
    // takes over.
    EXPECT_EQ(c.c_str(), block);
    EXPECT_EQ(c.length(), 40);
}

// The inline buffer doubles as the heap pointer's place: every change
// between the two forms keeps the text, and a heap text given a short one
// keeps its block.
TEST(String, ChangesBetweenInlineAndHeapTextsKeepTheText) {
    const std::string longText(60, 'L');
    struct Case {
        const char* from;
        const char* to;
    } cases[] = {{"short", longText.c_str()},
                 {longText.c_str(), "short"},
                 {"", longText.c_str()},
                 {longText.c_str(), ""},
                 {longText.c_str(), longText.c_str()}};
    for (const Case& k : cases) {
        String copied(k.from);
        copied = String(k.to);
        EXPECT_STREQ(copied.c_str(), k.to);
        String moved(k.from);
        String source(k.to);
        moved = std::move(source);
        EXPECT_STREQ(moved.c_str(), k.to);
        EXPECT_EQ(moved.length(), static_cast<int>(std::strlen(k.to)));
        String appended(k.from);
        appended += k.to;
        EXPECT_EQ(appended, String((std::string(k.from) + k.to).c_str()));
        // Neither case change alters the length, and strip finds no blanks at the ends of these
        // texts, so the length check below still holds.
        appended.toUpper().toLower();
        appended.strip();
        EXPECT_EQ(appended.length(), static_cast<int>(std::strlen(k.from) + std::strlen(k.to)));
    }
    static_assert(sizeof(String) == 32);
}

TEST(String, AssignmentFromItselfAndFromItsOwnTextKeepsTheText) {
    String s(std::string(30, 'q').c_str());
    String& same = s;
    s = same;
    EXPECT_EQ(s.length(), 30);
    // The source lies inside the block being assigned to, so the text must not be freed or
    // overwritten before it has been read. Of 30 characters, 20 remain.
    s = s.c_str() + 10;  // a pointer into its own heap block
    EXPECT_EQ(s, String(std::string(20, 'q').c_str()));
    String t("abcdef");
    // The same overlap within the inline buffer, where source and target share bytes.
    t = t.c_str() + 2;
    EXPECT_EQ(t, "cdef");
}

TEST(String, Concatenation) {
    String a("left");
    String b("right");
    EXPECT_EQ(a + b, "leftright");
    EXPECT_EQ(a + "-", "left-");
    EXPECT_EQ("-" + b, "-right");
    String s;
    s += "x";
    s += 'y';
    // An int is appended as decimal digits, not as the character with that code.
    s += 42;
    s += String("z");
    // Appending a null pointer adds nothing.
    s += static_cast<const char*>(nullptr);
    EXPECT_EQ(s, "xy42z");
    // Appending a text to itself across the inline limit.
    String grow("0123456789abcdef");
    // Sixteen characters become 32, so the text leaves the inline buffer while it is also the
    // source of the append.
    grow += grow;
    EXPECT_EQ(grow, "0123456789abcdef0123456789abcdef");
    // The source is again the string's own text, this time in its heap block: 32 + 4 = 36.
    grow.append(grow.c_str(), 4);
    EXPECT_EQ(grow.length(), 36);
    EXPECT_TRUE(grow.endsWith("0123"));
}

TEST(String, FormatShortLongAndPositional) {
    EXPECT_EQ(String::format("%d-%s", 7, "x"), "7-x");
    String longer = String::format("%s|%s", std::string(30, 'a').c_str(), std::string(30, 'b').c_str());
    EXPECT_EQ(longer.length(), 61);
    EXPECT_FALSE(inline_storage(longer));
    const char* positional = "%2$s %1$s";  // not a literal: -Wformat rejects positions
    EXPECT_EQ(String::format(positional, "world", "hello"), "hello world");
    EXPECT_EQ(String::format("%s", ""), "");
    EXPECT_EQ(String(-12), "-12");
    // The largest 64-bit unsigned value, which would come out as -1 if it were treated as signed.
    EXPECT_EQ(String(18446744073709551615ULL), "18446744073709551615");
}

struct CmpCase {
    const char* a;
    const char* b;
    int sign;
};

class StrcmpxCases : public ::testing::TestWithParam<CmpCase> {};

int sign(int v) {
    return (v > 0) - (v < 0);
}

TEST_P(StrcmpxCases, NullSortsBelowEveryText) {
    const CmpCase c = GetParam();
    EXPECT_EQ(sign(strcmpx(c.a, c.b)), c.sign);
    // Each pair is also compared in reverse, so the table needs just one order of it.
    EXPECT_EQ(sign(strcmpx(c.b, c.a)), -c.sign);
}

INSTANTIATE_TEST_SUITE_P(Cases, StrcmpxCases,
                         ::testing::Values(CmpCase{nullptr, nullptr, 0}, CmpCase{nullptr, "", -1},
                                           CmpCase{nullptr, "a", -1}, CmpCase{"", "", 0}, CmpCase{"a", "b", -1},
                                           CmpCase{"ab", "a", 1}, CmpCase{"same", "same", 0}));

TEST(String, CaseInsensitiveComparisons) {
    EXPECT_EQ(stricmp("ABC", "abc"), 0);
    EXPECT_LT(stricmp(nullptr, "a"), 0);
    EXPECT_EQ(stricmp(nullptr, nullptr), 0);
    EXPECT_EQ(CmpNoCase(String("Node01"), String("nODE01")), 0);
    // By character code "B" (66) would come before "a" (97); ignoring case puts "a" first.
    EXPECT_LT(CmpNoCase(String("a"), String("B")), 0);
}

TEST(String, StrdupxOfNullIsNull) {
    EXPECT_EQ(strdupx(nullptr), nullptr);
    char* d = strdupx("text");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "text");
    // The copy belongs to the caller and is released with free, not delete.
    std::free(d);
}

TEST(String, SearchAndSubstringsStayInRange) {
    String s("alpha.beta.gamma");
    EXPECT_EQ(s.find('.'), 5);
    // The search starts at position 6, just past the first dot, and the result still counts from
    // the start of the string.
    EXPECT_EQ(s.find('.', 6), 10);
    EXPECT_EQ(s.find('z'), -1);
    EXPECT_EQ(s.find("beta"), 6);
    EXPECT_EQ(s.find("beta", 100), -1);
    EXPECT_EQ(s.rfind('.'), 10);
    EXPECT_EQ(s.substr(6, 4), "beta");
    EXPECT_EQ(s.substr(11), "gamma");
    EXPECT_EQ(s.substr(100), "");
    // A negative start is moved to 0 and the length stays 5; it is not shortened by the three
    // missing places.
    EXPECT_EQ(s.substr(-3, 5), "alpha");
    // An index outside the text, on either side, reads as the zero character.
    EXPECT_EQ(s[-1], '\0');
    EXPECT_EQ(s[1000], '\0');
}

}  // namespace
