// Routing details: bounds given by the caller, free mode, and values that
// a failed decode leaves alone.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "LogCapture.h"
#include "StreamTestUtil.h"
#include "model/Element.h"

namespace {

// The datum borrows the string's storage without copying it, so the string must outlive every
// stream that reads through the view.
datum view(const std::string& bytes) {
    return datum{static_cast<unsigned>(bytes.size()), const_cast<char*>(bytes.data())};
}

TEST(Route, OpaqueBoundIsEnforcedBothWays) {
    LogCapture log;
    char b[16] = {};
    datum d{16, b};
    {
        // The limit is inclusive: 16 bytes are refused against a limit of 8 but accepted against a
        // limit of exactly 16.
        WqStream w(new MemoryDesc());
        EXPECT_EQ(w.route_opaque(d, 8), 0);
        EXPECT_EQ(w.route_opaque(d, 16), 1);
    }
    EXPECT_EQ(log.count("WqStream: refusing opaque of length 16 (limit 8)"), 1);

    // The first word is a record mark: the top bit says last fragment, and the low bits give 0x14
    // = 20 bytes, that is, the length word 16 and four zero words. The record is complete, so only
    // the limit of 8 can make the decode fail.
    std::string bytes = words({0x80000014, 16, 0, 0, 0, 0});
    datum in = view(bytes);
    WqStream r(in);
    datum out;
    EXPECT_EQ(r.route_opaque(out, 8), 0);
    EXPECT_EQ(out.bytes, nullptr);
    // The count runs over the whole test: one message from encoding above, one from decoding here.
    EXPECT_EQ(log.count("WqStream: refusing opaque of length 16 (limit 8)"), 2);
}

TEST(Route, FreeModeReleasesOnlyWhatDecodingAllocated) {
    std::string bytes = encode_record([](WqStream& s) {
        char t[] = "text";
        char* tp = t;
        char b[] = {9, 8, 7};
        datum d{3, b};
        int n = 42;
        s.route(tp);
        s.route(d);
        s.route(n);
    });
    datum in = view(bytes);
    WqStream r(in);
    char* text = nullptr;
    datum d;
    int n = 0;
    ASSERT_TRUE(r.route(text) && r.route(d) && r.route(n));
    EXPECT_STREQ(text, "text");
    EXPECT_EQ(bytes_of(d), std::string("\x09\x08\x07", 3));
    // From here the same route calls release their targets instead of reading. The integer owns no
    // storage, so it must still hold 42 afterwards.
    r.free_mode();
    EXPECT_TRUE(r.freeing());
    EXPECT_TRUE(r.route(text) && r.route(d) && r.route(n));
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(d.bytes, nullptr);
    EXPECT_EQ(n, 42);
    // Freeing again is harmless.
    EXPECT_TRUE(r.route(text) && r.route(d));
}

TEST(Route, FailedDecodeLeavesTargetsAlone) {
    // The mark 0x80000004 announces a four-byte body, which the length 3 uses up, so the decode
    // fails only after it has accepted a length.
    std::string bytes = words({0x80000004, 3});  // a length and no bytes
    struct Case {
        const char* name;
        std::function<bool(WqStream&)> check;
    } cases[] = {
        {"text",
         [](WqStream& r) {
             char keep[] = "keep";
             char* t = keep;
             // The pointer itself is compared, not just the text: it refers to a local array,
             // which the decoder must neither replace nor delete.
             return !r.route(t) && t == keep;
         }},
        {"datum",
         [](WqStream& r) {
             datum d;
             return !r.route(d) && d.bytes == nullptr && d.size == 0;
         }},
        {"string",
         [](WqStream& r) {
             String s("keep");
             return !r.route(s) && s == "keep";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        datum in = view(bytes);
        // Each case needs a stream of its own, because the previous failed decode has already
        // consumed the length word.
        WqStream r(in);
        EXPECT_TRUE(c.check(r));
    }
}

TEST(Route, NullDatumPointerAndMissingBytesFail) {
    WqStream w(new MemoryDesc());
    EXPECT_EQ(w.route(static_cast<datum*>(nullptr)), 0);
    // Four bytes are claimed with no storage behind them, so this must fail, while the default
    // datum below is a valid empty value.
    datum broken{4, nullptr};
    EXPECT_EQ(w.route(broken), 0);
    datum empty;
    EXPECT_EQ(w.route(&empty), 1);
}

}  // namespace

namespace {

// Elements travel in their element form; a null pointer as a null element.
TEST(Route, ElementsRoundTripAndFree) {
    std::string bytes = encode_record([](WqStream& s) {
        Element* five = Element::allocate_int(5);
        Element* text = Element::allocate_string(String("node01"));
        Element* none = nullptr;
        s.route(five);
        s.route(text);
        s.route(none);
        // Encoding leaves ownership with the caller, so both elements are deallocated here once
        // they are written.
        five->deallocate();
        text->deallocate();
    });
    datum in = view(bytes);
    WqStream r(in);
    Element *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_TRUE(r.route(a) && r.route(b) && r.route(c));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    int v = 0;
    EXPECT_TRUE(a->to_int(v));
    EXPECT_EQ(v, 5);
    String s;
    b->to_string(s);
    EXPECT_TRUE(s == "node01");
    EXPECT_EQ(c, nullptr);
    // Free mode must accept the null third pointer as well as the two elements that decoding
    // allocated.
    r.free_mode();
    EXPECT_TRUE(r.route(a) && r.route(b) && r.route(c));
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
}

TEST(Route, VectorGrowsWithTheMembersThatCameNotWithItsCount) {
    // A count of 2^20 strings, then two of them and the end of the record.
    std::string bytes = encode_record([](WqStream& w) {
        // The vector's encoded form is count, step, then members. Claiming 1048576 members but
        // supplying two makes the third string's decode fail, leaving the two already read in the
        // vector.
        int count = 1 << 20, step = 5;
        String a("a"), b("b");
        w.route(count) && w.route(step) && w.route(a) && w.route(b);
    });
    WqStream r(view(bytes));
    Vector<String> v;
    EXPECT_FALSE(v.route(r));
    EXPECT_EQ(v.size(), 2);
    EXPECT_LE(v.capacity(), 8);  // not 2^20 slots
    // A whole vector decodes to its count, with no slot to spare.
    Vector<int> ints;
    for (int i = 0; i < 100; ++i) ints.insert(i);
    std::string whole = encode_record([&](WqStream& w) { ints.route(w); });
    WqStream r2(view(whole));
    Vector<int> back;
    ASSERT_TRUE(back.route(r2));
    ASSERT_EQ(back.size(), 100);
    EXPECT_EQ(back.capacity(), 100);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(back[i], i);
}

}  // namespace
