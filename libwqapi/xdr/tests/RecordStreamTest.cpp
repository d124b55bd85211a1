// Record streams over sockets, pipes, files and memory: the bytes on the
// wire, record boundaries (skip, end with and without flush, empty records),
// direction switches, timeouts, datagrams, and streams without a descriptor.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "LogCapture.h"
#include "StreamTestUtil.h"

namespace {

using Fill = std::function<void(WqStream&)>;

// ---- wire forms

struct Golden {
    const char* name;
    Fill fill;
    // The whole expected record, with its mark.
    std::string bytes;
};

class GoldenBytes : public ::testing::TestWithParam<Golden> {};

TEST_P(GoldenBytes, EncodesToThePinnedBytes) {
    const Golden& g = GetParam();
    // Compared as hex, so a mismatch prints readable bytes instead of raw binary.
    EXPECT_EQ(hex(encode_record(g.fill)), hex(g.bytes));
}

// The value is copied into a local on each call because route takes a non-const reference, the
// same one it uses for decoding.
Fill int_of(int v) {
    return [v](WqStream& s) {
        int x = v;
        s.route(x);
    };
}

// Captures the pointer and not the text, so t must outlive the Fill. The string literals passed
// below do.
Fill string_of(const char* t) {
    return [t](WqStream& s) {
        String x(t);
        s.route(x);
    };
}

// In string_padded the mark 0x80000008 is the last-fragment bit plus 8 bytes: the length word 3,
// then "abc" and one zero byte of padding. string_aligned has the same size because "abcd" needs
// no padding.
INSTANTIATE_TEST_SUITE_P(Stream, GoldenBytes,
                         ::testing::Values(
                             // The record mark: last-fragment bit and the fragment's length.
                             Golden{"int", int_of(7), words({0x80000004, 7})},
                             Golden{"negative_int", int_of(-2), words({0x80000004, 0xfffffffe})},
                             Golden{"string_padded", string_of("abc"), words({0x80000008, 3, 0x61626300})},
                             Golden{"string_aligned", string_of("abcd"), words({0x80000008, 4, 0x61626364})},
                             Golden{"empty_string", string_of(""), words({0x80000004, 0})},
                             Golden{"int64",
                                    [](WqStream& s) {
                                        // Each byte differs, so a swap of the two words or of
                                        // bytes within them would show. The high word goes first.
                                        long v = 0x0102030405060708L;
                                        s.route(v);
                                    },
                                    words({0x80000008, 0x01020304, 0x05060708})},
                             Golden{"bool",
                                    [](WqStream& s) {
                                        // Each bool fills a whole four-byte word, so two of them
                                        // make a record of 8 bytes.
                                        bool yes = true, no = false;
                                        s.route(yes);
                                        s.route(no);
                                    },
                                    words({0x80000008, 1, 0})},
                             Golden{"double",
                                    [](WqStream& s) {
                                        // 1.0 is 0x3ff0000000000000 as an IEEE 754 double, sent
                                        // high word first.
                                        double d = 1.0;
                                        s.route(d);
                                    },
                                    words({0x80000008, 0x3ff00000, 0})},
                             Golden{"opaque",
                                    [](WqStream& s) {
                                        // Four bytes of length, five of data and three of padding
                                        // make the 12 (0xc) in the mark.
                                        char b[] = {1, 2, 3, 4, 5};
                                        datum d{5, b};
                                        s.route(d);
                                        // b is an array on the stack and must never be deleted
                                        // through d, so the pointer is taken back before d goes
                                        // away.
                                        d.bytes = nullptr;
                                    },
                                    words({0x8000000c, 5, 0x01020304, 0x05000000})},
                             Golden{"text",
                                    [](WqStream& s) {
                                        char b[] = "hi";
                                        char* tp = b;
                                        s.route(tp);
                                    },
                                    words({0x80000008, 2, 0x68690000})},
                             Golden{"null_text",
                                    [](WqStream& s) {
                                        // Gives the same bytes as empty_string: a reader cannot
                                        // tell a null text from an empty one.
                                        char* tp = nullptr;
                                        s.route(tp);
                                    },
                                    words({0x80000004, 0})},
                             Golden{"fixed_bytes",
                                    [](WqStream& s) {
                                        // Unlike the opaque case there is no length word, just
                                        // five bytes padded to eight.
                                        char b[] = "abcde";
                                        s.route_bytes(b, 5);
                                    },
                                    words({0x80000008, 0x61626364, 0x65000000})},
                             // A vector: count, growth step, then the elements.
                             Golden{"vector",
                                    [](WqStream& s) {
                                        // The step is not set here, so the 5 on the wire is the
                                        // vector's default. Four words make the 16 bytes in the
                                        // mark.
                                        Vector<int> v;
                                        v.insert(1);
                                        v.insert(2);
                                        s.route(v);
                                    },
                                    words({0x80000010, 2, 5, 1, 2})},
                             // Ending a record twice leaves an empty record after it.
                             Golden{"ended_twice",
                                    [](WqStream& s) {
                                        int v = 7;
                                        s.route(v);
                                        // encode_record ends the record after the fill returns, so
                                        // this call is the first of the two ends and the mark
                                        // 0x80000000 comes from the second.
                                        s.endofrecord(true);
                                    },
                                    words({0x80000004, 7, 0x80000000})}),
                         [](const ::testing::TestParamInfo<Golden>& i) { return std::string(i.param.name); });

// A record longer than the 4096-byte buffer travels as several fragments:
// each mark gives its fragment's length, only the last has the top bit.
TEST(RecordStream, LongRecordIsSplitIntoFragments) {
    // With its length word the string takes 10004 bytes, which needs three fragments: 4092, 4092
    // and 1820.
    std::string payload(10000, 'z');
    std::string bytes = encode_record([&](WqStream& s) {
        String t(payload.c_str(), static_cast<int>(payload.size()));
        s.route(t);
    });
    std::vector<uint32_t> marks;
    std::string body;
    size_t pos = 0;
    while (pos + 4 <= bytes.size()) {
        // Marks are big-endian. The cast to unsigned char comes first because a plain char of 0x80
        // or more may be negative and would spread its sign over the upper bits.
        uint32_t m = static_cast<uint32_t>(static_cast<unsigned char>(bytes[pos])) << 24 |
                     static_cast<uint32_t>(static_cast<unsigned char>(bytes[pos + 1])) << 16 |
                     static_cast<uint32_t>(static_cast<unsigned char>(bytes[pos + 2])) << 8 |
                     static_cast<unsigned char>(bytes[pos + 3]);
        marks.push_back(m);
        uint32_t len = m & 0x7fffffff;
        // Stops the walk at a mark that claims more than is left, before pos runs past the end.
        ASSERT_LE(pos + 4 + len, bytes.size());
        body += bytes.substr(pos + 4, len);
        pos += 4 + len;
    }
    // The loop also ends with one to three stray bytes left over; this rules them out.
    EXPECT_EQ(pos, bytes.size());
    ASSERT_EQ(marks.size(), 3u);
    EXPECT_EQ(marks[0], 4092u);  // the buffer less its mark
    EXPECT_EQ(marks[1], 4092u);
    EXPECT_EQ(marks[2], 0x80000000u | (10004u - 2 * 4092u));
    // Joined without their marks, the fragments give back one unbroken item, so a cut may fall
    // anywhere inside a string.
    EXPECT_EQ(body, words({10000}) + payload);
}

// A stream over a handle the caller owns has no records: plain XDR.
TEST(RecordStream, ExternalHandleHasNoRecordMarks) {
    // Exactly the room for the two eight-byte values written below.
    char buf[16] = {};
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    WqStream s(&x);
    long v = -1;
    unsigned long u = 0x0102030405060708UL;
    EXPECT_TRUE(s.route(v));
    EXPECT_TRUE(s.route(u));
    // Both calls succeed without doing anything. The buffer is already full, so a record mark
    // would have no place to go.
    EXPECT_EQ(s.endofrecord(true), 1);
    EXPECT_EQ(s.skiprecord(), 1);
    EXPECT_EQ(s.get_fd(), -1);
    EXPECT_EQ(hex(std::string(buf, 16)), hex(words({0xffffffff, 0xffffffff, 0x01020304, 0x05060708})));
    // The handle stays with the caller, who destroys it after its last use by the stream.
    xdr_destroy(&x);
}

// ---- round trips over every kind of descriptor

enum class Via { Socket, Pipe, File, Memory };

// The result becomes part of the test name, so it may hold only letters, digits and underscores
// and must differ for each medium.
const char* via_name(Via v) {
    switch (v) {
        case Via::Socket:
            return "socketpair";
        case Via::Pipe:
            return "pipe";
        case Via::File:
            return "file";
        case Via::Memory:
            return "memory";
    }
    return "?";
}

// Runs `write` on a stream into the medium and `read` on a stream out of
// it. Sockets and pipes write from a second thread (a record may be larger
// than the kernel buffers); the writer's stream is destroyed when it is
// done, so the reader then sees the end of data.
void through(Via via, const std::function<void(WqStream&)>& write, const std::function<void(WqStream&)>& read) {
    switch (via) {
        case Via::Socket:
        case Via::Pipe: {
            DescPair p = via == Via::Socket ? make_socketpair() : make_pipe();
            // An ASSERT leaves only the function or lambda it stands in. One that fails inside
            // `read` therefore still comes back here, and the writer thread is joined.
            ASSERT_TRUE(p.d[0] && p.d[1]);
            // If one side gives up early, the other ends with a timeout instead of blocking the
            // test run.
            p.d[0]->set_timeout(10000);
            p.d[1]->set_timeout(10000);
            std::thread writer([&] {
                WqStream w(p.d[1]);
                w.encode();
                write(w);
            });
            {
                // The inner block destroys the reader before the join. A writer still stuck on a
                // full buffer then sees its peer gone and does not wait out its timeout.
                WqStream r(p.d[0]);
                r.decode();
                read(r);
            }
            writer.join();
            break;
        }
        case Via::File: {
            std::string path = temp_path("records");
            {
                // The writer lives in its own block so that its data is out and the file closed
                // before the reader opens it. A descriptor stream starts out encoding, so encode()
                // is not needed.
                WqStream w(FileDesc::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
                ASSERT_NE(w.get_fd(), -1);
                write(w);
            }
            WqStream r(FileDesc::open(path.c_str(), O_RDONLY));
            ASSERT_NE(r.get_fd(), -1);
            r.decode();
            read(r);
            break;
        }
        case Via::Memory: {
            datum d;
            {
                WqStream w(new MemoryDesc());
                write(w);
                // take_buffer hands the bytes over to d, which lets them outlive the writing
                // stream; they are deleted at the end of this case.
                ASSERT_EQ(w.take_buffer(d), 1);
            }
            {
                // A stream over a datum starts out decoding and only borrows the bytes.
                WqStream r(d);
                read(r);
            }
            delete[] d.bytes;
            break;
        }
    }
}

class RoundTrip : public ::testing::TestWithParam<Via> {};

// Two records back to back, the second longer than a fragment: every type
// comes back equal, reading past a record's end fails until it is skipped,
// and the data ends cleanly after the last record.
TEST_P(RoundTrip, EveryTypeInTwoRecords) {
    Sample a, b;
    Sample::fill(a, 1, 12, 100);
    Sample::fill(b, 2, 6000, 200000);
    // Set on the writer's thread for sockets and pipes. It is read only after through() has
    // returned, which is after the join.
    int wrote = 0;
    through(
        GetParam(),
        [&](WqStream& w) { wrote = a.route(w) && w.endofrecord(true) && b.route(w) && w.endofrecord(true); },
        [&](WqStream& r) {
            Sample a2, b2;
            ASSERT_TRUE(a2.route(r));
            EXPECT_TRUE(a2.same_as(a));
            int extra = 0;
            EXPECT_FALSE(r.route(extra)) << "the first record holds nothing more";
            EXPECT_TRUE(r.skiprecord());
            ASSERT_TRUE(b2.route(r));
            EXPECT_TRUE(b2.same_as(b));
            EXPECT_TRUE(r.skiprecord());
            EXPECT_FALSE(r.route(extra));
            // True because the data stopped between two records. PeerClosingMidRecordFailsCleanly
            // shows the opposite, an end inside a record.
            EXPECT_TRUE(r.at_eof());
            // Free mode releases what decoding allocated.
            r.free_mode();
            // The same route call that decoded b2 now walks its members to release them, and
            // leaves null pointers and a zero size behind.
            EXPECT_TRUE(b2.route(r));
            EXPECT_EQ(b2.text, nullptr);
            EXPECT_EQ(b2.blob.bytes, nullptr);
            EXPECT_EQ(b2.blob.size, 0u);
        });
    EXPECT_EQ(wrote, 1);
}

INSTANTIATE_TEST_SUITE_P(Stream, RoundTrip, ::testing::Values(Via::Socket, Via::Pipe, Via::File, Via::Memory),
                         [](const ::testing::TestParamInfo<Via>& i) { return std::string(via_name(i.param)); });

// History files: each append opens the file again with its own stream and
// adds one record; the read-out takes them all back in order.
TEST(RecordStream, AppendedFileRecordsReadBack) {
    std::string path = temp_path("history");
    for (int k = 0; k < 3; ++k) {
        WqStream w(FileDesc::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND, 0660), 4096, 4096);
        w.encode();
        w.set_route_flag(0x27000000);
        // Over 5000 bytes do not fit one fragment of 4092, so reading a job back also joins
        // fragments. Letter and length differ per record, which would expose records out of order.
        String job(std::string(5000 + k, static_cast<char>('a' + k)).c_str());
        int n = k;
        ASSERT_TRUE(w.route(n) && w.route(job));
        ASSERT_TRUE(w.endofrecord(true));
    }
    WqStream r(FileDesc::open(path.c_str(), O_RDONLY));
    r.decode();
    for (int k = 0; k < 3; ++k) {
        // A value no record holds, so a read that succeeds without storing anything is noticed.
        int n = -1;
        String job;
        ASSERT_TRUE(r.route(n) && r.route(job)) << k;
        EXPECT_EQ(n, k);
        EXPECT_EQ(job.length(), 5000 + k);
        EXPECT_EQ(job[0], 'a' + k);
        // The record is used up at this point, but the next one opens only after this call.
        EXPECT_TRUE(r.skiprecord());
    }
    int n;
    EXPECT_FALSE(r.route(n));
    EXPECT_TRUE(r.at_eof());
}

// ---- record boundaries

// Each case reads the records [1 2 3] [10 20] [30] with a script of steps:
// a number reads one int and expects it, 's' skips, 'x' expects a failed read.
struct SkipCase {
    const char* name;
    std::vector<std::string> steps;
};

class SkipRecord : public ::testing::TestWithParam<SkipCase> {};

TEST_P(SkipRecord, DropsOnlyTheRestOfABegunRecord) {
    // The marks announce 12, 8 and 4 bytes: three ints, two ints and one.
    std::string bytes = words({0x8000000c, 1, 2, 3, 0x80000008, 10, 20, 0x80000004, 30});
    // d only points into bytes, so the string has to stay alive and unchanged as long as r reads.
    datum d{static_cast<unsigned>(bytes.size()), bytes.data()};
    WqStream r(d);
    int step = 0;
    for (const std::string& s : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(step++) + ": " + s);
        if (s == "s") {
            EXPECT_TRUE(r.skiprecord());
        } else if (s == "x") {
            int v = -1;
            EXPECT_FALSE(r.route(v));
        } else {
            int v = -1;
            // Fatal, because after a failed read the remaining steps would be out of step with the
            // data and report misleading errors.
            ASSERT_TRUE(r.route(v));
            EXPECT_EQ(v, std::stoi(s));
        }
    }
}

