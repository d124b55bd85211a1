// The gang scheduling matrix records: golden bytes, round trips through
// memory and a socket, the lookups, slice timing, and the shape checks a
// decoded matrix must pass.
#include <gtest/gtest.h>

#include <set>

#include "RecordsTestUtil.h"
#include "records/GangSchedulingMatrix.h"

namespace {

// Null when the element is null or of another type, so a failed decode shows up in the caller's
// null check. The result is the same object, with no hold added.
template <class T>
T* as(Element* e) {
    return dynamic_cast<T*>(e);
}

// Keeps a record alive for a scope by one counted hold, released at the end even when an ASSERT
// leaves the test early. A null pointer is accepted, so a decode result can be wrapped first and
// checked afterwards.
template <class T>
struct Held {
    explicit Held(T* q) : p(q) {
        if (p) p->get_ref("test");
    }
    ~Held() {
        if (p) p->rel_ref("test");
    }
    T* operator->() const { return p; }
    T* p;
};

// Two machines of two CPUs, three slices of 10 s from t=1000.
GangSchedulingMatrix* sample() {
    auto* m = new GangSchedulingMatrix(3, 1000, 10);
    m->setOrdering(4);
    m->setCommitTime(1030);
    auto* a = new NodeSchedule("m1", 2, 3);
    // Arguments are CPU, slice and step. On m1 step s.1.0 has both CPUs in slice 0, s.2.0 has CPU
    // 0 in slice 1, and the slots not set stay idle, so slice 2 is empty.
    a->setSlice(0, 0, "s.1.0");
    a->setSlice(1, 0, "s.1.0");
    a->setSlice(0, 1, "s.2.0");
    auto* b = new NodeSchedule("m2", 2, 3);
    b->setSlice(0, 0, "s.1.0");
    b->setSlice(1, 2, "s.3.0");
    m->addNode("m1", a);
    m->addNode("m2", b);
    return m;
}

std::string int_field(int spec, int v) {
    return word(spec) + word(29) + word(v);
}
// The high half goes first: 1234567890123 becomes the words 287 and 1912276171, as 287 * 2^32 +
// 1912276171.
std::string int64_field(int spec, long long v) {
    return word(spec) + word(201) + word(static_cast<uint32_t>(v >> 32)) + word(static_cast<uint32_t>(v));
}

}  // namespace

TEST(GangSchedulingMatrix, GoldenBytes) {
    Held<GangSchedulingMatrixCancellation> c(new GangSchedulingMatrixCancellation(1234567890123LL));
    EXPECT_EQ(hex(encode_plain(c.p)), hex(word(17) + word(78) + int64_field(52201, 1234567890123LL) + word(0)));

    Held<GangSchedulingMatrix> m(new GangSchedulingMatrix(2, 5000, 30));
    auto* row = new NodeSchedule("n1", 1, 2);
    row->setSlice(0, 1, "a.1.0");
    m->addNode("n1", row);
    // One CPU by two slices makes two slots; the idle one in slice 0 travels as an empty text, so
    // a slot's position in the array still gives its slice.
    std::string row_bytes = word(17) + word(77) + word(52101) + word(55) + text("n1") + int_field(52102, 1) +
                            int_field(52103, 2) + word(52104) + word(203) + word(55) + word(2) + word(5) + text("") +
                            text("a.1.0") + word(0);
    // With no setter called, the constructor's 5000 appears in three fields: 52001, 52006 and
    // 52007. The row is nested whole, with its own closing zero word before the matrix's.
    std::string want = word(17) + word(76) + int64_field(52001, 5000) + int_field(52002, 0) + int_field(52003, 0) +
                       int_field(52004, 2) + int_field(52005, 30) + int64_field(52006, 5000) +
                       int64_field(52007, 5000) + word(52008) + word(203) + word(17) + word(1) + word(5) + row_bytes +
                       word(0);
    EXPECT_EQ(hex(encode_plain(m.p)), hex(want));
}

