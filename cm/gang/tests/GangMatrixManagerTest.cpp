// The managed gang matrices on the settable clock: which ones a newer
// committed matrix supersedes, the per-machine lookup, locate and remove,
// and the resend order that packs a machine's matrices.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <vector>

#include "gang/MatrixManager.h"
#include "gang/SendGangSchedulingMatrixOut.h"
#include "records/GangSchedulingMatrix.h"
#include "thread/Clock.h"
#include "trans/BodiesGang.h"

namespace {

struct ClockFixture : ::testing::Test {
    // Wall time 1,700,000,000 s.
    ManualClock clock{1'000'000'000, 1'700'000'000'000'000};
    void SetUp() override { Clock::install(&clock); }
    void TearDown() override { Clock::install(nullptr); }
    long long now() { return Clock::now(); }
};

// A matrix of `id` over `machines`, committed at `commit`; the caller
// keeps one reference.
GangSchedulingMatrix* matrix(long long id, long long commit, std::initializer_list<const char*> machines) {
    auto* m = new GangSchedulingMatrix(2, id, 30);
    m->get_ref("test");
    m->setCommitTime(commit);
    for (const char* name : machines) {
        auto* row = new NodeSchedule(name, 1, 2);
        row->setSlice(0, 0, String::format("s.%lld.0", id));
        m->addNode(name, row);
    }
    return m;
}

struct Manager {
    MatrixManager mm;
    std::vector<GangSchedulingMatrix*> mine;
    Manager() {
        const char* names[] = {"A", "B", "C"};
        for (int i = 0; i < 3; ++i) mm.registerMachine(i, names[i]);
    }
    void add(GangSchedulingMatrix* m) {
        mine.push_back(m);
        mm.addMatrix(m);
    }
    ~Manager() {
        for (auto* m : mine) m->rel_ref("test");
    }
};

using GangMatrixManager = ClockFixture;

}  // namespace

TEST_F(GangMatrixManager, ANewerCommittedMatrixSupersedesWhatItCovers) {
    Manager m;
    const long long t = now();
    struct Step {
        long long id, commit;
        std::vector<const char*> machines;
        std::vector<long long> kept;  // newest first, after the add
    } steps[] = {
        // Committed, over A and B.
        {100, t - 50, {"A", "B"}, {100}},
        // Not committed, over A: the older stays beside it.
        {110, t + 100, {"A"}, {110, 100}},
        // Committed, over A only: 100 still holds B's newest committed row.
        {120, t - 10, {"A"}, {120, 110, 100}},
        // Committed, over B: now A and B are covered by newer ones.
        {130, t - 5, {"B"}, {130, 120, 110}},
        // Committed, over A and B again: 120 and 130 go; 110 is not committed.
        {140, t - 1, {"A", "B"}, {140, 110}},
    };
    for (const Step& s : steps) {
        auto* x = new GangSchedulingMatrix(2, s.id, 30);
        x->get_ref("test");
        x->setCommitTime(s.commit);
        for (const char* n : s.machines) x->addNode(n, new NodeSchedule(n, 1, 2));
        m.add(x);
        EXPECT_EQ(m.mm.ids(), s.kept) << s.id;
    }
    // Once 110 commits it is covered by 140 and goes at the next pass.
    clock.advance_ms(200'000);
    m.mm.processList();
    EXPECT_EQ(m.mm.ids(), (std::vector<long long>{140}));
}

TEST_F(GangMatrixManager, LooksUpRowsAndTakesMatricesOut) {
    Manager m;
    const long long t = now();
    m.add(matrix(200, t - 1, {"A"}));
    m.add(matrix(210, t + 60, {"A", "B"}));
    NodeSchedule* row = m.mm.getExpandedNodeSchedule("A");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->sliceStep(0, 0), "s.210.0");  // the newest that has one
    row->rel_ref("test");
    EXPECT_EQ(m.mm.getExpandedNodeSchedule("C"), nullptr);

    GangSchedulingMatrix* found = m.mm.locate(200);
    ASSERT_NE(found, nullptr);
    found->rel_ref("test");
    EXPECT_EQ(m.mm.ids().size(), 2u);
    EXPECT_EQ(m.mm.locate(999), nullptr);
    GangSchedulingMatrix* out = m.mm.remove(210);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(m.mm.ids(), (std::vector<long long>{200}));
    out->rel_ref("MatrixManager");  // the list's reference passed to us
    EXPECT_EQ(m.mm.remove(210), nullptr);
    row = m.mm.getExpandedNodeSchedule("B");
    EXPECT_EQ(row, nullptr);
}

TEST_F(GangMatrixManager, TheResendOrderPacksTheMachinesMatrices) {
    Manager m;
    const long long t = now();
    m.add(matrix(300, t + 60, {"A", "B"}));
    m.add(matrix(310, t + 60, {"C"}));
    m.add(matrix(320, t + 60, {"B"}));
    std::unique_ptr<SendGangSchedulingMatrixOut> order = m.mm.refreshOrder("B");
    ASSERT_NE(order, nullptr);
    EXPECT_EQ(order->code(), 105);
    EXPECT_EQ(order->count(), 2);
    datum d;
    d.bytes = const_cast<char*>(order->block().data());
    d.size = static_cast<unsigned>(order->block().size());
    std::vector<GangSchedulingMatrix*> back;
    String why;
    ASSERT_TRUE(wq::unpack_gang_matrices(d, order->count(), back, why)) << why.c_str();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0]->idTime(), 320);  // newest first
    EXPECT_EQ(back[1]->idTime(), 300);
    for (auto* x : back) x->rel_ref("unpack");
    // A machine no matrix names: count 0, no block.
    order = m.mm.refreshOrder("Z");
    EXPECT_EQ(order->count(), 0);
    EXPECT_TRUE(order->block().empty());
}