// In twice_mid_record the first skip drops 2 and 3. The second does nothing since no int of the
// next record was read yet, so 10 follows. In past_the_last_record the skip after 30 still
// succeeds, and only the read behind it fails.
INSTANTIATE_TEST_SUITE_P(Stream, SkipRecord,
                         ::testing::Values(SkipCase{"fresh_stream_keeps_first_record", {"s", "1", "2"}},
                                           SkipCase{"first_read_needs_no_skip", {"1", "2", "3", "x"}},
                                           SkipCase{"mid_record", {"1", "s", "10"}},
                                           SkipCase{"twice_mid_record", {"1", "s", "s", "10", "20"}},
                                           SkipCase{"after_whole_record", {"1", "2", "3", "s", "10"}},
                                           SkipCase{"twice_after_whole_record",
                                                    {"1", "2", "3", "s", "s", "s", "10", "s", "30"}},
                                           SkipCase{"past_the_last_record", {"1", "s", "10", "s", "30", "s", "x"}}),
                         [](const ::testing::TestParamInfo<SkipCase>& i) { return std::string(i.param.name); });

// Empty records (a writer that ends a record twice) are passed over.
TEST(RecordStream, EmptyRecordsArePassedOver) {
    // An int 5, two marks with length 0, then an int 6. One skip leaves the first record, and the
    // next read passes both empty ones by itself.
    std::string bytes = words({0x80000004, 5, 0x80000000, 0x80000000, 0x80000004, 6});
    datum d{static_cast<unsigned>(bytes.size()), bytes.data()};
    WqStream r(d);
    int v = 0;
    ASSERT_TRUE(r.route(v));
    EXPECT_EQ(v, 5);
    EXPECT_TRUE(r.skiprecord());
    ASSERT_TRUE(r.route(v));
    EXPECT_EQ(v, 6);
}

