#include <gtest/gtest.h>

#include <rpc/xdr.h>

#include <climits>
#include <cstring>
#include <vector>

#include "xdr/WqStream.h"

namespace {

struct Buffer {
    explicit Buffer(size_t n) : bytes(n, 0) {}
    XDR* open(xdr_op op, size_t len = 0) {
        if (live) xdr_destroy(&x);
        xdrmem_create(&x, bytes.data(), static_cast<u_int>(len ? len : bytes.size()), op);
        live = true;
        return &x;
    }
    ~Buffer() {
        if (live) xdr_destroy(&x);
    }
    std::vector<char> bytes;
    XDR x{};
    bool live = false;
};

TEST(WqStream, KnowsItsDirection) {
    Buffer b(16);
    WqStream enc(b.open(XDR_ENCODE));
    EXPECT_TRUE(enc.encoding());
    EXPECT_FALSE(enc.decoding());
    EXPECT_EQ(enc.xdrs()->x_op, XDR_ENCODE);
    WqStream dec(b.open(XDR_DECODE));
    EXPECT_TRUE(dec.decoding());
}

TEST(WqStream, NumbersRoundTripWithTheirXdrWidths) {
    Buffer b(64);
    int i = INT_MIN;
    unsigned int u = 4000000000u;
    long long ll = -(1LL << 40) - 3;
    unsigned long long ull = ~0ULL;
    {
        WqStream s(b.open(XDR_ENCODE));
        ASSERT_TRUE(s.route(i) && s.route(u) && s.route(ll) && s.route(ull));
        EXPECT_EQ(xdr_getpos(s.xdrs()), 4u + 4 + 8 + 8);
    }
    const unsigned char ll_bytes[] = {0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xfd};
    EXPECT_EQ(std::memcmp(b.bytes.data() + 8, ll_bytes, 8), 0);  // big-endian 64-bit
    int i2 = 0;
    unsigned int u2 = 0;
    long long ll2 = 0;
    unsigned long long ull2 = 0;
    WqStream s(b.open(XDR_DECODE, 24));
    ASSERT_TRUE(s.route(i2) && s.route(u2) && s.route(ll2) && s.route(ull2));
    EXPECT_EQ(i2, i);
    EXPECT_EQ(u2, u);
    EXPECT_EQ(ll2, ll);
    EXPECT_EQ(ull2, ull);
    // Past the end: refused, target unchanged.
    int more = 5;
    EXPECT_EQ(s.route(more), 0);
    EXPECT_EQ(more, 5);
}

TEST(WqStream, StringsRoundTripIncludingEmptyAndLong) {
    Buffer b(4096);
    String empty, word("x"), longer(std::string(1000, 'z').c_str());
    {
        WqStream s(b.open(XDR_ENCODE));
        ASSERT_TRUE(s.route(empty) && s.route(word) && s.route(longer));
        EXPECT_EQ(xdr_getpos(s.xdrs()), 4u + 8 + 1004);
    }
    String a("junk"), c, d;
    WqStream s(b.open(XDR_DECODE));
    ASSERT_TRUE(s.route(a) && s.route(c) && s.route(d));
    EXPECT_EQ(a, "");
    EXPECT_EQ(c, "x");
    EXPECT_EQ(d, longer);
}

TEST(WqStream, StringLengthBound) {
    const int max = WqStream::kMaxStringLength;
    Buffer b(static_cast<size_t>(max) + 16);
    String at_bound(std::string(static_cast<size_t>(max), 'a').c_str());
    String over(std::string(static_cast<size_t>(max) + 1, 'a').c_str());
    {
        WqStream s(b.open(XDR_ENCODE));
        EXPECT_EQ(s.route(over), 0);  // refused before anything is written
        EXPECT_EQ(xdr_getpos(s.xdrs()), 0u);
        ASSERT_EQ(s.route(at_bound), 1);
    }
    String back;
    {
        WqStream s(b.open(XDR_DECODE));
        ASSERT_EQ(s.route(back), 1);
        EXPECT_EQ(back.length(), max);
    }
    // A length word above the bound is refused and the text left as it was.
    const unsigned char hostile[] = {0x7f, 0xff, 0xff, 0xff};
    std::memcpy(b.bytes.data(), hostile, 4);
    String keep("keep");
    WqStream s(b.open(XDR_DECODE));
    EXPECT_EQ(s.route(keep), 0);
    EXPECT_EQ(keep, "keep");
}

TEST(WqStream, FreeModeRoutesNothing) {
    Buffer b(8);
    WqStream s(b.open(XDR_FREE));
    String t("t");
    int i = 1;
    EXPECT_EQ(s.route(t), 1);
    EXPECT_EQ(s.route(i), 1);
    EXPECT_EQ(t, "t");
}

}  // namespace
