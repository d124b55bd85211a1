/*
 * Tests a growing set of small integers and the amounts built on a timeline of virtual spaces. A
 * numeric amount holds a real value plus one change per space, and a space's value is the real
 * amount with the changes up to that space added; an amount of sets records a whole set per space
 * instead. A range query returns the smallest or largest value, as chosen by setExtreme. The
 * timeline is static state shared by all amounts, so the fixture resets it around each test.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/BitArray.h"
#include "base/ResourceAmount.h"

namespace {

BitArray bits(std::initializer_list<int> members) {
    BitArray b;
    for (int m : members) b.set(m);
    return b;
}

TEST(BitArray, SetClearTestAndGrowth) {
    BitArray b;
    EXPECT_EQ(b.size(), 0);
    EXPECT_FALSE(b.test(0));
    EXPECT_EQ(b.set(130), 0);
    // The size is the highest index ever set plus one, and clearing the member does not shrink it.
    EXPECT_EQ(b.size(), 131);
    EXPECT_TRUE(b[130]);
    EXPECT_FALSE(b[129]);
    b.clear(130);
    EXPECT_FALSE(b.test(130));
    b.clear(5000);  // beyond the size: nothing to clear
    EXPECT_EQ(b.set(-1), -1);
    // kMaxBits is the first index refused at the upper end, just as -1 is at the lower one.
    EXPECT_EQ(b.set(BitVector::kMaxBits), -1);
    EXPECT_FALSE(b.test(-1));
    EXPECT_EQ(b.set_range(3, 70), 0);
    // Both ends belong to the range: 70 - 3 + 1 = 68. A range whose end lies below its start is
    // refused with -1.
    EXPECT_EQ(b.count(), 68);
    EXPECT_EQ(b.set_range(5, 4), -1);
    // The search starts strictly after its argument, so -1 begins at member 0 and passing the last
    // result back walks the set until -1 comes out.
    EXPECT_EQ(b.next(-1), 3);
    EXPECT_EQ(b.next(69), 70);
    EXPECT_EQ(b.next(70), -1);
    EXPECT_EQ(b.last(), 70);
    b.resize(10);  // drops members at or above the new size
    // Members 3 to 9 remain, which are seven.
    EXPECT_EQ(b.count(), 7);
    EXPECT_EQ(b.last(), 9);
    b.clear_all();
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.last(), -1);
}

TEST(BitArray, SetOperationsAndEqualityIgnoreSize) {
    BitArray a = bits({1, 2, 3});
    BitArray b = bits({3, 4, 200});
    EXPECT_EQ(a | b, bits({1, 2, 3, 4, 200}));
    EXPECT_EQ(a & b, bits({3}));
    EXPECT_EQ(a - b, bits({1, 2}));
    EXPECT_EQ(b - a, bits({4, 200}));
    BitArray wide(500);
    wide.set(1);
    EXPECT_EQ(wide, bits({1}));  // same members, different sizes
    EXPECT_NE(wide, bits({2}));
    EXPECT_TRUE((a | b).contains(a));
    // Containment is about subsets: 4 and 200 are missing from a. The empty set is contained in
    // any set.
    EXPECT_FALSE(a.contains(b));
    EXPECT_TRUE(a.contains(BitArray()));
}

struct TextCase {
    std::vector<int> members;
    const char* text;
};

class BitText : public ::testing::TestWithParam<TextCase> {};

// Two neighbours are already written as a range, as in "<5-6,9-11>". The run 63 to 65 checks that
// a range carries on across a multiple of 64.
TEST_P(BitText, RunsAreWrittenAsRanges) {
    BitArray b;
    for (int m : GetParam().members) b.set(m);
    EXPECT_EQ(String(b), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, BitText,
                         ::testing::Values(TextCase{{}, "<>"}, TextCase{{0}, "<0>"},
                                           TextCase{{0, 1, 2, 3, 7}, "<0-3,7>"},
                                           TextCase{{5, 6, 9, 10, 11}, "<5-6,9-11>"},
                                           TextCase{{63, 64, 65, 127}, "<63-65,127>"}));

struct OrderCase {
    std::vector<int> a;
    std::vector<int> b;
    int sign;  // of compare(a, b)
};

class BitOrder : public ::testing::TestWithParam<OrderCase> {};

// The member count decides first, so {0, 1} is above {100}. With equal counts the highest member
// that is in just one of the sets decides: {0, 5} is above {1, 4} because of the 5, and {3} is
// below {200}.
TEST_P(BitOrder, MoreMembersFirstThenTheHighestDifferingMember) {
    const OrderCase& c = GetParam();
    BitArray a, b;
    for (int m : c.a) a.set(m);
    for (int m : c.b) b.set(m);
    int s = BitArray::compare(a, b);
    // Reduced to its sign, since the table fixes the direction of the result and not its size.
    EXPECT_EQ((s > 0) - (s < 0), c.sign);
    EXPECT_EQ(a < b, c.sign < 0);
    EXPECT_EQ(a > b, c.sign > 0);
    EXPECT_EQ(a <= b, c.sign <= 0);
    EXPECT_EQ(BitArray::compare(b, a), -s);
}

INSTANTIATE_TEST_SUITE_P(Table, BitOrder,
                         ::testing::Values(OrderCase{{}, {}, 0}, OrderCase{{0}, {}, 1}, OrderCase{{0, 1}, {100}, 1},
                                           OrderCase{{0, 5}, {1, 4}, 1}, OrderCase{{3}, {200}, -1},
                                           OrderCase{{1, 2}, {1, 2}, 0}));

// Each test starts a timeline of its own.
class Amounts : public ::testing::Test {
protected:
    void SetUp() override { ResourceAmountTime::reset(3); }
    void TearDown() override { ResourceAmountTime::reset(0); }
};

ResourceAmount<int> sample(int selector) {
    ResourceAmount<int> r(2);
    r.setChange(0, 1);
    r.setChange(1, -3);
    r.setChange(2, 4);
    // Selector 0 makes range queries return the smallest value, 1 the largest.
    r.setExtreme(selector);
    return r;
}

// A range of spaces with both ends included, and the answer expected under each selector. Range
// {-1, 0} takes in the real amount 2 and the value 3 of space 0, hence 2 and 3.
struct RangeCase {
    int from;
    int to;
    int smallest;
    int largest;
};

class AmountRanges : public Amounts, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(AmountRanges, SmallestOrLargestValueInTheRange) {
    const RangeCase& c = GetParam();
    // Values by space: 3, 0, 4 (real 2; changes 1, -3, 4).
    EXPECT_EQ(sample(0).getVirtual(c.from, c.to), c.smallest);
    EXPECT_EQ(sample(1).getVirtual(c.from, c.to), c.largest);
}

INSTANTIATE_TEST_SUITE_P(Table, AmountRanges,
                         ::testing::Values(RangeCase{0, 2, 0, 4}, RangeCase{0, 0, 3, 3}, RangeCase{1, 1, 0, 0},
                                           RangeCase{2, 2, 4, 4}, RangeCase{1, 2, 0, 4},
                                           RangeCase{2, 0, 4, 4},     // to below from: the value in from
                                           RangeCase{2, 5, 4, 4},     // spaces without changes keep the value
                                           RangeCase{-1, 0, 2, 3}));  // before space 0: the real amount

TEST_F(Amounts, UpdatesOfTheChanges) {
    ResourceAmount<int> r(10);
    EXPECT_EQ(r.value(5), 10);
    EXPECT_EQ(r.addChange(2, -4), 0);
    // Writing to space 2 creates the spaces before it with a change of 0, so their values stay at
    // the real amount.
    EXPECT_EQ(r.spaces(), 3);
    EXPECT_EQ(r.change(0), 0);
    r.addChange(2, 1);
    EXPECT_EQ(r.change(2), -3);
    EXPECT_EQ(r.value(1), 10);
    EXPECT_EQ(r.value(2), 7);
    EXPECT_EQ(r.setChange(-1, 1), -1);
    r.setReal(1);
    // Changes are kept relative to the real amount: with the real amount at 1 and the change still
    // -3, the value becomes -2.
    EXPECT_EQ(r.value(2), -2);
    r.clearChanges();
    EXPECT_EQ(r.spaces(), 0);
    EXPECT_EQ(r.marked(), 0);
    r.setMarked(1);
    EXPECT_EQ(r.marked(), 1);
}

// Raising for the plan up to the last interfering space: the spaces after
// it keep their value; the undo takes back exactly what was written, even
// after the timeline moved on.
TEST_F(Amounts, RaisedUntilTheLastInterferingSpaceAndTakenBackExactly) {
    struct Case {
        int last;
        int written;     // the space the change went to
        int v0, v1, v2;  // values after the raise
    };
    const Case cases[] = {
        {-1, 0, 5, 5, 5},  // nothing in the plan sees it
        {0, 1, 8, 5, 5},   // space 0 only
        {1, 2, 8, 8, 5},   // spaces 0 and 1
        {2, -1, 8, 8, 8},  // past the timeline: every space sees it
        {7, -1, 8, 8, 8},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.last);
        ResourceAmount<int> r(5);
        r.addChange(1, 2);  // a plan of its own: values 5, 7, 7
        const int before[] = {r.value(0), r.value(1), r.value(2)};
        // The raise goes into the real amount, and a change of -3 in the space after the last
        // interfering one cancels it from there on. For last = 0 the real amount becomes 8 and
        // space 1 goes from +2 to -1, so the values are 8, 7, 7. The returned space is -1 when no
        // cancelling change was needed.
        const int w = r.raiseUntil(3, k.last);
        EXPECT_EQ(w, k.written);
        EXPECT_EQ(r.getReal(), 8);
        // Takes off what the plan itself adds (0, 2 and 2), so the table can list the effect of
        // the raise alone.
        EXPECT_EQ(r.value(0) - (before[0] - 5), k.v0);
        EXPECT_EQ(r.value(1) - (before[1] - 5), k.v1);
        EXPECT_EQ(r.value(2) - (before[2] - 5), k.v2);
        ResourceAmountTime::reset(1);  // the timeline moves on
        // The undo works from the space that raiseUntil returned and not from the current
        // timeline, which is why w has to be kept. With w = 2 it must still correct space 2
        // although the timeline now has one space.
        r.undoRaise(3, w);
        ResourceAmountTime::reset(3);
        EXPECT_EQ(r.getReal(), 5);
        for (int s = 0; s < 3; ++s) EXPECT_EQ(r.value(s), before[s]) << s;
    }
    ResourceAmountUnsigned<unsigned long long, long long> u(10);
    const int w = u.raiseUntil(4, 0);
    EXPECT_EQ(u.value(0), 14ULL);
    // The cancelling change is -4 on an unsigned amount: 14 - 4 gives 10 again from space 1 on.
    EXPECT_EQ(u.value(1), 10ULL);
    u.undoRaise(4, w);
    EXPECT_EQ(u.value(0), 10ULL);
    EXPECT_EQ(u.signedChange(1), 0);
}

TEST_F(Amounts, TextForm) {
    ResourceAmountTime::currentVirtualSpace = 1;
    ResourceAmount<int> r = sample(0);
    r.setRequirement(5);
    // The text lists the changes and not the resulting values. Each change is followed by a blank,
    // so one stands before the line break, and the requirement follows its label without a
    // separator.
    EXPECT_EQ(String(r), "Current virtualSpace : 1\nAmount Real : 2\nVirtual Space : 1 -3 4 \namountRequirement5\n");
    ResourceAmount<int> none(7);
    EXPECT_EQ(String(none), "Current virtualSpace : 1\nAmount Real : 7\nVirtual Space : \namountRequirement0\n");
}

TEST_F(Amounts, UnsignedAmountsTakeSignedChanges) {
    ResourceAmountUnsigned<unsigned long long, long long> mem(1ULL << 40);
    mem.addChange(0, -(1LL << 39));
    mem.addChange(1, 5);
    // 2^40 - 2^39 = 2^39, so the negative change is subtracted properly although the amount type
    // is unsigned.
    EXPECT_EQ(mem.value(0), 1ULL << 39);
    EXPECT_EQ(mem.getVirtual(0, 1), 1ULL << 39);
    EXPECT_EQ(mem.signedChange(0), -(1LL << 39));
    EXPECT_EQ(String(mem),
              "Current virtualSpace : 0\nAmount Real : 1099511627776\nVirtual Space : -549755813888 5 "
              "\namountRequirement0\n");
    ResourceAmount<unsigned long long>& base = mem;
    base.setExtreme(1);
    // Queried through the base class the result is the same kind of sum: 2^39 + 5 in space 1 is
    // the larger of the two values.
    EXPECT_EQ(base.getVirtual(0, 1), (1ULL << 39) + 5);
}

TEST_F(Amounts, SetAmountRangeByTheBitArrayOrdering) {
    ResourceAmountEnh<BitArray> cpus(bits({0, 1, 2, 3}));
    cpus.setSpace(0, bits({0, 1}));
    cpus.setSpace(1, bits({0, 1, 2}));
    cpus.setSpace(2, bits({5}));
    // {5} is the smallest because it has the fewest members, although its member number is the
    // highest.
    EXPECT_EQ(cpus.getVirtual(0, 2), bits({5}));
    EXPECT_EQ(cpus.getVirtual(1, 1), bits({0, 1, 2}));
    cpus.setExtreme(1);
    EXPECT_EQ(cpus.getVirtual(0, 2), bits({0, 1, 2}));
    // With the end below the start, the answer is the set of the starting space, as with numeric
    // amounts.
    EXPECT_EQ(cpus.getVirtual(2, 0), bits({5}));
}

TEST_F(Amounts, SetSpacesCarryTheValueBeforeThem) {
    ResourceAmountEnh<BitArray> cpus(bits({0, 1}));
    EXPECT_EQ(cpus.value(0), bits({0, 1}));  // nothing recorded: the real set
    cpus.setSpace(2, bits({7}));
    EXPECT_EQ(cpus.spaces(), 3);
    // Spaces skipped by setSpace receive the value before them, here the real set. Spaces after
    // the last recorded one keep its set, as space 9 shows.
    EXPECT_EQ(cpus.value(1), bits({0, 1}));
    EXPECT_EQ(cpus.value(9), bits({7}));
    EXPECT_EQ(cpus.setSpace(-1, bits({})), -1);
}

TEST_F(Amounts, ResetVirtualCopiesTheSetBeforeTheSpace) {
    ResourceAmountEnh<BitArray> cpus(bits({0, 1, 2, 3}));
    cpus.setSpace(0, bits({1}));
    cpus.setSpace(1, bits({2}));
    cpus.setSpace(2, bits({3}));
    // Copies the set of space 0 into space 1 and the spaces after it, so the {3} recorded for
    // space 2 is overwritten as well.
    cpus.resetVirtual(1);
    EXPECT_EQ(cpus.value(0), bits({1}));
    EXPECT_EQ(cpus.value(1), bits({1}));
    EXPECT_EQ(cpus.value(2), bits({1}));
    cpus.resetVirtual(0);  // the real set into every space
    for (int k = 0; k < ResourceAmountTime::numberVirtualSpaces; ++k) EXPECT_EQ(cpus.value(k), bits({0, 1, 2, 3}));
    EXPECT_EQ(cpus.spaces(), 3);
}

TEST_F(Amounts, SetTextForm) {
    ResourceAmountEnh<BitArray> cpus(bits({0, 1, 2, 3}));
    EXPECT_EQ(String(cpus), "Current virtualSpace : 0\nAmount Real : <0-3>\nVirtual Space : \namountRequirement<>\n");
    cpus.resetVirtual(0);
    cpus.setRequirement(bits({1}));
    EXPECT_EQ(String(cpus),
              "Current virtualSpace : 0\nAmount Real : <0-3>\nVirtual Space : <0-3> <0-3> <0-3> "
              "\namountRequirement<1>\n");
}

TEST_F(Amounts, MarkedIsTheOnlyVirtualOperation) {
    struct Marked : ResourceAmount<int> {
        int marked() const override { return 42; }
    };
    Marked m;
    const ResourceAmount<int>& r = m;
    EXPECT_EQ(r.marked(), 42);
    // Without a virtual destructor, deleting a derived amount through a base pointer is undefined
    // behaviour. Amounts have to be destroyed as their own type, as the local object m is.
    static_assert(!std::has_virtual_destructor_v<ResourceAmount<int>>);
    static_assert(!std::has_virtual_destructor_v<ResourceAmountEnh<BitArray>>);
}

TEST_F(Amounts, TimelineTimes) {
    EXPECT_EQ(ResourceAmountTime::numberVirtualSpaces, 3);
    EXPECT_EQ(ResourceAmountTime::systemTime(1), 0);
    ResourceAmountTime::setSystemTime(1, 1700000000);
    ResourceAmountTime::setSystemTime(-1, 5);
    EXPECT_EQ(ResourceAmountTime::systemTime(1), 1700000000);
    // A time for a negative space is dropped on writing, and reading a space outside the timeline
    // gives 0.
    EXPECT_EQ(ResourceAmountTime::systemTime(-1), 0);
    EXPECT_EQ(ResourceAmountTime::systemTime(99), 0);
    ResourceAmountTime::reset(2);
    // A reset also clears the recorded times, even for spaces that exist in the new timeline.
    EXPECT_EQ(ResourceAmountTime::systemTime(1), 0);
    EXPECT_EQ(ResourceAmountTime::currentVirtualSpace, 0);
}

}  // namespace