// Reads what arrived on a raw descriptor within a short wait.
std::string drain(FileDesc& fd) {
    // A timeout (-1) and the end of data (0) both end the loop, so an empty result means that
    // nothing came for 100 ms. While the other end stays open, each call costs at least that wait.
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = fd.read(buf, sizeof buf, 100)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
}

TEST(RecordStream, EndOfRecordWithAndWithoutFlush) {
    DescPair p = make_socketpair();
    // The far end is a bare descriptor, not a stream, so the test sees the marks as they were
    // sent.
    std::unique_ptr<FileDesc> peer(p.d[1]);
    WqStream w(p.d[0]);
    w.encode();
    int v = 1;
    ASSERT_TRUE(w.route(v));
    ASSERT_TRUE(w.endofrecord(false));
    EXPECT_EQ(drain(*peer), "") << "a record ended without flush waits in the buffer";
    v = 2;
    ASSERT_TRUE(w.route(v));
    ASSERT_TRUE(w.endofrecord(true));
    // One flush sends both records, and the one that had waited kept its own mark instead of being
    // merged with the second.
    EXPECT_EQ(hex(drain(*peer)), hex(words({0x80000004, 1, 0x80000004, 2})));
    // Turning to read sends what is still buffered.
    v = 3;
    ASSERT_TRUE(w.route(v));
    ASSERT_TRUE(w.endofrecord(false));
    EXPECT_TRUE(w.decode());
    // The record with 3 was already ended, so the switch closes a new one with nothing in it:
    // hence the extra mark 0x80000000.
    EXPECT_EQ(hex(drain(*peer)), hex(words({0x80000004, 3, 0x80000000})));
    // So does a record never ended.
    w.encode();
    v = 4;
    ASSERT_TRUE(w.route(v));
    EXPECT_TRUE(w.decode());
    // Here the switch itself ended the record of 4, so no empty one follows, unlike above.
    EXPECT_EQ(hex(drain(*peer)), hex(words({0x80000004, 4})));
}

