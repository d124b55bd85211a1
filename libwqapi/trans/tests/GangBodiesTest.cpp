// Packing gang matrices into the block of the matrix-list orders, and the
// refusals of a block that does not hold what its count says; the cutting
// of a forwarded message's destinations into parts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/GangSchedulingMatrix.h"
#include "trans/BodiesGang.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

// Builds a matrix with one row per machine and a step in the first slice of each. The reference
// taken here under the "test" tag is the one that Released gives back, so a caller must hand the
// result to a Released.
GangSchedulingMatrix* matrix_of(long long id, std::initializer_list<const char*> machines) {
    auto* m = new GangSchedulingMatrix(2, id, 10);
    m->get_ref("test");
    for (const char* name : machines) {
        auto* row = new NodeSchedule(name, 1, 2);
        row->setSlice(0, 0, "s.1.0");
        m->addNode(name, row);
    }
    return m;
}

// Wraps the string's own storage without copying it, so the string must outlive the datum and stay
// unmodified while it is in use.
datum block_of(const std::string& bytes) {
    datum d;
    d.bytes = const_cast<char*>(bytes.data());
    d.size = static_cast<unsigned>(bytes.size());
    return d;
}

// Holds the vector by reference, so it releases whatever the vector contains at scope exit,
// including matrices added after construction. It also runs when a failed ASSERT returns early
// from the test.
struct Released {
    std::vector<GangSchedulingMatrix*>& v;
    ~Released() {
        for (auto* m : v) m->rel_ref("test");
    }
};

}  // namespace

TEST(GangMatrixBlock, PacksOnlyTheMachinesMatricesAndUnpacksThem) {
    std::vector<GangSchedulingMatrix*> all = {matrix_of(100, {"a", "b"}), matrix_of(200, {"c"}), matrix_of(300, {"b"})};
    Released r{all};
    std::string bytes;
    // Machine "b" has a row in matrices 100 and 300 but not in 200, hence 2.
    EXPECT_EQ(wq::pack_gang_matrices(all, "b", bytes), 2);
    std::vector<GangSchedulingMatrix*> back;
    Released rb{back};
    String why;
    ASSERT_TRUE(wq::unpack_gang_matrices(block_of(bytes), 2, back, why)) << why.c_str();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0]->idTime(), 100);
    EXPECT_EQ(back[1]->idTime(), 300);
    // A selected matrix travels whole: the row for "a" arrives although the block was packed for
    // "b".
    EXPECT_EQ(back[0]->node("a")->sliceStep(0, 0), "s.1.0");

    // An empty machine name selects every matrix.
    EXPECT_EQ(wq::pack_gang_matrices(all, "", bytes), 3);
    // The string still holds the three-matrix block from the previous call, so this also checks
    // that a call with no match empties it.
    EXPECT_EQ(wq::pack_gang_matrices(all, "nowhere", bytes), 0);
    EXPECT_TRUE(bytes.empty());
}

TEST(GangMatrixBlock, RefusesABlockThatDoesNotHoldItsCount) {
    std::vector<GangSchedulingMatrix*> one = {matrix_of(100, {"a"})};
    Released r{one};
    std::string bytes;
    ASSERT_EQ(wq::pack_gang_matrices(one, "", bytes), 1);
    std::vector<GangSchedulingMatrix*> two = {matrix_of(100, {"a"}), matrix_of(101, {"a"})};
    Released r2{two};
    std::string two_bytes;
    ASSERT_EQ(wq::pack_gang_matrices(two, "", two_bytes), 2);

    struct Case {
        const char* what;
        std::string bytes;
        int count;
    } cases[] = {
        {"more announced than packed", bytes, 2},
        {"fewer announced than packed", two_bytes, 1},
        {"none announced", bytes, 0},
        {"a cut block", bytes.substr(0, bytes.size() / 2), 1},
        {"garbage", std::string(40, '\x7f'), 1},
        {"a negative count", bytes, -1},
        {"too many", bytes, wq::kMaxGangMatrices + 1},
    };
    for (const Case& c : cases) {
        std::vector<GangSchedulingMatrix*> back;
        String why;
        bool ok = wq::unpack_gang_matrices(block_of(c.bytes), c.count, back, why);
        if (c.count == 0) {
            // Nothing announced: nothing read, nothing kept.
            EXPECT_TRUE(ok) << c.what;
        } else {
            // Each refusal must give a reason and leave the output list empty, even when the block
            // starts with a matrix that is valid by itself.
            EXPECT_FALSE(ok) << c.what;
            EXPECT_GT(why.length(), 0) << c.what;
        }
        EXPECT_TRUE(back.empty()) << c.what;
    }

    // A record of another kind where a matrix should be.
    auto* other = new GangSchedulingMatrixCancellation(5);
    other->get_ref("test");
    WqStream s(new MemoryDesc());
    s.set_route_flag(wq::kGangMatrixListRouteFlag);
    ASSERT_TRUE(other->route(s));
    ASSERT_TRUE(s.endofrecord(true));
    datum d;
    ASSERT_TRUE(s.take_buffer(d));
    // The bytes are copied out first because the buffer from take_buffer is the caller's to
    // delete.
    std::string wrong(d.bytes, d.size);
    delete[] d.bytes;
    other->rel_ref("test");
    std::vector<GangSchedulingMatrix*> back;
    String why;
    EXPECT_FALSE(wq::unpack_gang_matrices(block_of(wrong), 1, back, why));
    EXPECT_TRUE(back.empty());

    // A matrix whose shape is unsound is refused with the rest.
    auto* bad = matrix_of(9, {});
    bad->addNode("x", new NodeSchedule("x", 1, 5));  // more slices than the matrix has
    std::vector<GangSchedulingMatrix*> bads = {bad};
    Released rbad{bads};
    // Packing accepts the five-slice row in a two-slice matrix, so the refusal comes from
    // unpacking.
    ASSERT_EQ(wq::pack_gang_matrices(bads, "", bytes), 1);
    EXPECT_FALSE(wq::unpack_gang_matrices(block_of(bytes), 1, back, why));
    EXPECT_TRUE(back.empty());
}

TEST(HierarchicalSplit, CutsIntoNearlyEqualRunsInOrder) {
    std::vector<String> d;
    for (int i = 0; i < 7; ++i) d.push_back(String::format("n%d", i));
    // Seven over three is two each with one left over, which goes to the first part: n0-n2, n3-n4,
    // n5-n6.
    auto parts = wq::hierarchical_split(d, 3);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].size(), 3u);
    EXPECT_EQ(parts[1].size(), 2u);
    EXPECT_EQ(parts[2].size(), 2u);
    EXPECT_EQ(parts[0][0], "n0");
    EXPECT_EQ(parts[1][0], "n3");
    EXPECT_EQ(parts[2][1], "n6");
    // A request for zero parts still yields one, and a request for ten is capped at the seven
    // destinations, so no part is empty.
    EXPECT_EQ(wq::hierarchical_split(d, 0).size(), 1u);
    EXPECT_EQ(wq::hierarchical_split(d, 10).size(), 7u);
    // With no destinations there are no parts at all, whatever number is asked for here.
    EXPECT_TRUE(wq::hierarchical_split({}, 2).empty());
}
