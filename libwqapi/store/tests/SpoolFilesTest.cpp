// Spool file names, the file frame over a socket pair (round trip and the
// input it refuses), the reception of a job's executables and job command
// file, atomic replacement and clearing.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "StoreTestUtil.h"
#include "store/FileTransfer.h"
#include "store/SpoolFiles.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
    struct stat sb;
    return ::stat(path.c_str(), &sb) == 0;
}

void put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
    return s;
}

struct NameCase {
    int key;
    const char* exe0;
    const char* temp0;
    const char* jcf;
    const char* ckpt1;
};

class SpoolNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(SpoolNames, AreBuiltFromSpoolKeyAndIndex) {
    const NameCase& c = GetParam();
    EXPECT_EQ(SpoolFiles::executableName("/spool", c.key, 0), String(c.exe0));
    EXPECT_EQ(SpoolFiles::executableTempName("/spool", c.key, 0), String(c.temp0));
    EXPECT_EQ(SpoolFiles::jcfName("/spool", c.key), String(c.jcf));
    EXPECT_EQ(SpoolFiles::checkpointName("/spool", c.key, 1), String(c.ckpt1));
}

INSTANTIATE_TEST_SUITE_P(Keys, SpoolNames,
                         ::testing::Values(NameCase{42, "/spool/job000042.ickpt.0", "/spool/job000042.ickpt.0.tmp",
                                                    "/spool/job000042.jcf", "/spool/job000042.ckpt.1"},
                                           NameCase{1234567, "/spool/job1234567.ickpt.0",
                                                    "/spool/job1234567.ickpt.0.tmp", "/spool/job1234567.jcf",
                                                    "/spool/job1234567.ckpt.1"}));

// A writer thread on one end of a socket pair, the test's stream on the
// other; the writer's stream is closed when it is done.
class Pair {
public:
    explicit Pair(std::function<void(WqStream&)> writer, unsigned sendBuffer = WqStream::kBufferSize) {
        int sv[2];
        ok = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0;
        if (!ok) return;
        auto* w = new FileDesc(sv[0]);
        auto* r = new FileDesc(sv[1]);
        w->set_timeout(10000);
        r->set_timeout(10000);
        reader = std::make_unique<WqStream>(r);
        reader->decode();
        thread = std::thread([w, writer, sendBuffer] {
            WqStream s(w, sendBuffer);
            writer(s);
        });
    }
    ~Pair() {
        if (thread.joinable()) thread.join();
    }
    bool ok = false;
    std::unique_ptr<WqStream> reader;
    std::thread thread;
};

// Writes raw XDR words as one record.
void raw_record(WqStream& s, const std::function<void(WqStream&)>& body) {
    body(s);
    s.endofrecord(true);
}

class SpoolTest : public ::testing::Test {
protected:
    std::string spool() const { return dir.path(); }
    TempDir dir;
};

struct FrameCase {
    size_t size;
    unsigned sendBuffer;  // the sender's stream buffer: a chunk that fits goes straight into it
};

class FrameSizes : public SpoolTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameSizes, RoundTripOverASocketPair) {
    std::string src = dir.file("src");
    std::string bytes = pattern(GetParam().size);
    put(src, bytes);
    ::chmod(src.c_str(), 0751);
    long long sent = -2;
    Pair p(
        [&](WqStream& s) {
            FileDesc* fd = FileDesc::open(src.c_str(), O_RDONLY);
            NetFile nf("prog", fd);
            sent = nf.send(s);
            delete fd;
        },
        GetParam().sendBuffer);
    ASSERT_TRUE(p.ok);
    std::string dst = dir.file("dst");
    FileDesc* out = SpoolFiles::create(dst.c_str());
    ASSERT_NE(out, nullptr);
    NetFile nf(dst.c_str(), out, p.reader.get());
    EXPECT_EQ(nf.receive(), static_cast<long long>(bytes.size()));
    delete out;
    p.thread.join();
    EXPECT_EQ(sent, static_cast<long long>(bytes.size()));
    EXPECT_EQ(slurp(dst), bytes);
    EXPECT_EQ(nf.remoteName(), String("prog"));
    EXPECT_EQ(nf.remoteMode(), 0751);
    EXPECT_EQ(nf.remoteSize(), static_cast<long long>(bytes.size()));
}