// A request and its reply on one connection: the server reads part of the
// request and answers; switching to encode drops the unread rest, so the
// next request is read from its start.
TEST(RecordStream, ReplyAfterPartialReadKeepsStreamsInStep) {
    DescPair p = make_socketpair();
    p.d[0]->set_timeout(10000);
    p.d[1]->set_timeout(10000);
    // Written by the client thread and compared only after the join.
    int reply = 0, second_reply = 0;
    std::thread client([&] {
        WqStream c(p.d[1]);
        c.encode();
        int a = 1, b = 2, z = 3;
        // The server reads just the first of these three ints; the other two are the unread rest.
        c.route(a), c.route(b), c.route(z);
        c.endofrecord(true);
        c.decode();
        c.route(reply);
        c.encode();
        int next = 4;
        c.route(next);
        c.endofrecord(true);
        c.decode();
        c.route(second_reply);
    });
    WqStream s(p.d[0]);
    s.decode();
    int first = 0;
    ASSERT_TRUE(s.route(first));
    EXPECT_EQ(first, 1);
    // Without the drop made here the later read into next would give 2, left over from the first
    // request, and not 4.
    EXPECT_TRUE(s.encode());
    int answer = 99;
    ASSERT_TRUE(s.route(answer) && s.endofrecord(true));
    s.decode();
    int next = 0;
    ASSERT_TRUE(s.route(next));
    EXPECT_EQ(next, 4);
    s.encode();
    answer = 100;
    ASSERT_TRUE(s.route(answer) && s.endofrecord(true));
    // The client must have read the second reply before both results are checked.
    client.join();
    EXPECT_EQ(reply, 99);
    EXPECT_EQ(second_reply, 100);
}