TEST(GangSchedulingMatrix, RoundTripsWhole) {
    Held<GangSchedulingMatrix> m(sample());
    Held<GangSchedulingMatrixCancellation> c(new GangSchedulingMatrixCancellation(77));
    Context* all[] = {m.p, c.p};
    for (Context* e : all) {
        bool consumed = false;
        Held<Context> back(as<Context>(decode_memory(encode_memory(e), &consumed)));
        ASSERT_NE(back.p, nullptr);
        EXPECT_TRUE(consumed);
        EXPECT_EQ(back->sub_type(), e->sub_type());
        EXPECT_EQ(difference(e, back.p), "");
        // Cleared again so that the socket trip cannot pass on the value left by the memory trip.
        consumed = false;
        Held<Context> sock(as<Context>(socket_round_trip(e, &consumed)));
        ASSERT_NE(sock.p, nullptr);
        EXPECT_TRUE(consumed);
        EXPECT_EQ(difference(e, sock.p), "");
    }
    Held<GangSchedulingMatrix> back(as<GangSchedulingMatrix>(decode_memory(encode_memory(m.p))));
    ASSERT_NE(back.p, nullptr);
    EXPECT_TRUE(back->wellFormed());
    EXPECT_EQ(back->node("m2")->sliceStep(1, 2), "s.3.0");
}

TEST(GangSchedulingMatrix, FieldNumbersStayInTheirBlocks) {
    struct Block {
        int kind, low, high;
    } blocks[] = {{WQ_TYPE_GANG_SCHEDULING_MATRIX, 52000, 52099},
                  {WQ_TYPE_NODE_SCHEDULE, 52100, 52199},
                  {WQ_TYPE_GANG_MATRIX_CANCELLATION, 52200, 52299}};
    for (const Block& b : blocks) {
        Held<Context> c(Context::allocate_context(b.kind));
        ASSERT_NE(c.p, nullptr) << b.kind;
        std::set<int> seen;
        c->fields()->for_each([&](const FieldTable::Field& f) {
            EXPECT_GE(f.spec, b.low);
            EXPECT_LE(f.spec, b.high);
            // insert() reports false for a number already seen, so a field number used twice in
            // one record fails here.
            EXPECT_TRUE(seen.insert(f.spec).second);
        });
    }
}

TEST(GangSchedulingMatrix, LookupsAndRows) {
    Held<GangSchedulingMatrix> m(sample());
    std::vector<String> names;
    m->getNodeList(names);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "m1");
    EXPECT_EQ(names[1], "m2");
    EXPECT_EQ(m->cpuCount("m1"), 2);
    EXPECT_EQ(m->cpuCount("none"), -1);
    EXPECT_EQ(m->getTimeSliceCount("m2", 1), 3);
    // The second argument is a CPU number: m2 has CPUs 0 and 1, so CPU 2 has no slices.
    EXPECT_EQ(m->getTimeSliceCount("m2", 2), 0);

    TimeSlice* ts = nullptr;
    // Returns 0 on success and hands over a new TimeSlice, which the caller must delete.
    ASSERT_EQ(m->getTimeSlice("m1", 1, ts, 0), 0);
    ASSERT_NE(ts, nullptr);
    EXPECT_EQ(ts->kind, TimeSlice::STEP);
    EXPECT_EQ(ts->step, "s.2.0");
    delete ts;
    ASSERT_EQ(m->getTimeSlice("m1", 2, ts, 1), 0);
    EXPECT_EQ(ts->kind, TimeSlice::IDLE);
    delete ts;
    // Slices run from 0 to 2, so 3 is refused. The pointer still holds the slice just deleted, and
    // the failed call must set it to null so that nobody uses it.
    EXPECT_NE(m->getTimeSlice("m1", 3, ts, 0), 0);
    EXPECT_EQ(ts, nullptr);
    EXPECT_NE(m->getTimeSlice("m1", 0, ts, -1), 0);
    EXPECT_NE(m->getTimeSlice("zz", 0, ts, 0), 0);

    // A row added again replaces the old one.
    auto* again = new NodeSchedule("m1", 1, 3);
    // The new row has one CPU where the old had two: the CPU count falls to 1 while the node count
    // stays 2.
    m->addNode("m1", again);
    EXPECT_EQ(m->nodeCount(), 2);
    EXPECT_EQ(m->cpuCount("m1"), 1);
    EXPECT_EQ(m->removeNode("m1"), 0);
    EXPECT_EQ(m->removeNode("m1"), -1);
    EXPECT_EQ(m->nodeCount(), 1);
}