// Empty, one byte, exactly one chunk, several chunks and a short last one,
// through a small buffer and through one that takes a whole chunk (and the
// padding of a length that is not a multiple of four).
constexpr unsigned kLargeBuffer = 4 * NetFile::kChunkSize;
INSTANTIATE_TEST_SUITE_P(Sizes, FrameSizes,
                         ::testing::Values(FrameCase{0, WqStream::kBufferSize}, FrameCase{1, WqStream::kBufferSize},
                                           FrameCase{NetFile::kChunkSize, WqStream::kBufferSize},
                                           FrameCase{3 * NetFile::kChunkSize + 17, WqStream::kBufferSize},
                                           FrameCase{1, kLargeBuffer}, FrameCase{4099, kLargeBuffer},
                                           FrameCase{NetFile::kChunkSize, kLargeBuffer},
                                           FrameCase{3 * NetFile::kChunkSize + 17, kLargeBuffer}));

// Sees what a receive sees.
struct Seen : NetFile::Observer {
    std::string all;
    size_t calls = 0;
    void bytes(const void* data, size_t len) override {
        ++calls;
        all.append(static_cast<const char*>(data), len);
    }
};

// A file within the hold's size is received into memory and its file is not
// written (it may be none); a larger one is written as before; the observer
// sees every byte in order either way.
TEST_P(FrameSizes, AFileIsHeldWhenSmallAndSeenWhole) {
    const size_t size = GetParam().size;
    std::string src = dir.file("src");
    std::string bytes = pattern(size);
    put(src, bytes);
    for (size_t max : {size_t{0}, size_t{4099}, size_t{4} << 20}) {
        Pair p(
            [&](WqStream& s) {
                std::unique_ptr<FileDesc> fd(FileDesc::open(src.c_str(), O_RDONLY));
                NetFile nf("prog", fd.get());
                nf.send(s);
            },
            GetParam().sendBuffer);
        ASSERT_TRUE(p.ok);
        const bool held = size <= max;
        std::string dst = dir.file("dst" + std::to_string(max));
        std::unique_ptr<FileDesc> out(held ? nullptr : SpoolFiles::create(dst.c_str()));
        NetFile nf(dst.c_str(), out.get(), p.reader.get());
        Seen seen;
        std::vector<char> hold(3, 'z');
        nf.setObserver(&seen);
        nf.setHold(&hold, max);
        EXPECT_EQ(nf.receive(), static_cast<long long>(size)) << max;
        p.thread.join();
        EXPECT_EQ(nf.held(), held) << max;
        EXPECT_EQ(seen.all, bytes) << max;
        EXPECT_EQ(seen.calls, (size + NetFile::kChunkSize - 1) / NetFile::kChunkSize) << max;
        if (held) {
            EXPECT_EQ(std::string(hold.begin(), hold.end()), bytes) << max;
            EXPECT_FALSE(exists(dst)) << max;
        } else {
            EXPECT_EQ(slurp(dst), bytes) << max;
            EXPECT_EQ(hold.size(), 3u) << max;
        }
    }
}

// The bytes a frame is written as, through a sender's buffer of `sendBuffer`.
std::string frame_bytes(const std::string& src, unsigned sendBuffer) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return "socketpair failed";
    std::string got;
    std::thread reader([&] {
        char b[65536];
        for (ssize_t n; (n = ::read(sv[1], b, sizeof b)) > 0;) got.append(b, static_cast<size_t>(n));
    });
    {
        WqStream s(new FileDesc(sv[0]), sendBuffer);
        s.encode();
        std::unique_ptr<FileDesc> fd(FileDesc::open(src.c_str(), O_RDONLY));
        NetFile nf("prog", fd.get());
        if (nf.send(s) < 0) got = "send failed";
    }
    reader.join();
    ::close(sv[1]);
    return got;
}