TEST(RecordStream, StalledPeerTimesOut) {
    LogCapture log(D_STREAM);
    DescPair p = make_socketpair();
    std::unique_ptr<FileDesc> peer(p.d[1]);
    p.d[0]->set_timeout(150);
    WqStream r(p.d[0]);
    r.decode();
    // The mark promises two ints; only one arrives, then nothing.
    std::string part = words({0x80000008, 41});
    ASSERT_EQ(peer->write(part.data(), part.size()), static_cast<ssize_t>(part.size()));
    int v = 0;
    // The first int is delivered although its record is incomplete; the stream waits only for the
    // bytes an item needs.
    ASSERT_TRUE(r.route(v));
    EXPECT_EQ(v, 41);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(r.route(v));
    auto took = std::chrono::steady_clock::now() - t0;
    // The lower limit is a little under the 150 ms to allow for clock rounding, the upper one is
    // wide so that a busy machine does not fail the test.
    EXPECT_GE(took, std::chrono::milliseconds(140));
    EXPECT_LT(took, std::chrono::seconds(5));
    // Silence is not the end of data: the peer is still connected.
    EXPECT_FALSE(r.at_eof());
    EXPECT_EQ(log.count("NetRecordStream: read timed out after 150 ms"), 1);
}

TEST(RecordStream, PeerThatStopsReadingTimesOutTheWriter) {
    LogCapture log;
    DescPair p = make_socketpair();
    std::unique_ptr<FileDesc> peer(p.d[1]);
    p.d[0]->set_timeout(100);
    WqStream w(p.d[0]);
    w.encode();
    datum big;
    // 8 MiB is more than the socket buffers take, yet under the 64 MiB bound for opaque data, so
    // it is the stalled write that fails and not the length check.
    big.size = 8u << 20;
    std::unique_ptr<char[]> bytes(new char[big.size]());
    big.bytes = bytes.get();
    // The failure may come from either call, since a value this large overflows the stream's
    // buffer long before the record is ended.
    int ok = w.route(big) && w.endofrecord(true);
    // The unique_ptr owns the bytes, so big must not keep a pointer to them.
    big.bytes = nullptr;
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(log.count("NetRecordStream: write timed out after 100 ms"), 1);
}

