/*
 * Tests a B-tree of untyped element pointers at several node widths. A cursor object works on a
 * separate path stack that holds the position: locating a value puts the path on the element or in
 * the gap where it belongs, insertion needs such a gap, and deletion leaves one behind. A change
 * made through one path makes other paths stale until they are located again or reset. The results
 * are compared with computed sequences and with a std::set that receives the same operations.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <vector>

#include "base/BTree.h"

namespace {

// Gives -1, 0 or 1 without subtracting the values, so large operands can't overflow.
int cmp_int(void* a, void* b) {
    int x = *static_cast<int*>(a), y = *static_cast<int*>(b);
    return (x > y) - (x < y);
}

// Turns a null element into -1, which can't be mistaken for a pool value because those start at 0.
// End-of-tree checks can then be written as plain int comparisons.
int value(void* e) {
    return e ? *static_cast<int*>(e) : -1;
}

// Elements are addresses of ints in a pool, so that keys and elements are
// the same kind of object, as the managers use them.
class BTreeFixture : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        // The pool gets its full size before an address is taken from it. Growing it later could
        // move the ints and leave the trees with dangling element pointers.
        pool.resize(kPool);
        for (int i = 0; i < kPool; ++i) pool[i] = i;
    }
    void* at(int v) { return &pool[static_cast<size_t>(v)]; }
    // The lookup comes first because it places the path in the gap that insert_element needs; a
    // value already present gives false. The position lives in the caller's stack, so p still
    // stands on the new element after the local cursor is gone.
    bool insert(BTree& t, BT_Path::Stack& p, int v) {
        BT_Path c(&t);
        if (c.locate_value(p, at(v))) return false;
        return c.insert_element(p, at(v)) == 1;
    }
    std::vector<int> forward(BTree& t) {
        BT_Path c(&t);
        // A stack of its own keeps the caller's position untouched by the walk.
        BT_Path::Stack p(0, 5);
        std::vector<int> out;
        for (void* e = c.locate_first(p); e; e = c.locate_next(p)) out.push_back(value(e));
        return out;
    }
    std::vector<int> backward(BTree& t) {
        BT_Path c(&t);
        BT_Path::Stack p(0, 5);
        std::vector<int> out;
        for (void* e = c.locate_last(p); e; e = c.locate_previous(p)) out.push_back(value(e));
        return out;
    }

    static constexpr int kPool = 20000;
    std::vector<int> pool;
};

TEST_P(BTreeFixture, EmptyTree) {
    BTree t(cmp_int, GetParam());
    BT_Path c(&t);
    BT_Path::Stack p(0, 5);
    EXPECT_EQ(c.locate_first(p), nullptr);
    EXPECT_EQ(c.locate_last(p), nullptr);
    EXPECT_EQ(c.locate_next(p), nullptr);
    EXPECT_EQ(c.locate_value(p, at(3)), nullptr);
    EXPECT_EQ(c.delete_element(p), 0);
    EXPECT_EQ(t.depth(), -1);
    EXPECT_TRUE(t.check(cmp_int));
}

TEST_P(BTreeFixture, InsertionKeepsThePathOnTheNewElement) {
    BTree t(cmp_int, GetParam());
    BT_Path c(&t);
    BT_Path::Stack p(0, 5);
    // Ascending, descending and interleaved orders all split nodes.
    std::vector<int> order;
    for (int i = 0; i < 300; ++i) order.push_back(i * 2);
    // The first loop adds the evens 0 to 598 upwards, this one the odds 599 to 1 downwards, so
    // each odd value goes in between elements already there. Together they give 0 to 599.
    for (int i = 299; i >= 0; --i) order.push_back(i * 2 + 1);
    for (int v : order) {
        ASSERT_EQ(c.locate_value(p, at(v)), nullptr);
        ASSERT_EQ(c.insert_element(p, at(v)), 1);
        ASSERT_EQ(value(c.current(p)), v);
        // This moves the path off the new element, which does no harm: the next round locates its
        // value afresh before inserting.
        void* nx = c.locate_next(p);
        if (nx) {
            ASSERT_GT(value(nx), v);
        }
    }
    EXPECT_EQ(t.count(), 600);
    EXPECT_TRUE(t.check(cmp_int));
    std::vector<int> want(600);
    for (int i = 0; i < 600; ++i) want[static_cast<size_t>(i)] = i;
    EXPECT_EQ(forward(t), want);
    std::vector<int> rev(want.rbegin(), want.rend());
    EXPECT_EQ(backward(t), rev);
    EXPECT_GT(t.depth(), GetParam() == 64 ? 0 : 2);
}

TEST_P(BTreeFixture, LocateValueFindsOrLeavesTheGap) {
    BTree t(cmp_int, GetParam());
    BT_Path c(&t);
    BT_Path::Stack p(0, 5);
    for (int v = 0; v < 200; v += 2) insert(t, p, v);
    for (int v = 0; v < 200; ++v) {
        void* e = c.locate_value(p, at(v));
        if (v % 2 == 0) {
            ASSERT_EQ(value(e), v);
            ASSERT_EQ(value(c.current(p)), v);
        } else {
            ASSERT_EQ(e, nullptr);
            ASSERT_EQ(c.current(p), nullptr);
            // Stepping moves the path, so a copy is taken to look at both sides of the same gap.
            // For v = 7 the next element is 8 and the previous one 6; for v = 199 nothing follows
            // and value gives -1.
            BT_Path::Stack q = p;
            ASSERT_EQ(value(c.locate_next(p)), v == 199 ? -1 : v + 1);
            ASSERT_EQ(value(c.locate_previous(q)), v - 1);
        }
    }
    // Before the first and after the last.
    BTree u(cmp_int, GetParam());
    BT_Path cu(&u);
    // The stack last used with the other tree can be reused here, because insert locates the value
    // in u before it relies on the position.
    for (int v = 10; v < 20; ++v) insert(u, p, v);
    EXPECT_EQ(cu.locate_value(p, at(3)), nullptr);
    BT_Path::Stack q = p;
    EXPECT_EQ(cu.locate_previous(p), nullptr);
    EXPECT_EQ(value(cu.locate_next(q)), 10);
    EXPECT_EQ(cu.locate_value(p, at(50)), nullptr);
    EXPECT_EQ(cu.locate_next(p), nullptr);
    // Running off the end in the line above does not lose the position: one step back gives the
    // last element.
    EXPECT_EQ(value(cu.locate_previous(p)), 19);
}

TEST_P(BTreeFixture, DeleteLeavesTheGapSoTheWalkContinues) {
    BTree t(cmp_int, GetParam());
    BT_Path c(&t);
    BT_Path::Stack p(0, 5);
    for (int v = 0; v < 500; ++v) insert(t, p, v);
    // Remove every multiple of three while walking forward.
    std::vector<int> seen;
    // After a deletion the path stands in the gap, so the locate_next in the loop header gives the
    // element after the removed one. Removing 3 continues with 4, and nothing is skipped or
    // visited twice.
    for (void* e = c.locate_first(p); e; e = c.locate_next(p)) {
        seen.push_back(value(e));
        if (value(e) % 3 == 0) {
            ASSERT_EQ(c.delete_element(p), 1);
        }
    }
    EXPECT_EQ(seen.size(), 500u);
    EXPECT_TRUE(t.check(cmp_int));
    std::vector<int> left;
    for (int v = 0; v < 500; ++v)
        if (v % 3) left.push_back(v);
    EXPECT_EQ(forward(t), left);
    // And backwards: the gap gives the element before the removed one.
    for (void* e = c.locate_last(p); e; e = c.locate_previous(p))
        if (value(e) % 2 == 0) {
            ASSERT_EQ(c.delete_element(p), 1);
        }
    EXPECT_TRUE(t.check(cmp_int));
    // Both passes together leave the odd numbers that 3 does not divide: 1, 5, 7, 11 and so on.
    for (int v : forward(t)) EXPECT_TRUE(v % 2 && v % 3);
    // A gap is not an element: a second delete is refused.
    c.locate_first(p);
    ASSERT_EQ(c.delete_element(p), 1);
    EXPECT_EQ(c.delete_element(p), 0);
    // Emptying the tree frees every node.
    while (c.locate_first(p)) c.delete_element(p);
    EXPECT_EQ(t.count(), 0);
    EXPECT_EQ(t.nodes(), 0);
    EXPECT_TRUE(t.check(cmp_int));
}

TEST_P(BTreeFixture, StalePathsAreRefused) {
    BTree t(cmp_int, GetParam());
    BT_Path c(&t);
    BT_Path::Stack a(0, 5), b(0, 5);
    for (int v = 0; v < 50; ++v) insert(t, a, v);
    // Path b stands on an existing element before the tree changes through a. The element 10
    // itself stays in the tree, yet b is refused afterwards, because a change anywhere in the tree
    // is enough.
    ASSERT_EQ(value(c.locate_value(b, at(10))), 10);
    ASSERT_EQ(c.locate_value(a, at(100)), nullptr);
    ASSERT_EQ(c.insert_element(a, at(100)), 1);  // the tree changed through a
    EXPECT_EQ(c.current(b), nullptr);
    EXPECT_EQ(c.locate_next(b), nullptr);
    EXPECT_EQ(c.locate_previous(b), nullptr);
    EXPECT_EQ(c.delete_element(b), 0);
    EXPECT_EQ(c.insert_element(b, at(200)), 0);
    // The 50 first elements plus 100. The refused insertion of 200 and the refused deletion left
    // the count alone.
    EXPECT_EQ(t.count(), 51);
    // Resetting drops the stale position, after which the path can be used again with this tree.
    BT_Path::reset(b);
    EXPECT_EQ(value(c.locate_next(b)), 0);  // an empty path starts at the ends
    BT_Path::reset(b);
    EXPECT_EQ(value(c.locate_previous(b)), 100);
    // Insertion only happens at a gap.
    ASSERT_EQ(value(c.locate_value(b, at(5))), 5);
    // The path stands on element 5 and not in a gap, so the insertion is refused although 300 is
    // not in the tree.
    EXPECT_EQ(c.insert_element(b, at(300)), 0);
    // Clearing counts as a change too, so b is stale and gives null.
    t.clear();
    EXPECT_EQ(c.locate_next(b), nullptr);
    EXPECT_EQ(t.nodes(), 0);
}

TEST_P(BTreeFixture, APathStackThatCannotGrowLeavesThePathUnpositioned) {
    BTree t(cmp_int, GetParam());
    BT_Path c(&t);
    BT_Path::Stack p(0, 5);
    for (int v = 0; v < 1000; ++v) insert(t, p, v);
    // The tree must have more than one level, or the small stack below would be large enough and
    // the failure would not occur.
    ASSERT_GT(t.depth(), 0);
    BT_Path::Stack tiny(2, 0);  // room for the header and one level only
    EXPECT_EQ(c.locate_value(tiny, at(500)), nullptr);
    // The failed descent leaves an empty stack and not half a path. A null from locate_value
    // therefore does not by itself prove a usable gap, and the insertion that follows is refused.
    EXPECT_EQ(tiny.size(), 0);
    EXPECT_EQ(c.insert_element(tiny, at(5000)), 0);
    EXPECT_EQ(t.count(), 1000);
}

// Random insertions, deletions and walks against std::set.
TEST_P(BTreeFixture, RandomOperationsAgreeWithStdSet) {
    const int width = GetParam();
    BTree t(cmp_int, width);
    BT_Path c(&t);
    BT_Path::Stack p(0, 5);
    std::set<int> model;
    // The seed is fixed for each width, so a failing run can be repeated exactly.
    std::mt19937 rng(12345u + static_cast<unsigned>(width));
    std::uniform_int_distribution<int> key(0, kPool - 1);
    std::uniform_int_distribution<int> op(0, 99);
    const int ops = 100000;
    size_t largest = 0;
    for (int i = 0; i < ops; ++i) {
        const int k = key(rng);
        const int o = op(rng);
        // Out of 100 draws, 50 insert, 35 delete and 15 walk. A draw that finds the key already
        // present, or already gone, changes nothing.
        if (o < 50) {  // insert
            void* found = c.locate_value(p, at(k));
            ASSERT_EQ(found != nullptr, model.count(k) == 1);
            if (!found) {
                ASSERT_EQ(c.insert_element(p, at(k)), 1);
                model.insert(k);
                ASSERT_EQ(value(c.current(p)), k);
            }
        } else if (o < 85) {  // delete, then look at both neighbours of the gap
            void* found = c.locate_value(p, at(k));
            ASSERT_EQ(found != nullptr, model.count(k) == 1);
            if (found) {
                ASSERT_EQ(c.delete_element(p), 1);
                model.erase(k);
                // With k erased, lower_bound gives the first larger key, which is the right edge
                // of the gap. Deleting 7 from {3, 7, 12} gives 12 here, and the element before it
                // is 3.
                auto hi = model.lower_bound(k);
                BT_Path::Stack q = p;
                ASSERT_EQ(value(c.locate_next(p)), hi == model.end() ? -1 : *hi);
                ASSERT_EQ(value(c.locate_previous(q)), hi == model.begin() ? -1 : *std::prev(hi));
            }
        } else {  // a short walk in either direction from a located position
            c.locate_value(p, at(k));
            auto it = model.lower_bound(k);
            bool on = it != model.end() && *it == k;
            bool fwd = o % 2 == 0;
            if (fwd) {
                // From an element the first step goes to its successor; from a gap it goes to the
                // element on the right, which is what lower_bound already found.
                auto m = on ? std::next(it) : it;
                for (int s = 0; s < 20; ++s, ++m) {
                    void* e = c.locate_next(p);
                    if (m == model.end()) {
                        ASSERT_EQ(e, nullptr);
                        break;
                    }
                    ASSERT_EQ(value(e), *m);
                }
            } else {
                // Backwards needs no such distinction: on an element or in a gap, the first step
                // gives the element just before the lower bound.
                for (int s = 0; s < 20; ++s) {
                    void* e = c.locate_previous(p);
                    if (it == model.begin()) {
                        ASSERT_EQ(e, nullptr);
                        break;
                    }
                    --it;
                    ASSERT_EQ(value(e), *it);
                }
            }
        }
        ASSERT_EQ(t.count(), static_cast<int>(model.size()));
        largest = std::max(largest, model.size());
        if (i % 5000 == 0) {
            ASSERT_TRUE(t.check(cmp_int)) << "after " << i << " operations";
        }
    }
    ASSERT_TRUE(t.check(cmp_int));
    // Insertions succeed for absent keys and deletions for present ones, so the size settles where
    // 0.50 * (1 - f) = 0.35 * f. That makes f about 0.59, or some 11,760 of the 20,000 keys, which
    // leaves room above this bound.
    EXPECT_GT(largest, 10000u);  // deep enough for every kind of rebalancing
    std::vector<int> want(model.begin(), model.end());
    EXPECT_EQ(forward(t), want);
    std::vector<int> rev(model.rbegin(), model.rend());
    EXPECT_EQ(backward(t), rev);
}

// Insertions in ascending order, at the end or sweeping through the tree
// (the evens, then each odd after its even), leave full leaves behind: a
// full leaf hands elements to its left sibling before it splits. The
// tree stays sound and the path stays on each new element.
TEST_P(BTreeFixture, AscendingInsertionsFillTheNodes) {
    const int width = GetParam();
    // Each plan is a pair of passes over one tree. A null name marks an unused second pass, which
    // the loop skips.
    const struct {
        const char* how;
        int first, step;
    } passes[][2] = {{{"ascending", 0, 1}, {nullptr, 0, 0}}, {{"evens", 0, 2}, {"then odds", 1, 2}}};
    constexpr int kCount = 10000;
    for (const auto& plan : passes) {
        SCOPED_TRACE(plan[0].how);
        BTree t(cmp_int, width);
        BT_Path c(&t);
        BT_Path::Stack p(0, 5);
        for (const auto& pass : plan) {
            if (!pass.how) continue;
            for (int v = pass.first; v < kCount; v += pass.step) {
                ASSERT_TRUE(insert(t, p, v));
                // Checked after each insertion, because handing elements to a sibling or splitting
                // a node can move the new element away from where it was first placed.
                ASSERT_EQ(value(c.current(p)), v);
            }
        }
        ASSERT_EQ(t.count(), kCount);
        ASSERT_TRUE(t.check(cmp_int));
        std::vector<int> want(kCount);
        for (int i = 0; i < kCount; ++i) want[static_cast<size_t>(i)] = i;
        EXPECT_EQ(forward(t), want);
        // Split leaves alone would hold about half their room.
        const double per_node = static_cast<double>(t.count()) / t.nodes();
        // The bound takes width - 1 as the room of a node and averages over all nodes, inner ones
        // included. At width 64 it is 0.65 * 63, about 41 elements; half-full nodes would hold
        // about 31 and fail.
        EXPECT_GE(per_node, 0.65 * (width - 1)) << t.nodes() << " nodes";
        std::printf("%s: %d nodes, %.1f elements each\n", plan[0].how, t.nodes(), per_node);
    }
}

// Covers the smallest width the tree accepts, an odd width, and the default of 64. Narrow nodes
// split and merge far more often for the same number of elements.
INSTANTIATE_TEST_SUITE_P(Widths, BTreeFixture, ::testing::Values(4, 5, 64),
                         [](const ::testing::TestParamInfo<int>& i) { return "width" + std::to_string(i.param); });

TEST(BTree, ConstructorWords) {
    BTree t(cmp_int);
    EXPECT_EQ(t.width(), 64);
    EXPECT_EQ(t.depth(), -1);
    EXPECT_EQ(t.count(), 0);
    EXPECT_EQ(t.compare(), &cmp_int);
    BTree narrow(cmp_int, 2);
    // A width below 4 is raised to 4 and not refused.
    EXPECT_EQ(narrow.width(), 4);
}

}  // namespace