// What the records of `wire` hold, without their fragment headers (a
// smaller buffer cuts a record into more fragments).
std::string record_payload(const std::string& wire) {
    std::string out;
    for (size_t at = 0; at + 4 <= wire.size();) {
        const auto* h = reinterpret_cast<const unsigned char*>(wire.data() + at);
        const size_t len = (size_t{h[0]} & 0x7f) << 24 | size_t{h[1]} << 16 | size_t{h[2]} << 8 | size_t{h[3]};
        out.append(wire, at + 4, len);
        at += 4 + len;
    }
    return out;
}

// A chunk read straight into the stream's buffer is written as the same
// bytes, padding included, as one copied there.
TEST_F(SpoolTest, AFrameIsTheSameBytesWhateverTheSendersBuffer) {
    for (size_t size : {size_t{1}, size_t{6}, size_t{4099}, size_t{NetFile::kChunkSize + 3}}) {
        const std::string src = dir.file("src" + std::to_string(size));
        put(src, pattern(size));
        const std::string small = record_payload(frame_bytes(src, WqStream::kBufferSize));
        EXPECT_GT(small.size(), size) << size;
        EXPECT_EQ(record_payload(frame_bytes(src, kLargeBuffer)), small) << size;
    }
}

struct BadFrame {
    const char* name;
    std::function<void(WqStream&)> write;
    int err;
};

void header(WqStream& s, long long size) {
    unsigned magic = NetFile::kMagic;
    String name("f");
    int mode = 0644;
    s.route(magic);
    s.route(name);
    s.route(mode);
    s.route(size);
}

void chunk(WqStream& s, const std::string& bytes) {
    int len = static_cast<int>(bytes.size());
    s.route(len);
    std::string b = bytes;
    s.route_bytes(b.data(), static_cast<unsigned>(len));
}

void trailer(WqStream& s, unsigned crc) {
    unsigned end = NetFile::kEndMagic;
    s.route(crc);
    s.route(end);
}

const BadFrame kBadFrames[] = {
    {"Oversized", [](WqStream& s) { raw_record(s, [](WqStream& w) { header(w, 1LL << 40); }); }, EFBIG},
    {"NegativeSize", [](WqStream& s) { raw_record(s, [](WqStream& w) { header(w, -1); }); }, EPROTO},
    {"NotAFrame",
     [](WqStream& s) {
         raw_record(s, [](WqStream& w) {
             int x = 12345;
             w.route(x);
         });
     },
     EPROTO},
    {"EndsInsideTheFile",
     [](WqStream& s) {
         raw_record(s, [](WqStream& w) {
             header(w, 100);
             chunk(w, std::string(40, 'a'));
         });
     },
     EPROTO},
    {"ChunkTooLong",
     [](WqStream& s) {
         raw_record(s, [](WqStream& w) {
             header(w, 10);
             chunk(w, std::string(20, 'a'));
         });
     },
     EPROTO},
    {"BadChecksum",
     [](WqStream& s) {
         raw_record(s, [](WqStream& w) {
             header(w, 3);
             chunk(w, "abc");
             trailer(w, NetFile::crc32(0, "abd", 3));
         });
     },
     EBADMSG},
    {"NoEndMark",
     [](WqStream& s) {
         raw_record(s, [](WqStream& w) {
             header(w, 3);
             chunk(w, "abc");
             unsigned crc = NetFile::crc32(0, "abc", 3);
             w.route(crc);
         });
     },
     EPROTO},
    {"PeerGoneInHeader",
     [](WqStream& s) {
         unsigned magic = NetFile::kMagic;
         s.route(magic);
         s.endofrecord(true);
     },
     EPROTO},
};

class RefusedFrames : public SpoolTest, public ::testing::WithParamInterface<BadFrame> {};