TEST(RecordStream, PeerClosingMidRecordFailsCleanly) {
    DescPair p = make_socketpair();
    WqStream r(p.d[0]);
    r.decode();
    {
        std::unique_ptr<FileDesc> peer(p.d[1]);
        std::string part = words({0x8000000c, 3, 0x61626300});  // a string of 3 needs 8 bytes; 4 more promised
        // Leaves off the last two bytes, so the data stops after "ab", inside the string. Leaving
        // the block then closes the peer.
        peer->write(part.data(), part.size() - 2);
    }
    String s("kept");
    EXPECT_FALSE(r.route(s));
    // A failed decode must not touch the value it was given.
    EXPECT_TRUE(s == "kept");
    EXPECT_FALSE(r.at_eof()) << "the data ended inside a record";
}

TEST(RecordStream, TracesEndAndSkipWithTheDescriptor) {
    LogCapture log(D_STREAM);
    DescPair p = make_socketpair();
    std::unique_ptr<FileDesc> peer(p.d[1]);
    WqStream w(p.d[0]);
    int fd = w.get_fd();
    w.endofrecord(true);
    w.skiprecord();
    // The full stop after the number matters: without it, descriptor 1 would also match a line
    // about descriptor 12.
    EXPECT_EQ(log.count("bool_t NetStream::endofrecord(int), fd = " + std::to_string(fd) + "."), 1);
    EXPECT_EQ(log.count("bool_t NetStream::skiprecord(), fd = " + std::to_string(fd) + "."), 1);
}

