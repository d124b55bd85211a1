// Hostile input to every decoder: every truncation of a valid record,
// oversized lengths and counts, and random garbage fail cleanly (0), never
// crash, and never make a decoder allocate more than its bound.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <random>

#include "LogCapture.h"
#include "StreamTestUtil.h"

// The largest single allocation made while tracking is on: a decoder that
// believed a hostile length would show here.
namespace {
std::atomic<bool> g_tracking{false};
std::atomic<size_t> g_largest{0};

void* tracked_alloc(size_t n) {
    if (g_tracking.load(std::memory_order_relaxed)) {
        size_t cur = g_largest.load(std::memory_order_relaxed);
        while (n > cur && !g_largest.compare_exchange_weak(cur, n)) {
        }
    }
    void* p = std::malloc(n ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace

void* operator new(size_t n) {
    return tracked_alloc(n);
}
void* operator new[](size_t n) {
    return tracked_alloc(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return tracked_alloc(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    try {
        return tracked_alloc(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

struct Tracking {
    Tracking() {
        g_largest = 0;
        g_tracking = true;
    }
    ~Tracking() { g_tracking = false; }
    size_t largest() const { return g_largest.load(); }
};

// One decoder: how to write a valid value, and how to read one back (with
// free mode afterwards, so nothing leaks whatever happened).
struct Decoder {
    const char* name;
    std::function<void(WqStream&)> write;
    std::function<int(WqStream&)> read;
};

template <class T>
int read_and_free(WqStream& s, T& v) {
    int ok = s.route(v);
    s.free_mode();
    s.route(v);
    return ok;
}

const std::vector<Decoder>& decoders() {
    static const std::vector<Decoder> all = {
        {"int",
         [](WqStream& s) {
             int v = -5;
             s.route(v);
         },
         [](WqStream& s) {
             int v;
             return s.route(v);
         }},
        {"long_long",
         [](WqStream& s) {
             long long v = -5;
             s.route(v);
         },
         [](WqStream& s) {
             long long v;
             return s.route(v);
         }},
        {"double",
         [](WqStream& s) {
             double v = 2.5;
             s.route(v);
         },
         [](WqStream& s) {
             double v;
             return s.route(v);
         }},
        {"string",
         [](WqStream& s) {
             String v("hello, world");
             s.route(v);
         },
         [](WqStream& s) {
             String v;
             return s.route(v);
         }},
        {"text",
         [](WqStream& s) {
             char b[] = "some text";
             char* v = b;
             s.route(v);
         },
         [](WqStream& s) {
             char* v = nullptr;
             return read_and_free(s, v);
         }},
        {"opaque",
         [](WqStream& s) {
             char b[] = "0123456789";
             datum d{10, b};
             s.route(d);
         },
         [](WqStream& s) {
             datum d;
             return read_and_free(s, d);
         }},
        {"vector_int",
         [](WqStream& s) {
             Vector<int> v;
             for (int k = 0; k < 4; ++k) v.insert(k);
             s.route(v);
         },
         [](WqStream& s) {
             Vector<int> v;
             return s.route(v);
         }},
        {"vector_string",
         [](WqStream& s) {
             Vector<String> v;
             v.insert(String("a"));
             v.insert(String("bcdef"));
             s.route(v);
         },
         [](WqStream& s) {
             Vector<String> v;
             return s.route(v);
         }},
        {"sample",
         [](WqStream& s) {
             Sample v;
             Sample::fill(v, 3, 20, 30);
             v.route(s);
         },
         [](WqStream& s) {
             Sample v;
             int ok = v.route(s);
             s.free_mode();
             v.route(s);
             return ok;
         }},
    };
    return all;
}

int decode_bytes(const Decoder& dec, const std::string& bytes) {
    datum d{static_cast<unsigned>(bytes.size()), const_cast<char*>(bytes.data())};
    WqStream r(d);
    return dec.read(r);
}

class BadInput : public ::testing::TestWithParam<Decoder> {};

TEST_P(BadInput, EveryTruncationFails) {
    const Decoder& dec = GetParam();
    std::string whole = encode_record(dec.write);
    ASSERT_EQ(decode_bytes(dec, whole), 1) << "the untouched record decodes";
    LogCapture quiet(D_ALWAYS);
    for (size_t n = 0; n < whole.size(); ++n) EXPECT_EQ(decode_bytes(dec, whole.substr(0, n)), 0) << n << " bytes";
}

// A valid record with garbage bytes after its mark: random lengths and
// counts must not turn into large allocations or crashes.
TEST_P(BadInput, GarbageFailsCleanlyWithoutLargeAllocations) {
    const Decoder& dec = GetParam();
    LogCapture quiet(D_ALWAYS);
    std::mt19937 rng(12345);
    Tracking t;
    for (int iter = 0; iter < 300; ++iter) {
        unsigned len = 4 + rng() % 64;
        std::string bytes = words({0x80000000u | len});
        for (unsigned k = 0; k < len; ++k) bytes.push_back(static_cast<char>(rng()));
        if (iter % 3 == 0) bytes[4] = bytes[5] = 0x7f;  // a huge first length or count
        if (iter % 3 == 1) bytes[4] = bytes[5] = bytes[6] = bytes[7] = static_cast<char>(0xff);  // -1
        decode_bytes(dec, bytes);
    }
    // Bounded texts are allocated at their announced length (1 MiB at most);
    // opaque data grows only as it arrives.
    EXPECT_LE(t.largest(), size_t(WqStream::kMaxStringLength) + 64 * 1024);
}

INSTANTIATE_TEST_SUITE_P(Stream, BadInput, ::testing::ValuesIn(decoders()),
                         [](const ::testing::TestParamInfo<Decoder>& i) { return std::string(i.param.name); });

// Oversized lengths and counts: refused with a log line before anything
// is allocated for them.
struct Oversize {
    const char* name;
    const char* decoder;
    std::string bytes;
    const char* log;
};

class OversizeInput : public ::testing::TestWithParam<Oversize> {};

TEST_P(OversizeInput, IsRefusedWithALogLine) {
    const Oversize& o = GetParam();
    const Decoder* dec = nullptr;
    for (const Decoder& d : decoders())
        if (std::string(d.name) == o.decoder) dec = &d;
    ASSERT_NE(dec, nullptr);
    LogCapture log(D_ALWAYS | D_STREAM);
    Tracking t;
    EXPECT_EQ(decode_bytes(*dec, o.bytes), 0);
    EXPECT_LE(t.largest(), size_t(64 * 1024));
    EXPECT_GE(log.count(o.log), 1) << "expected a line containing: " << o.log;
}

INSTANTIATE_TEST_SUITE_P(
    Stream, OversizeInput,
    ::testing::Values(
        Oversize{"string_length", "string", words({0x80000008, 0x7fffffff, 0}), "refusing string of length 2147483647"},
        Oversize{"string_just_over", "string", words({0x80000008, (1u << 20) + 1, 0}),
                 "refusing string of length 1048577"},
        Oversize{"text_length", "text", words({0x80000008, 0xffffffff, 0}), "refusing text of length 4294967295"},
        Oversize{"opaque_length", "opaque", words({0x80000008, (64u << 20) + 1, 0}),
                 "refusing opaque of length 67108865"},
        // Within the bound but never sent: the bytes are read as they come,
        // so the missing ones cost nothing.
        Oversize{"opaque_promised_not_sent", "opaque", words({0x80100000, 60u << 20, 0}), "end of data"},
        Oversize{"opaque_longer_than_record", "opaque", words({0x80000008, 60u << 20, 0}),
                 "record ended before the data"},
        Oversize{"negative_count", "vector_int", words({0x80000008, 0xffffffff, 5}), "cannot decode a vector"},
        Oversize{"huge_count", "vector_string", words({0x80000008, 1u << 21, 5}), "cannot decode a vector"},
        Oversize{"huge_step", "vector_int", words({0x80000008, 0, 1u << 21}), "cannot decode a vector"},
        Oversize{"endless_empty_records", "int",
                 [] {
                     std::string s;
                     for (int k = 0; k < 100; ++k) s += words({0x80000000});
                     return s;
                 }(),
                 "empty records"}),
    [](const ::testing::TestParamInfo<Oversize>& i) { return std::string(i.param.name); });

// Record marks that make no sense: a zero-length middle fragment, a record
// that ends inside an item, a fragment longer than the data.
TEST(BadRecordMarks, FailCleanly) {
    LogCapture quiet(D_ALWAYS);
    const std::string cases[] = {
        words({0x00000000, 0x80000004, 7}),  // zero-length, not last
        words({0x80000002}) + "ab",          // shorter than one int
        words({0x00000004, 1}),              // a fragment without a last one
        words({0xffffffff, 1}),              // promises 2 GiB
    };
    for (const std::string& c : cases) {
        SCOPED_TRACE(hex(c));
        datum d{static_cast<unsigned>(c.size()), const_cast<char*>(c.data())};
        WqStream r(d);
        int v = 0;
        int first = r.route(v);
        int second = r.route(v);
        EXPECT_FALSE(first && second);
    }
}

}  // namespace
