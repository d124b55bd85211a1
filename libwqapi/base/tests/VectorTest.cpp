/*
 * Checks the growable vectors SimpleVector and VectorArray at their limits, then the XDR form of
 * Vector. The first part follows size, capacity and growth step through resizing, indexing,
 * insertion, removal, searching and copying, where a step of 0 means that the slots cannot grow.
 * The second part uses a fixture with one buffer and one XDR handle: a test encodes, destroys the
 * handle, sets it up again for decoding over the same bytes and compares the outcome. Malformed
 * input is copied straight into that buffer.
 */
#include <gtest/gtest.h>

#include <rpc/xdr.h>

#include <cstring>
#include <vector>

#include "base/SimpleVector.h"
#include "base/VectorArray.h"
#include "xdr/Vector.h"
#include "xdr/WqStream.h"

namespace {

// resize: each row starts from a vector of capacity 4 holding 0..count-1.
struct ResizeCase {
    int step;
    int count;
    // The size asked for; result repeats it on success and is -1 on refusal.
    int n;
    int result;
    int capacity;  // after
    int size;      // after
};

class ResizeCases : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(ResizeCases, GrowsByTheStepOrRefuses) {
    const ResizeCase c = GetParam();
    SimpleVector<int> v(4, c.step);
    // Writing through the index raises the size to count. No row has a count above 4, so this loop
    // never grows the vector.
    for (int i = 0; i < c.count; ++i) v[i] = i;
    EXPECT_EQ(v.resize(c.n), c.result);
    EXPECT_EQ(v.capacity(), c.capacity);
    EXPECT_EQ(v.size(), c.size);
    // The elements that were in use survive a growth.
    for (int i = 0; i < c.count && i < v.size(); ++i) EXPECT_EQ(v[i], i);
}

// Slots grow as soon as n reaches the capacity, not only when it passes it: 3 of 4 stays, 4 of 4
// with step 5 gives 4 + 5 = 9, and 10 with step 3 gives 13. With step 0 the same requests return
// -1 and leave size and capacity alone.
INSTANTIATE_TEST_SUITE_P(Table, ResizeCases,
                         ::testing::Values(ResizeCase{5, 3, -1, -1, 4, 3},  // negative size
                                           ResizeCase{5, 3, 2, 2, 4, 2},    // truncates without freeing
                                           ResizeCase{0, 3, 3, 3, 4, 3},    // below the capacity: no growth needed
                                           ResizeCase{0, 4, 4, -1, 4, 4},   // at the capacity with step 0: refused
                                           ResizeCase{0, 0, 9, -1, 4, 0},   // beyond, step 0
                                           ResizeCase{5, 4, 4, 4, 9, 4},    // at the capacity: n + step
                                           ResizeCase{3, 2, 10, 10, 13, 10}));

TEST(SimpleVector, WritingSlotTenOfAnEmptyVectorWithStepFive) {
    SimpleVector<int> v(0, 5);
    // Index 10 is beyond the 0 slots, so the capacity becomes 10 + 5 = 15, while the size only
    // reaches the written index plus one, 11.
    v[10] = 7;
    EXPECT_EQ(v.capacity(), 15);
    EXPECT_EQ(v.size(), 11);
    EXPECT_EQ(v[10], 7);
    EXPECT_EQ(v[3], 0);  // fresh slots are value-initialised
}

TEST(SimpleVector, AWriteThatCannotGrowGetsTheLastSlot) {
    SimpleVector<int> v(4, 0);
    // Comparing addresses shows which slot the reference stands for, whatever values are stored.
    // Such a write lands on the last element's slot, so callers that must not overwrite it use
    // insert.
    EXPECT_EQ(&v[4], &v[3]);
    EXPECT_EQ(&v[100], &v[3]);
    EXPECT_EQ(v.capacity(), 4);
}

TEST(SimpleVector, OutOfRangeReadsGiveTheFirstSlot) {
    SimpleVector<int> v(4, 0);
    v[0] = 11;
    v[1] = 22;
    // The const reference selects the reading operator, which cannot grow the vector and falls
    // back to the first slot, not the last.
    const SimpleVector<int>& cv = v;
    EXPECT_EQ(&cv[-1], &cv[0]);
    EXPECT_EQ(&cv[4], &cv[0]);
    EXPECT_EQ(&v[-5], &v[0]);
    EXPECT_EQ(v.size(), 2);  // a negative index does not extend the count
    EXPECT_EQ(cv[1], 22);
}

TEST(SimpleVector, AccessToAVectorWithoutSlotsTouchesNoSlots) {
    SimpleVector<int> v(0, 0);
    v[3] = 9;  // cannot grow: a scratch element takes the write
    EXPECT_EQ(v.size(), 0);
    EXPECT_EQ(v.capacity(), 0);
    const SimpleVector<int>& cv = v;
    // The 9 written above must not show up in a later read.
    EXPECT_EQ(cv[0], 0);
    EXPECT_EQ(v.insert(1), -1);
}

TEST(SimpleVector, InsertAppendsAndRefusesWhenFull) {
    SimpleVector<String> v(2, 0);
    EXPECT_EQ(v.insert(String("a")), 0);
    EXPECT_EQ(v.insert(String("b")), 1);
    // On success insert returns the new index. When full it returns -1, where the index operator
    // would redirect the write to the last slot.
    EXPECT_EQ(v.insert(String("c")), -1);
    EXPECT_EQ(v.size(), 2);
    EXPECT_EQ(v[1], "b");  // the last element is not overwritten
}

TEST(SimpleVector, InsertingAVectorGrowsOnceAndKeepsOrder) {
    SimpleVector<int> a(2, 1);
    a.insert(1);
    a.insert(2);
    SimpleVector<int> b(3, 0);
    for (int x : {3, 4, 5}) b.insert(x);
    // The two slots of a are taken and b brings three elements, so the last index becomes 4 and
    // the capacity 4 + 1 = 5.
    a.insert(b);
    ASSERT_EQ(a.size(), 5);
    EXPECT_EQ(a.capacity(), 4 + 1 + 0);  // one growth to the last index plus the step
    for (int i = 0; i < 5; ++i) EXPECT_EQ(a[i], i + 1);
    // Source and target are the same, so the number of elements to copy must be fixed before the
    // size changes, and growth must not lose the slots being read. The result is 1 to 5 twice;
    // index 7 holds 7 % 5 + 1 = 3.
    a.insert(a);  // onto itself
    ASSERT_EQ(a.size(), 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(a[i], i % 5 + 1);
    // A vector that cannot take every element takes none.
    SimpleVector<int> full(3, 0);
    full.insert(9);
    // Two slots are free and b has three elements, so nothing is copied rather than a part.
    full.insert(b);
    EXPECT_EQ(full.size(), 1);
}

struct RemoveCase {
    int index;
    int result;
    std::vector<int> ordered;  // after remove
    std::vector<int> fast;     // after fast_remove
};

class RemoveCases : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(RemoveCases, RemoveKeepsOrderFastRemoveMovesTheLast) {
    const RemoveCase c = GetParam();
    SimpleVector<int> a(0, 4), b(0, 4);
    for (int x : {10, 20, 30, 40}) {
        a.insert(x);
        b.insert(x);
    }
    EXPECT_EQ(a.remove(c.index), c.result);
    EXPECT_EQ(b.fast_remove(c.index), c.result);
    EXPECT_EQ(std::vector<int>(a.begin(), a.end()), c.ordered);
    EXPECT_EQ(std::vector<int>(b.begin(), b.end()), c.fast);
    // Both ways of removing must leave the same number of slots.
    EXPECT_EQ(a.capacity(), b.capacity());
}

// Index 4 equals the size and is refused like -1. For index 0, remove shifts the rest to 20, 30,
// 40, while fast_remove puts the 40 into the gap, giving 40, 20, 30. At the last index both give
// the same.
INSTANTIATE_TEST_SUITE_P(Table, RemoveCases,
                         ::testing::Values(RemoveCase{-1, -1, {10, 20, 30, 40}, {10, 20, 30, 40}},
                                           RemoveCase{4, -1, {10, 20, 30, 40}, {10, 20, 30, 40}},
                                           RemoveCase{0, 0, {20, 30, 40}, {40, 20, 30}},
                                           RemoveCase{1, 0, {10, 30, 40}, {10, 40, 30}},
                                           RemoveCase{3, 0, {10, 20, 30}, {10, 20, 30}}));

TEST(SimpleVector, RemoveFromAnEmptyVectorIsRefused) {
    SimpleVector<int> v(4, 0);
    // The limit is the size, 0, and not the four slots that exist.
    EXPECT_EQ(v.remove(0), -1);
    EXPECT_EQ(v.fast_remove(0), -1);
}

TEST(SimpleVector, LocateAndFindWithAndWithoutComparison) {
    SimpleVector<String> v(0, 4);
    for (const char* s : {"Alpha", "beta", "Gamma", "beta"}) v.insert(String(s));
    // locate returns the index of the first match at or after the start, or -1: "beta" is at 1 and
    // 3, so a start of 2 gives 3 and a start of 4 finds nothing.
    EXPECT_EQ(v.locate(String("beta"), 0), 1);
    EXPECT_EQ(v.locate(String("beta"), 2), 3);
    EXPECT_EQ(v.locate(String("beta"), 4), -1);
    EXPECT_EQ(v.locate(String("gamma"), 0), -1);
    EXPECT_EQ(v.locate(String("gamma"), 0, CmpNoCase), 2);
    // A negative start searches from the beginning.
    EXPECT_EQ(v.locate(String("Alpha"), -3), 0);
    EXPECT_EQ(v.find(String("ALPHA")), 0);
    // find answers 1 or 0 and not an index; the match here is at index 0.
    EXPECT_EQ(v.find(String("ALPHA"), CmpNoCase), 1);

    SimpleVector<String> other(0, 4);
    other.insert(String("delta"));
    EXPECT_EQ(v.find(other), 0);
    other.insert(String("GAMMA"));
    EXPECT_EQ(v.find(other), 0);
    // One common element is enough: "GAMMA" matches "Gamma" without case, although "delta" matches
    // nothing.
    EXPECT_EQ(v.find(other, CmpNoCase), 1);
}

TEST(SimpleVector, CopyAllocatesFreshSlots) {
    SimpleVector<String> a(3, 2);
    a.insert(String("x"));
    a.insert(String("y"));
    SimpleVector<String> b(1, 0);
    b = a;
    EXPECT_EQ(b.capacity(), 3);
    EXPECT_EQ(b.size(), 2);
    EXPECT_EQ(b.step(), 2);
    EXPECT_NE(&b[0], &a[0]);
    a[0] = String("changed");
    EXPECT_EQ(b[0], "x");
    SimpleVector<String>& self = b;
    // Self-assignment must not free the slots it is about to copy from.
    b = self;
    EXPECT_EQ(b[1], "y");
}

TEST(SimpleVector, AssignHandsTheSlotsOver) {
    SimpleVector<int> from(4, 3);
    from.insert(1);
    from.insert(2);
    // Taken before the call, because from has no slots afterwards.
    const int* slots = &from[0];
    SimpleVector<int> to(10, 0);
    to.insert(99);
    GenericVector* target = &to;
    // The target is passed as the base type, so the element type can only be checked at run time.
    // The 99 and the ten slots of the target are replaced.
    EXPECT_EQ(from.assign(target), slots);
    EXPECT_EQ(to.capacity(), 4);
    EXPECT_EQ(to.size(), 2);
    EXPECT_EQ(to.step(), 3);
    EXPECT_EQ(&to[0], slots);
    EXPECT_EQ(from.capacity(), 0);
    EXPECT_EQ(from.size(), 0);
    // A target of another element type is refused.
    SimpleVector<String> strings(0, 1);
    EXPECT_EQ(to.assign(&strings), nullptr);
    EXPECT_EQ(to.size(), 2);
}

TEST(SimpleVector, ClearFreesEverything) {
    SimpleVector<int> v(4, 1);
    v.insert(1);
    v.clear();
    EXPECT_EQ(v.capacity(), 0);
    EXPECT_EQ(v.size(), 0);
    // The step of 1 outlives clear: index 0 on no slots gives a capacity of 0 + 1.
    v.insert(5);  // and still grows by its step afterwards
    EXPECT_EQ(v.size(), 1);
    EXPECT_EQ(v.capacity(), 1);
}

TEST(VectorArray, SameGrowthRulesWithoutAVirtualTable) {
    // Checked at compile time, so a virtual function added to VectorArray stops the build.
    static_assert(!std::is_polymorphic_v<VectorArray<int>>);
    static_assert(std::is_polymorphic_v<SimpleVector<int>>);
    VectorArray<int> v(0, 5);
    v[10] = 1;
    EXPECT_EQ(v.capacity(), 15);
    EXPECT_EQ(v.size(), 11);
    VectorArray<int> fixed(4, 0);
    EXPECT_EQ(fixed.resize(4), -1);
    EXPECT_EQ(&fixed[4], &fixed[3]);
}

TEST(CntrString, EachElementFollowedByABlank) {
    EXPECT_EQ(cntr_string({1, 2, 3}), "1 2 3 ");
    EXPECT_EQ(cntr_string({}), "");
    EXPECT_EQ(cntr_string({-4, 1000}), "-4 1000 ");
}

// Wire form of Vector: count, growth step, elements.
class VectorWire : public ::testing::Test {
protected:
    void encoder() { xdrmem_create(&x_, buf_, sizeof buf_, XDR_ENCODE); }
    // The length bounds what can be read, so a read past the encoded bytes fails instead of
    // picking up the rest of the buffer.
    void decoder(unsigned len) { xdrmem_create(&x_, buf_, len, XDR_DECODE); }
    unsigned pos() { return xdr_getpos(&x_); }
    // xdr_destroy goes through the handle's operation table, which is null until encoder or
    // decoder has run, so a test must call one of them.
    ~VectorWire() override { xdr_destroy(&x_); }

    char buf_[256] = {};
    XDR x_{};
};

TEST_F(VectorWire, StringVectorGoldenBytesAndRoundTrip) {
    Vector<String> v(0, 3);
    v.insert(String("ab"));
    v.insert(String("hello"));
    encoder();
    {
        // The block ends this stream before the handle under it is destroyed and set up again.
        WqStream s(&x_);
        ASSERT_EQ(v.route(s), 1);
    }
    // Numbers are four bytes, high byte first, and strings are padded to a multiple of four: 8 + 8
    // + 12 = 28 bytes.
    const unsigned char golden[] = {
        0, 0, 0, 2,                                    // count
        0, 0, 0, 3,                                    // growth step
        0, 0, 0, 2, 'a', 'b', 0,   0,                  // "ab" and padding
        0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o', 0, 0, 0,  // "hello" and padding
    };
    ASSERT_EQ(pos(), sizeof golden);
    EXPECT_EQ(std::memcmp(buf_, golden, sizeof golden), 0);

    xdr_destroy(&x_);
    decoder(sizeof golden);
    // Starts with other content, capacity and step, to show that decoding replaces all three. The
    // new capacity is the count, 2, without an extra step.
    Vector<String> back(1, 0);
    back.insert(String("old"));
    WqStream s(&x_);
    ASSERT_EQ(back.route(s), 1);
    EXPECT_EQ(pos(), sizeof golden);  // every byte consumed
    ASSERT_EQ(back.size(), 2);
    EXPECT_EQ(back.capacity(), 2);
    EXPECT_EQ(back.step(), 3);
    EXPECT_EQ(back[0], "ab");
    EXPECT_EQ(back[1], "hello");
}

TEST_F(VectorWire, IntVectorRoundTripAndEmptyVector) {
    Vector<int> v(0, 2);
    for (int x : {7, -1, 1 << 30}) v.insert(x);
    Vector<int> empty(0, 4);
    encoder();
    {
        WqStream s(&x_);
        ASSERT_EQ(v.route(s), 1);
        ASSERT_EQ(empty.route(s), 1);
    }
    const unsigned len = pos();
    // The first vector takes count, step and three elements, 5 * 4 = 20 bytes; the empty one takes
    // count and step, 8 bytes.
    EXPECT_EQ(len, 4u * 5 + 8);
    xdr_destroy(&x_);
    decoder(len);
    WqStream s(&x_);
    Vector<int> a, b(5, 0);
    b.insert(3);
    ASSERT_EQ(a.route(s), 1);
    ASSERT_EQ(b.route(s), 1);
    EXPECT_EQ(pos(), len);
    EXPECT_EQ(std::vector<int>(a.begin(), a.end()), (std::vector<int>{7, -1, 1 << 30}));
    EXPECT_EQ(b.size(), 0);
    // The five slots b had are given up, yet it takes over the step 4 it received.
    EXPECT_EQ(b.capacity(), 0);
    EXPECT_EQ(b.step(), 4);
}

TEST_F(VectorWire, EncodingRefusesWhatTheDecoderWould) {
    // The vector is empty, so the step, one above the limit, is the sole ground for refusal.
    Vector<int> v(0, WqStream::kMaxCount + 1);
    encoder();
    WqStream s(&x_);
    EXPECT_EQ(v.route(s), 0);
    // The refusal comes before the first byte, so no half-written vector is left in the stream.
    EXPECT_EQ(pos(), 0u);
}

TEST_F(VectorWire, AVectorOfUnroutableElementsRefusesToTravel) {
    struct Opaque;
    Vector<Opaque*> v(0, 1);
    // One element is needed for the case to count: the element type has no wire form, and its
    // value plays no part.
    v.insert(nullptr);
    encoder();
    WqStream s(&x_);
    EXPECT_EQ(v.route(s), 0);
    EXPECT_EQ(pos(), 0u);
}

struct BadHeader {
    const char* what;
    std::vector<unsigned char> bytes;
};

// WithParamInterface adds the parameter alone; TestWithParam would bring in a second Test base
// beside the one of VectorWire.
class VectorBadInput : public VectorWire, public ::testing::WithParamInterface<BadHeader> {};

TEST_P(VectorBadInput, RefusedWithoutAllocating) {
    const BadHeader& c = GetParam();
    std::memcpy(buf_, c.bytes.data(), c.bytes.size());
    // The exact length matters: buf_ is zero-filled, so with a longer one "short header" would
    // read a step of 0 and "missing element" an empty string.
    decoder(static_cast<unsigned>(c.bytes.size()));
    WqStream s(&x_);
    Vector<String> v;
    EXPECT_EQ(v.route(s), 0) << c.what;
}

// As signed numbers ff ff ff ff is -1 and 7f ff ff ff is 2147483647. "huge step" has a count of 0,
// so the step alone must be refused. "string too long" announces 1048577 bytes, and "string cut
// short" announces 8 but brings 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, VectorBadInput,
    ::testing::Values(BadHeader{"negative count", {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 1}},
                      BadHeader{"huge count", {0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 1}},
                      BadHeader{"huge step", {0, 0, 0, 0, 0x7f, 0xff, 0xff, 0xff}},
                      BadHeader{"short header", {0, 0, 0, 1}}, BadHeader{"missing element", {0, 0, 0, 1, 0, 0, 0, 1}},
                      BadHeader{"string too long", {0, 0, 0, 1, 0, 0, 0, 1, 0x00, 0x10, 0x00, 0x01}},
                      BadHeader{"string cut short", {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 8, 'a', 'b'}}));

}  // namespace