TEST_P(RefusedFrames, FailWithTheirErrorAndLeaveNoFile) {
    Pair p(GetParam().write);
    ASSERT_TRUE(p.ok);
    String temp = SpoolFiles::executableTempName(spool().c_str(), 42, 0);
    String final = SpoolFiles::executableName(spool().c_str(), 42, 0);
    errno = 0;
    EXPECT_EQ(SpoolFiles::receiveFile(*p.reader, temp, final), -1);
    EXPECT_EQ(errno, GetParam().err);
    EXPECT_FALSE(exists(temp.c_str()));
    EXPECT_FALSE(exists(final.c_str()));
}

INSTANTIATE_TEST_SUITE_P(Frames, RefusedFrames, ::testing::ValuesIn(kBadFrames),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(SpoolTest, ReceiverMaximumIsCheckedBeforeAnyByte) {
    std::string src = dir.file("src");
    put(src, pattern(1000));
    Pair p([&](WqStream& s) {
        FileDesc* fd = FileDesc::open(src.c_str(), O_RDONLY);
        NetFile nf("big", fd);
        nf.send(s);
        delete fd;
    });
    std::string dst = dir.file("dst");
    FileDesc* out = SpoolFiles::create(dst.c_str());
    NetFile nf(dst.c_str(), out);
    nf.setMaxSize(999);
    errno = 0;
    EXPECT_EQ(nf.receive(*p.reader), -1);
    EXPECT_EQ(errno, EFBIG);
    delete out;
    EXPECT_EQ(slurp(dst).size(), 0u);
    p.reader->skiprecord();
}

// A file frame is not held against the stream's bound on a record: a file
// many times the bound arrives whole, while anything else in the record
// past the bound (here, bytes after the frame) still fails the record.
TEST_F(SpoolTest, AFileLargerThanTheRecordBoundArrivesAndTheBoundStillHolds) {
    constexpr unsigned long long kBound = 65536;
    struct Case {
        const char* what;
        size_t fileSize;
        size_t after;  // bytes sent in the record after the frame
        bool whole;
    };
    for (const Case& c : {Case{"sixteen times the bound", 16 * kBound + 5, 0, true}, Case{"a small file", 100, 0, true},
                          Case{"the bound's worth after a large file", 4 * kBound, kBound + 64, false}}) {
        std::string src = dir.file("big");
        std::string bytes = pattern(c.fileSize);
        put(src, bytes);
        Pair p([&](WqStream& s) {
            FileDesc* fd = FileDesc::open(src.c_str(), O_RDONLY);
            NetFile nf("big", fd);
            nf.send(s, false);
            std::string tail(c.after, 'z');
            if (!tail.empty()) s.route_bytes(tail.data(), static_cast<unsigned>(tail.size()));
            s.endofrecord(true);
            delete fd;
        });
        ASSERT_TRUE(p.ok);
        p.reader->set_record_limit(kBound);
        std::string dst = dir.file("dst");
        FileDesc* out = SpoolFiles::create(dst.c_str());
        ASSERT_NE(out, nullptr);
        NetFile nf(dst.c_str(), out);
        EXPECT_EQ(nf.receive(*p.reader), static_cast<long long>(bytes.size())) << c.what;
        delete out;
        EXPECT_EQ(slurp(dst), bytes) << c.what;
        EXPECT_FALSE(p.reader->record_too_large()) << c.what;
        if (c.after > 0) {
            std::string tail(c.after, '\0');
            EXPECT_FALSE(p.reader->route_bytes(tail.data(), static_cast<unsigned>(tail.size()))) << c.what;
            EXPECT_TRUE(p.reader->record_too_large()) << c.what;
        }
        p.thread.join();
        ::unlink(dst.c_str());
    }
}

// A file larger than the free space where it goes is refused before any
// byte is written.
TEST_F(SpoolTest, AFileLargerThanTheFreeSpaceIsRefusedBeforeAnyByte) {
    Pair p([](WqStream& s) { raw_record(s, [](WqStream& w) { header(w, 1LL << 58); }); });
    ASSERT_TRUE(p.ok);
    std::string dst = dir.file("dst");
    FileDesc* out = SpoolFiles::create(dst.c_str());
    ASSERT_NE(out, nullptr);
    NetFile nf(dst.c_str(), out);
    nf.setMaxSize(1LL << 60);
    nf.setSpaceCheck(String(spool().c_str()));
    errno = 0;
    EXPECT_EQ(nf.receive(*p.reader), -1);
    EXPECT_EQ(errno, ENOSPC);
    delete out;
    EXPECT_EQ(slurp(dst).size(), 0u);
    p.reader->skiprecord();
}

// Sends `files` executables, one record each, then `jcf` as a further record
// when not empty; stops after `stopAfter` files when not negative.
std::function<void(WqStream&)> submission(const std::vector<std::string>& files, int stopAfter = -1) {
    return [files, stopAfter](WqStream& s) {
        for (size_t i = 0; i < files.size(); ++i) {
            if (stopAfter >= 0 && static_cast<int>(i) >= stopAfter) {
                // Half a frame, then the connection ends.
                header(s, 1000);
                s.endofrecord(true);
                return;
            }
            FileDesc* fd = FileDesc::open(files[i].c_str(), O_RDONLY);
            NetFile nf(files[i].c_str(), fd);
            nf.send(s);
            delete fd;
        }
    };
}

TEST_F(SpoolTest, ThreeExecutablesArriveInThreeRecords) {
    std::vector<std::string> files;
    for (int i = 0; i < 3; ++i) {
        files.push_back(dir.file("exe" + std::to_string(i)));
        put(files.back(), pattern(1000 * (i + 1) + 5));
    }
    std::string src = dir.file("jcf.src");
    put(src, "# @ queue\n");
    Pair p([&](WqStream& s) {
        submission(files)(s);
        FileDesc* fd = FileDesc::open(src.c_str(), O_RDONLY);
        NetFile nf("job.cmd", fd);
        nf.send(s);
        delete fd;
    });
    std::vector<String> got;
    ASSERT_EQ(SpoolFiles::receiveExecutables(*p.reader, spool().c_str(), 42, 3, &got), 1);
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[static_cast<size_t>(i)], SpoolFiles::executableName(spool().c_str(), 42, i));
        EXPECT_EQ(slurp(got[static_cast<size_t>(i)].c_str()), slurp(files[static_cast<size_t>(i)]));
        EXPECT_FALSE(exists(SpoolFiles::executableTempName(spool().c_str(), 42, i).c_str()));
        struct stat sb;
        ASSERT_EQ(stat(got[static_cast<size_t>(i)].c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 0077, 0u);
    }
    ASSERT_EQ(p.reader->skiprecord(), 1);
    EXPECT_EQ(SpoolFiles::receiveJcf(*p.reader, spool().c_str(), 42), 1);
    EXPECT_EQ(slurp(SpoolFiles::jcfName(spool().c_str(), 42).c_str()), "# @ queue\n");
}

