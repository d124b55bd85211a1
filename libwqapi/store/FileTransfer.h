// One file on a record stream: the one framing every transfer of a file
// uses (the executables and job command file of a submission, the
// starter's fetch of an executable, the copies between clusters).
//
// Frame, inside one XDR record:
//   unsigned  0x57514631 ("WQF1")
//   string    the file's name, at most kMaxNameLength bytes (for the log;
//             the receiver chooses where the bytes go)
//   int       the file's permission bits (07777 at most)
//   hyper     the file's size in bytes, 0 .. the receiver's maximum
//   chunks    until the size is reached: an int length 1 .. kChunkSize,
//             then that many bytes padded to a multiple of four
//   unsigned  CRC-32 (IEEE 802.3) of the file's bytes
//   unsigned  0x57514645 ("WQFE")
// The chunks are not held against the stream's bound on a record (they
// are written out as they arrive); the receiver's maximum file size, and
// the free space where the file goes, bound them instead.
// The sender ends the record after the frame. A receiver refuses a size
// above its maximum before it reads any byte of the file, and a frame that
// ends early, carries a chunk of another length or fails the checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/String.h"

class FileDesc;
class WqStream;

class NetFile {
public:
    static constexpr unsigned kMagic = 0x57514631;
    static constexpr unsigned kEndMagic = 0x57514645;
    static constexpr unsigned kChunkSize = 64 * 1024;
    static constexpr int kMaxNameLength = 1024;
    // Largest file a receiver accepts unless it sets another maximum.
    static constexpr long long kDefaultMaxSize = 8LL << 30;

    // `name` names the file in the frame and the log; `fd` is the open file
    // the bytes are read from (send) or written to (receive). The NetFile
    // does not own fd.
    NetFile(const String& name, FileDesc* fd);
    // The same, bound to a stream for receive() and send() without one.
    NetFile(const String& name, FileDesc* fd, WqStream* stream);
    ~NetFile() = default;
    NetFile(const NetFile&) = delete;
    NetFile& operator=(const NetFile&) = delete;

    // Reads one frame from the current record of `s` (switched to decoding
    // when it is not) and writes the file's bytes to fd at its current
    // position (or holds them, setHold). The number of bytes, or -1 with
    // errno set: EFBIG for a file
    // above the maximum, EBADMSG for a checksum mismatch, EPROTO for a frame
    // that is malformed or ends early, a write's errno when fd refuses the
    // bytes. After a failure the stream is inside the record: skip it.
    long long receive(WqStream& s);

    // Writes the whole file (from offset 0, as large as fstat says) as one
    // frame, then ends the record when endRecord (flushed). The number of
    // bytes, or -1 with errno set. A file that shrinks while it is sent
    // fails with EIO, and the stream is then left in the middle of a frame
    // (the connection must be dropped).
    long long send(WqStream& s, bool endRecord = true);
    // On the bound stream; -1 (EINVAL) without one.
    long long receive();
    long long send(bool endRecord = true);

    void setMaxSize(long long max) { max_size_ = max; }
    // A receive refuses (ENOSPC) a file larger than the free space of the
    // file system that holds `dir` before it writes a byte; empty: no check.
    void setSpaceCheck(const String& dir) { space_dir_ = dir; }
    // The permission bits to send; -1 (the default) takes the file's own.
    void setMode(int mode) { mode_ = mode; }

    // Sees every byte a receive takes, in order, once its chunk is read
    // (a digest of the file made as it arrives, instead of reading the
    // file again).
    class Observer {
    public:
        virtual ~Observer() = default;
        virtual void bytes(const void* data, size_t len) = 0;
    };
    void setObserver(Observer* observer) { observer_ = observer; }
    // A receive of a file of at most `max` bytes puts them in `*into`
    // (sized to the file) instead of writing them to fd, which may then be
    // null; held() tells whether the last receive did.
    void setHold(std::vector<char>* into, size_t max) {
        hold_ = into;
        hold_max_ = max;
    }
    bool held() const { return held_; }

    // What the last receive read from the frame.
    const String& remoteName() const { return remote_name_; }
    int remoteMode() const { return remote_mode_; }
    long long remoteSize() const { return remote_size_; }

    // CRC-32 (IEEE 802.3, reflected, initial and final value 0xFFFFFFFF):
    // crc32(crc32(0, a), b) is the checksum of a followed by b.
    static uint32_t crc32(uint32_t crc, const void* data, size_t len);

private:
    String name_;
    FileDesc* fd_;
    WqStream* stream_ = nullptr;
    long long max_size_ = kDefaultMaxSize;
    String space_dir_;
    int mode_ = -1;
    Observer* observer_ = nullptr;
    std::vector<char>* hold_ = nullptr;
    size_t hold_max_ = 0;
    bool held_ = false;
    String remote_name_;
    int remote_mode_ = 0;
    long long remote_size_ = 0;
};