TEST(GangSchedulingMatrix, SlicesTakeTurns) {
    Held<GangSchedulingMatrix> m(sample());
    struct Case {
        long long now;
        int slice;
        long long left;
        std::vector<std::string> running_m1;
    } cases[] = {
        {990, 0, 20, {"s.1.0"}},  // before the start: slice 0, which begins in 10 s
        {1000, 0, 10, {"s.1.0"}}, {1009, 0, 1, {"s.1.0"}},  {1010, 1, 10, {"s.2.0"}},
        {1025, 2, 5, {}},         {1030, 0, 10, {"s.1.0"}},  // the cycle begins again
        {1041, 1, 9, {"s.2.0"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m->currentSlice(c.now), c.slice) << c.now;
        EXPECT_EQ(m->tsTimeLeft(c.now), c.left) << c.now;
        // In slice 0 step s.1.0 holds both CPUs of m1 but is listed once.
        std::vector<String> got = m->stepsRunningNow("m1", c.now);
        ASSERT_EQ(got.size(), c.running_m1.size()) << c.now;
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.running_m1[i].c_str());
    }
    // The microsecond forms change slice exactly on the boundary: one microsecond before 1020 s it
    // is still slice 1, with 1 left.
    EXPECT_EQ(m->currentSliceAtUs(1019999999LL), 1);
    EXPECT_EQ(m->currentSliceAtUs(1020000000LL), 2);
    EXPECT_EQ(m->usUntilNextSlice(1019999999LL), 1);
    EXPECT_EQ(m->usUntilNextSlice(1020000000LL), 10000000LL);
    // Unlike tsTimeLeft(), this counts only the wait before the start: 0.5 s at 999.5 s, without
    // slice 0's own length.
    EXPECT_EQ(m->usUntilNextSlice(999500000LL), 500000LL);  // until the first slice begins
    EXPECT_EQ(m->timeUntilCommit(1000), 30);
    EXPECT_LE(m->timeUntilCommit(1030), 0);
}

TEST(GangSchedulingMatrix, RefusesBadShapes) {
    {
        Held<GangSchedulingMatrix> ok(sample());
        EXPECT_TRUE(ok->wellFormed());
    }
    // A row whose slots do not match its counts, as a peer could send it.
    Held<GangSchedulingMatrix> m(sample());
    std::string bytes = encode_memory(m.p);
    // Cut the slot count: find the word "cpus" of m1 and make it 3.
    std::string needle = word(52102) + word(29) + word(2);
    // The first match is m1's row, which was added first. The replacement has the same length, so
    // the rest of the bytes still decode.
    size_t at = bytes.find(needle);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, needle.size(), word(52102) + word(29) + word(3));
    Held<GangSchedulingMatrix> back(as<GangSchedulingMatrix>(decode_memory(bytes)));
    // Decoding accepts the row, though 3 CPUs by 3 slices need 9 slots and 6 came. Only
    // wellFormed() refuses it, so a receiver has to call it before relying on the counts.
    ASSERT_NE(back.p, nullptr);
    EXPECT_FALSE(back->wellFormed());

    Held<GangSchedulingMatrix> twice(new GangSchedulingMatrix(1, 0, 10));
    twice->addNode("a", new NodeSchedule("a", 1, 1));
    EXPECT_TRUE(twice->wellFormed());
    Held<GangSchedulingMatrix> many_slices(new GangSchedulingMatrix(1, 0, 10));
    many_slices->addNode("b", new NodeSchedule("b", 1, 2));  // more slices than the matrix has
    EXPECT_FALSE(many_slices->wellFormed());
    Held<GangSchedulingMatrix> unnamed(new GangSchedulingMatrix(1, 0, 10));
    // The key and the row's own name agree here, so it is the empty name that is refused.
    unnamed->addNode("", new NodeSchedule("", 1, 1));
    EXPECT_FALSE(unnamed->wellFormed());
}
