// Files relayed between two streams without being held: the frame comes out
// as the receiver of a file frame reads it; a stop frame passes as a stop;
// a frame that lies (checksum, size, early end) is a failure.
#include "cluster/PipedNetFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "store/FileTransfer.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace fs = std::filesystem;

namespace {

// Builds file frames in memory, passes them through PipedNetFile::relay and examines both its
// result and the bytes it wrote. SetUp makes a private directory with one input file, framed()
// turns that file into the bytes a sender would produce, and relay() runs them from one memory
// stream to another. The results checked are 0 for a relayed file, -1 for a stop and -2 for a
// broken frame.
class PipedFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/wq_piped_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // 204817 bytes, which is not a multiple of four, the unit of XDR data, so the end of the
        // file needs padding.
        content_.resize(200 * 1024 + 17);
        // The pattern starts 7, 138, 18 and repeats every 251 bytes. That period is prime, so a
        // block lost or moved by a power-of-two length changes the contents.
        for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>((i * 131 + 7) % 251);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before framed() opens it.
        std::ofstream(dir_ + "/in", std::ios::binary)
            .write(content_.data(), static_cast<std::streamsize>(content_.size()));
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The bytes of one sent file frame.
    std::string framed() {
        // The pointer is kept beside the stream because the written bytes are fetched from the
        // descriptor afterwards, and copied out while the stream still exists.
        auto* mem = new MemoryDesc;
        WqStream s(mem);
        std::unique_ptr<FileDesc> f(FileDesc::open((dir_ + "/in").c_str(), O_RDONLY));
        NetFile nf(String("in"), f.get());
        EXPECT_EQ(nf.send(s), static_cast<long long>(content_.size()));
        return std::string(mem->data(), mem->size());
    }
    // Relays `bytes`; the relayed bytes into *out.
    int relay(const std::string& bytes, std::string* out, String* why, long long max = 1LL << 30) {
        WqStream in(new MemoryDesc(bytes.data(), bytes.size()));
        auto* mem = new MemoryDesc;
        WqStream o(mem);
        // The output is handed back whatever the result, which lets a test feed a relayed stop
        // through once more.
        int rc = PipedNetFile::relay(in, o, max, why);
        *out = std::string(mem->data(), mem->size());
        return rc;
    }

    std::string dir_;
    std::string content_;
};

TEST_F(PipedFile, ARelayedFrameIsReadAsTheFileItCarries) {
    std::string out;
    String why;
    ASSERT_EQ(relay(framed(), &out, &why), 0) << why.c_str();
    WqStream in(new MemoryDesc(out.data(), out.size()));
    std::unique_ptr<FileDesc> f(FileDesc::open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    NetFile nf(String("out"), f.get());
    ASSERT_EQ(nf.receive(in), static_cast<long long>(content_.size()));
    // Closes the written file before it is opened again for reading.
    f.reset();
    std::ifstream r(dir_ + "/out", std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(r)), std::istreambuf_iterator<char>());
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 200 KB.
    EXPECT_TRUE(got == content_);
    // This NetFile was made with the name "out"; "in" came from the frame, so the relay kept the
    // sender's name.
    EXPECT_EQ(std::string(nf.remoteName().c_str()), "in");
}

TEST_F(PipedFile, AStopIsPassedOnAsAStop) {
    auto* mem = new MemoryDesc;
    WqStream s(mem);
    ASSERT_EQ(PipedNetFile::sendStop(s, String("the job's owner cannot read in")), 0);
    std::string out;
    String why;
    EXPECT_EQ(relay(std::string(mem->data(), mem->size()), &out, &why), -1);
    EXPECT_EQ(std::string(why.c_str()), "the job's owner cannot read in");
    String again;
    // The same string is input and output here. That works because relay() assigns *out after the
    // input has been relayed.
    EXPECT_EQ(relay(out, &out, &again), -1);  // the relayed stop is a stop
    EXPECT_EQ(std::string(again.c_str()), "the job's owner cannot read in");
}

TEST_F(PipedFile, FramesThatLieAreFailures) {
    const std::string good = framed();
    struct Case {
        const char* what;
        std::string bytes;
        long long max;
        const char* reason;
    };
    std::string badSum = good;
    // Flipping bits in the middle leaves the length and the framing as they were, so the checksum
    // is what catches it.
    badSum[good.size() / 2] ^= 0x55;  // a byte of the file
    std::string cut = good.substr(0, good.size() / 3);
    const Case cases[] = {
        {"a changed byte", badSum, 1LL << 30, "checksum"},
        {"a file above the bound", good, 1000, "larger than"},
        {"no frame at all", std::string("\x80\x00\x00\x04\x00\x00\x00\x01", 8), 1LL << 30, "not a file frame"},
        {"an empty stream", std::string(), 1LL << 30, "before it begins"},
    };
    for (const Case& c : cases) {
        std::string out;
        String why;
        EXPECT_EQ(relay(c.bytes, &out, &why, c.max), -2) << c.what;
        EXPECT_NE(std::string(why.c_str()).find(c.reason), std::string::npos) << c.what << ": " << why.c_str();
    }
    std::string out;
    String why;
    // The text is not checked for the frame cut to a third, just the result.
    EXPECT_EQ(relay(cut, &out, &why), -2);
}

}  // namespace