// ---- datagrams

struct DgramEnds {
    std::unique_ptr<WqStream> a, b;
    // Filled in for UDP only; the ends of a socketpair are connected and need no address.
    sockaddr_in a_addr{};
};

// Port 0 lets the kernel choose a free port, so tests running side by side do not collide.
// getsockname then stores the chosen port in addr, where the other end can find it.
FileDesc* bound_udp(sockaddr_in& addr) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0)
        return nullptr;
    return new FileDesc(fd);
}

class Datagram : public ::testing::TestWithParam<bool> {};  // true: UDP on loopback

TEST_P(Datagram, RecordAndReplyTravelAsDatagrams) {
    bool udp = GetParam();
    DgramEnds e;
    if (udp) {
        sockaddr_in b_addr{};
        FileDesc* fa = bound_udp(e.a_addr);
        FileDesc* fb = bound_udp(b_addr);
        ASSERT_TRUE(fa && fb);
        e.a = std::make_unique<WqStream>(fa, 8192, 8192);
        e.b = std::make_unique<WqStream>(fb, 8192, 8192);
        // Only a is told where to send. b has to learn a's address from the datagram it receives.
        e.a->set_peer(reinterpret_cast<sockaddr*>(&b_addr), sizeof b_addr);
    } else {
        DescPair p = make_socketpair(SOCK_DGRAM);
        e.a = std::make_unique<WqStream>(p.d[0], 8192, 8192);
        e.b = std::make_unique<WqStream>(p.d[1], 8192, 8192);
    }
    e.a->set_datagram(true);
    e.b->set_datagram(true);
    e.a->fileDesc()->set_timeout(5000);
    e.b->fileDesc()->set_timeout(5000);

    int code = 28;
    String who("kbdd");
    ASSERT_TRUE(e.a->route(code) && e.a->route(who) && e.a->endofrecord(true));

    e.b->decode();
    int got = 0;
    String name;
    ASSERT_TRUE(e.b->route(got) && e.b->route(name));
    EXPECT_EQ(got, 28);
    EXPECT_TRUE(name == "kbdd");
    if (udp) {
        // After a read, peer() holds the sender's address. Ports and addresses are compared in
        // network byte order on both sides, so no conversion is needed.
        ASSERT_EQ(e.b->peer_len(), sizeof(sockaddr_in));
        const auto* from = reinterpret_cast<const sockaddr_in*>(e.b->peer());
        EXPECT_EQ(from->sin_port, e.a_addr.sin_port);
        EXPECT_EQ(from->sin_addr.s_addr, e.a_addr.sin_addr.s_addr);
    }
    // The reply goes back to the sender of the datagram just read.
    e.b->encode();
    int ack = 1;
    // For UDP this can arrive only if b took its target from the datagram, since set_peer was
    // never called on it.
    ASSERT_TRUE(e.b->route(ack) && e.b->endofrecord(true));
    e.a->decode();
    int back = 0;
    ASSERT_TRUE(e.a->route(back));
    EXPECT_EQ(back, 1);
}

INSTANTIATE_TEST_SUITE_P(Stream, Datagram, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "udp" : "unix"; });

// ---- streams without a descriptor

TEST(RecordStream, WithoutDescriptorEveryOperationFails) {
    NetRecordStream s;
    char buf[8] = {};
    EXPECT_EQ(s.get_fd(), -1);
    EXPECT_EQ(s.fileDesc(), nullptr);
    EXPECT_EQ(s.read(buf, sizeof buf), -1);
    EXPECT_EQ(s.write(buf, sizeof buf), -1);
    EXPECT_EQ(s.recvfrom(buf, sizeof buf), -1);
    EXPECT_EQ(s.send(buf, sizeof buf), -1);
    EXPECT_EQ(s.sendto(buf, sizeof buf), -1);
    EXPECT_EQ(s.peer_len(), 0u);
    datum d;
    EXPECT_EQ(s.take_buffer(d), 0);

    WqStream w;
    int v = 1;
    // A small value only goes into the buffer, so the missing descriptor is not noticed until the
    // flush below.
    EXPECT_TRUE(w.route(v));  // buffered
    EXPECT_EQ(w.endofrecord(true), 0);
    w.decode();
    EXPECT_FALSE(w.route(v));
    // The failed read left the value as it was.
    EXPECT_EQ(v, 1);
}