TEST_F(SpoolTest, FailedSecondExecutableRemovesTheFirst) {
    std::vector<std::string> files;
    for (int i = 0; i < 3; ++i) {
        files.push_back(dir.file("exe" + std::to_string(i)));
        put(files.back(), pattern(500));
    }
    Pair p(submission(files, 1));
    EXPECT_EQ(SpoolFiles::receiveExecutables(*p.reader, spool().c_str(), 42, 3), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(exists(SpoolFiles::executableName(spool().c_str(), 42, i).c_str()));
        EXPECT_FALSE(exists(SpoolFiles::executableTempName(spool().c_str(), 42, i).c_str()));
    }
}

TEST_F(SpoolTest, JobWithoutExecutablesIsRefused) {
    Pair p([](WqStream&) {});
    EXPECT_EQ(SpoolFiles::receiveExecutables(*p.reader, spool().c_str(), 42, 0), 0);
}

TEST_F(SpoolTest, AtomicWriteReplacesWholeAndClearRemovesWhatIsThere) {
    String jcf = SpoolFiles::jcfName(spool().c_str(), 7);
    ASSERT_EQ(SpoolFiles::writeFileAtomic(jcf.c_str(), "one", 3, 0700), 0);
    ASSERT_EQ(SpoolFiles::writeFileAtomic(jcf.c_str(), "second", 6, 0700), 0);
    EXPECT_EQ(slurp(jcf.c_str()), "second");
    EXPECT_FALSE(exists((std::string(jcf.c_str()) + ".tmp")));
    put(SpoolFiles::checkpointName(spool().c_str(), 7, 1).c_str(), "ckpt");
    // Two steps; only the job command file and one checkpoint exist.
    EXPECT_EQ(SpoolFiles::clearJob(spool().c_str(), 7, 2), 2);
    EXPECT_FALSE(exists(jcf.c_str()));
    EXPECT_EQ(SpoolFiles::clearJob(spool().c_str(), 7, 2), 0);
    EXPECT_EQ(SpoolFiles::removeFile(jcf), 0);
    EXPECT_EQ(SpoolFiles::writeFileAtomic(dir.file("none/x").c_str(), "x", 1, 0600), -1);
}

// A tool's removal of a job releases a shared executable as the schedule
// daemon's does: the job's name goes, the shared copy with the last job
// that named it, and nothing another job names is touched (a copy of the
// same size, permission, owner and group under another digest stays).
TEST_F(SpoolTest, ClearingJobsReleasesTheirSharedExecutableWithTheLast) {
    const String sp = spool().c_str();
    ASSERT_EQ(::mkdir(SpoolFiles::sharedDir(sp).c_str(), 0700), 0);
    const std::string exe7 = SpoolFiles::executableName(sp, 7, 0).c_str();
    const std::string exe8 = SpoolFiles::executableName(sp, 8, 0).c_str();
    const std::string exe9 = SpoolFiles::executableName(sp, 9, 0).c_str();
    put(exe7, pattern(5000));
    put(exe9, std::string(5000, 'x'));
    struct stat st;
    ASSERT_EQ(::stat(exe7.c_str(), &st), 0);
    const std::string copy = SpoolFiles::sharedName(sp, std::string(64, 'a'), st);
    const std::string other = SpoolFiles::sharedName(sp, std::string(64, 'b'), st);
    ASSERT_EQ(::link(exe7.c_str(), copy.c_str()), 0);
    ASSERT_EQ(::link(exe7.c_str(), exe8.c_str()), 0);
    ASSERT_EQ(::link(exe9.c_str(), other.c_str()), 0);
    put(SpoolFiles::jcfName(sp, 7).c_str(), "jcf");

    EXPECT_EQ(SpoolFiles::clearJob(sp, 7, 1), 2);
    EXPECT_FALSE(exists(exe7));
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(slurp(exe8), pattern(5000));

    EXPECT_EQ(SpoolFiles::clearJob(sp, 8, 1), 1);
    EXPECT_FALSE(exists(exe8));
    EXPECT_FALSE(exists(copy));
    ASSERT_EQ(::stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(slurp(exe9), std::string(5000, 'x'));

    // A second name outside the shared directory is no shared copy: only
    // the job's own name goes.
    const std::string elsewhere = dir.file("elsewhere");
    put(exe7, "own");
    ASSERT_EQ(::link(exe7.c_str(), elsewhere.c_str()), 0);
    EXPECT_EQ(SpoolFiles::clearJob(sp, 7, 1), 1);
    EXPECT_FALSE(exists(exe7));
    EXPECT_EQ(slurp(elsewhere), "own");
}

// A received file has no name in the spool until it is whole; then it has
// its own name only, also where a file of that name was left, and a
// directory that cannot hold an unnamed file gets the temporary name.
TEST_F(SpoolTest, AReceivedFileIsNamedOnlyOnceWhole) {
    struct Case {
        const char* what;
        bool stale;     // a file of the final name is there already
        bool tempOnly;  // no unnamed file: the temporary name is written
        bool over;      // written over a longer older file under the temporary name
    } cases[] = {
        {"a new name", false, false, false},
        {"a name a crash left", true, false, false},
        {"a temporary name", false, true, false},
        {"over an older file", false, true, true},
    };
    int key = 20;
    for (const Case& c : cases) {
        ++key;
        const String finalName = SpoolFiles::executableName(spool().c_str(), key, 0);
        const String tempName = SpoolFiles::executableTempName(spool().c_str(), key, 0);
        if (c.stale) put(finalName.c_str(), "half a file");
        if (c.over) {
            put(tempName.c_str(), pattern(9000));
            ::chmod(tempName.c_str(), 0700);
        }
        FileDesc* fd = c.over       ? FileDesc::open(tempName.c_str(), O_RDWR | O_CLOEXEC)
                       : c.tempOnly ? SpoolFiles::create(tempName)
                                    : SpoolFiles::createReceiving(spool().c_str(), tempName);
        ASSERT_NE(fd, nullptr) << c.what;
        const std::string bytes = pattern(5000);
        ASSERT_EQ(fd->write(bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << c.what;
        EXPECT_EQ(exists(tempName.c_str()), c.tempOnly) << c.what;
        EXPECT_EQ(exists(finalName.c_str()), c.stale) << c.what;
        ASSERT_EQ(SpoolFiles::settleReceived(fd, tempName, finalName), 0) << c.what;
        EXPECT_EQ(slurp(finalName.c_str()), bytes) << c.what;
        EXPECT_FALSE(exists(tempName.c_str())) << c.what;
        struct stat sb;
        ASSERT_EQ(::stat(finalName.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_nlink, 1u) << c.what;
        EXPECT_EQ(sb.st_mode & 0077, 0u) << c.what;
    }
    // No directory: nothing to receive into.
    EXPECT_EQ(SpoolFiles::createReceiving(dir.file("none").c_str(), dir.file("none/x.tmp").c_str()), nullptr);
    // A file given up before it was whole leaves no name behind.
    const String tempName = SpoolFiles::jcfTempName(spool().c_str(), 99);
    delete SpoolFiles::createReceiving(spool().c_str(), tempName);
    EXPECT_FALSE(exists(tempName.c_str()));
    EXPECT_FALSE(exists(SpoolFiles::jcfName(spool().c_str(), 99).c_str()));
}

TEST(NetFileCrc, MatchesTheStandardCheckValue) {
    EXPECT_EQ(NetFile::crc32(0, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(NetFile::crc32(NetFile::crc32(0, "1234", 4), "56789", 5), 0xCBF43926u);
}

// The checksum takes eight bytes a step: every length, start offset and
// split point gives what the plain bit-by-bit definition gives.
TEST(NetFileCrc, EqualsTheBitwiseDefinitionForEveryLengthOffsetAndSplit) {
    auto bitwise = [](const unsigned char* p, size_t n) {
        uint32_t c = 0xFFFFFFFFu;
        for (size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return ~c;
    };
    const std::string data = pattern(200);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    for (size_t offset = 0; offset < 8; ++offset)
        for (size_t len = 0; len + offset <= 80; ++len) {
            const uint32_t want = bitwise(bytes + offset, len);
            ASSERT_EQ(NetFile::crc32(0, bytes + offset, len), want) << offset << " " << len;
            for (size_t cut = 0; cut <= len; cut += 3)
                ASSERT_EQ(NetFile::crc32(NetFile::crc32(0, bytes + offset, cut), bytes + offset + cut, len - cut), want)
                    << offset << " " << len << " " << cut;
        }
    EXPECT_EQ(NetFile::crc32(0, bytes, data.size()), bitwise(bytes, data.size()));
}

}  // namespace