TEST(RecordStream, ReleasedDescriptorLeavesTheStream) {
    DescPair p = make_socketpair();
    std::unique_ptr<FileDesc> peer(p.d[1]);
    WqStream s(p.d[0]);
    int v = 5;
    s.route(v);  // buffered, then dropped with the handle
    std::unique_ptr<FileDesc> fd(s.release_fd());
    // The very object that was passed in comes back, not a duplicate, and the caller owns it
    // again.
    EXPECT_EQ(fd.get(), p.d[0]);
    EXPECT_EQ(s.get_fd(), -1);
    EXPECT_TRUE(s.encoding());
    EXPECT_EQ(s.endofrecord(true), 0);
    EXPECT_EQ(fd->write("x", 1), 1);
    // Just the "x" arrives: the buffered 5 was not flushed on release.
    EXPECT_EQ(drain(*peer), "x");
}

TEST(RecordStream, CarriesRouteFlagAndProtocolLevel) {
    WqStream s;
    EXPECT_EQ(s.route_flag(), 0u);
    s.set_route_flag(0x3200005A);
    EXPECT_EQ(s.route_flag(), 0x3200005Au);
    s.set_protocol_level(110);
    EXPECT_EQ(s.protocol_level(), 110);
    // The calls below go through the base type, as code that knows only NetStream would make them.
    NetStream& base = s;
    base.post_ready();  // does nothing
    EXPECT_EQ(base.get_fd(), -1);
}

// ---- the bound of one record

// Two records: ten strings of 1,000 bytes (10,040 bytes), then one int.
std::string two_records() {
    // 1000 is a multiple of four, so each string takes 1004 bytes with its length word and no
    // padding.
    std::string first = encode_record([](WqStream& w) {
        String text(std::string(1000, 'a').c_str());
        for (int i = 0; i < 10; ++i) w.route(text);
    });
    return first + encode_record([](WqStream& w) {
               int v = 7;
               w.route(v);
           });
}

struct RecordBound {
    const char* name;
    // Counts the bytes of one record, over all its fragments but without their marks; 0 means no
    // bound.
    unsigned long long limit;
    // How many of the ten strings must decode before the bound stops the reader.
    int strings_read;  // of the first record
    bool refused;
};

class RecordLimit : public ::testing::TestWithParam<RecordBound> {};

TEST_P(RecordLimit, ReadsPastTheBoundFailAndStayFailed) {
    const RecordBound& k = GetParam();
    std::string bytes = two_records();
    datum d{static_cast<unsigned>(bytes.size()), bytes.data()};
    WqStream r(d);
    r.set_record_limit(k.limit);
    int read = 0;
    for (int i = 0; i < 10; ++i) {
        String s;
        if (!r.route(s)) break;
        ++read;
    }
    // With 10039 the ninth string ends at byte 9036 and the tenth would need 10040. With 2500 two
    // strings end at 2008 and the third would need 3012.
    EXPECT_EQ(read, k.strings_read);
    EXPECT_EQ(r.record_too_large(), k.refused);
    // The second record is small, but a stream that refused one is done:
    // its peer is not trusted to frame the next one.
    r.skiprecord();
    int v = 0;
    // One check for both outcomes: the int is readable exactly when nothing was refused.
    EXPECT_EQ(r.route(v) != 0, !k.refused);
    if (!k.refused) {
        EXPECT_EQ(v, 7);
    }
}

INSTANTIATE_TEST_SUITE_P(Stream, RecordLimit,
                         ::testing::Values(RecordBound{"none", 0, 10, false},
                                           RecordBound{"exactly the record", 10040, 10, false},
                                           RecordBound{"one byte less", 10039, 9, true},
                                           RecordBound{"inside the third string", 2500, 2, true}),
                         [](const auto& param) {
                             // GoogleTest accepts only letters, digits and underscores in a test
                             // name, so "one byte less" becomes one_byte_less.
                             std::string n = param.param.name;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

}  // namespace
