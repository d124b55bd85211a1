// The frame of one file on a record stream (store/FileTransfer.h).
#include "store/FileTransfer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "log/Debug.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

// Eight tables, so that the checksum takes eight bytes a step (every file
// of a job is summed by its sender and its receiver): table 0 is the usual
// byte table, table k the value of a byte followed by k zero bytes.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;
constexpr CrcTables make_crc_tables() {
    CrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}
constexpr CrcTables kCrc = make_crc_tables();

// Fails a receive: logs why and sets errno.
long long refuse(const String& name, int err, const char* why) {
    dprintfx(D_ALWAYS, "NetFile: cannot receive file %s: %s.\n", name.c_str(), why);
    errno = err;
    return -1;
}

// Holds back a TCP socket's partial segments while a file's frame is
// written (the stream writes each buffer's worth on its own), so that the
// frame leaves in full segments: fewer sends for the receiver to wake up
// for. Released, and what is held sent, when it goes out of scope; nothing
// on a descriptor that is no TCP socket.
class Cork {
public:
    explicit Cork(int fd) : fd_(fd), on_(fd >= 0 && set(1)) {}
    ~Cork() {
        if (on_) set(0);
    }
    Cork(const Cork&) = delete;
    Cork& operator=(const Cork&) = delete;

private:
    bool set(int v) const { return ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &v, sizeof v) == 0; }
    int fd_;
    bool on_;
};

}  // namespace

uint32_t NetFile::crc32(uint32_t crc, const void* data, size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    crc = ~crc;
    for (; len >= 8; len -= 8, p += 8) {
        const uint32_t lo = crc ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
        crc = kCrc[7][lo & 0xFF] ^ kCrc[6][(lo >> 8) & 0xFF] ^ kCrc[5][(lo >> 16) & 0xFF] ^ kCrc[4][lo >> 24] ^
              kCrc[3][p[4]] ^ kCrc[2][p[5]] ^ kCrc[1][p[6]] ^ kCrc[0][p[7]];
    }
    for (; len > 0; --len, ++p) crc = kCrc[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

NetFile::NetFile(const String& name, FileDesc* fd) : name_(name), fd_(fd) {}

NetFile::NetFile(const String& name, FileDesc* fd, WqStream* stream) : name_(name), fd_(fd), stream_(stream) {}

long long NetFile::receive() {
    if (!stream_) {
        errno = EINVAL;
        return -1;
    }
    return receive(*stream_);
}

long long NetFile::send(bool endRecord) {
    if (!stream_) {
        errno = EINVAL;
        return -1;
    }
    return send(*stream_, endRecord);
}

long long NetFile::receive(WqStream& s) {
    remote_name_ = String();
    remote_mode_ = 0;
    remote_size_ = 0;
    held_ = false;
    if (!fd_ && !hold_) return refuse(name_, EBADF, "no file to write");
    if (!s.decoding()) s.decode();
    unsigned magic = 0;
    if (!s.route(magic)) return refuse(name_, EPROTO, "the frame ends before it begins");
    if (magic != kMagic) return refuse(name_, EPROTO, "not a file frame");
    String name;
    if (!s.route(name)) return refuse(name_, EPROTO, "the file name cannot be read");
    if (name.length() > kMaxNameLength) return refuse(name_, EPROTO, "the file name is too long");
    int mode = 0;
    long long size = 0;
    if (!s.route(mode) || !s.route(size)) return refuse(name_, EPROTO, "the frame ends in its header");
    if (mode < 0 || mode > 07777) return refuse(name_, EPROTO, "the permission bits are out of range");
    if (size < 0) return refuse(name_, EPROTO, "the size is negative");
    if (size > max_size_) {
        dprintfx(D_ALWAYS, "NetFile: refusing file %s of %lld bytes (at most %lld are accepted).\n", name_.c_str(),
                 size, max_size_);
        errno = EFBIG;
        return -1;
    }
    if (!space_dir_.empty()) {
        struct statvfs vs;
        if (::statvfs(space_dir_.c_str(), &vs) == 0) {
            const unsigned long long avail = static_cast<unsigned long long>(vs.f_bavail) * vs.f_frsize;
            if (static_cast<unsigned long long>(size) > avail) {
                dprintfx(D_ALWAYS, "NetFile: refusing file %s of %lld bytes: %s has %llu bytes free.\n", name_.c_str(),
                         size, space_dir_.c_str(), avail);
                errno = ENOSPC;
                return -1;
            }
        }
    }
    remote_name_ = name;
    remote_mode_ = mode;
    remote_size_ = size;
    const bool hold = hold_ && static_cast<unsigned long long>(size) <= hold_max_;
    if (!hold && !fd_) return refuse(name_, EBADF, "no file to write");

    // Only as large as the file needs, and not cleared: every byte written
    // out of it was read into it first. A held file is read straight into
    // its place.
    const size_t bufSize = static_cast<size_t>(std::min<long long>(kChunkSize, std::max<long long>(size, 1)));
    std::unique_ptr<char[]> buf;
    if (hold)
        hold_->resize(static_cast<size_t>(size));
    else
        buf.reset(new char[bufSize]);
    uint32_t crc = 0;
    long long left = size;
    // The chunks pass the record bound (they go to disk one at a time, and
    // the size was checked against this receiver's limit on files): each
    // is granted as it comes, its length word and its padded bytes, so
    // the bound still holds for everything else in the record.
    while (left > 0) {
        int len = 0;
        s.grant_record_bytes(4);
        if (!s.route(len)) return refuse(name_, EPROTO, "the frame ends before the file does");
        if (len <= 0 || static_cast<size_t>(len) > bufSize || len > left)
            return refuse(name_, EPROTO, "a chunk has a wrong length");
        s.grant_record_bytes((static_cast<unsigned long long>(len) + 3) & ~3ULL);
        char* at = hold ? hold_->data() + (size - left) : buf.get();
        if (!s.route_bytes(at, static_cast<unsigned>(len)))
            return refuse(name_, EPROTO, "the frame ends inside a chunk");
        crc = crc32(crc, at, static_cast<size_t>(len));
        if (observer_) observer_->bytes(at, static_cast<size_t>(len));
        if (!hold && fd_->write(at, static_cast<size_t>(len)) != len) {
            int e = errno ? errno : EIO;
            dprintfx(D_ALWAYS, "NetFile: cannot write file %s. errno = %d\n", name_.c_str(), e);
            errno = e;
            return -1;
        }
        left -= len;
    }
    unsigned sum = 0, end = 0;
    s.grant_record_bytes(8);
    if (!s.route(sum) || !s.route(end)) return refuse(name_, EPROTO, "the frame ends before its trailer");
    if (sum != crc) return refuse(name_, EBADMSG, "the checksum does not match");
    if (end != kEndMagic) return refuse(name_, EPROTO, "the frame has no end mark");
    held_ = hold;
    return size;
}

long long NetFile::send(WqStream& s, bool endRecord) {
    if (!fd_ || fd_->fd() < 0) {
        errno = EBADF;
        return -1;
    }
    struct stat sb;
    if (::fstat(fd_->fd(), &sb) != 0) return -1;
    if (!S_ISREG(sb.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    if (name_.length() > kMaxNameLength) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (!s.encoding()) s.encode();
    unsigned magic = kMagic;
    String name = name_;
    int mode = mode_ >= 0 ? (mode_ & 07777) : static_cast<int>(sb.st_mode & 07777);
    long long size = sb.st_size;
    if (!s.route(magic) || !s.route(name) || !s.route(mode) || !s.route(size)) {
        errno = errno ? errno : EPIPE;
        return -1;
    }
    // A chunk is read straight into the stream's buffer when it fits there
    // (no copy of the file's bytes on the way, and no room of the file's
    // size to fault in); else into a buffer of its own, only as large as
    // the file needs and not cleared, as every byte sent is read into it.
    std::unique_ptr<char[]> buf;
    // A file within one buffer of the stream goes out in one write anyway.
    std::optional<Cork> cork;
    if (size > static_cast<long long>(NetRecordStream::kBufferSize)) cork.emplace(s.get_fd());
    uint32_t crc = 0;
    long long off = 0;
    while (off < size) {
        const auto want = static_cast<unsigned>(std::min<long long>(kChunkSize, size - off));
        int len = static_cast<int>(want);
        if (!s.route(len)) {
            errno = errno ? errno : EPIPE;
            return -1;
        }
        const unsigned padded = (want + 3u) & ~3u;
        char* room = reinterpret_cast<char*>(XDR_INLINE(s.xdrs(), static_cast<int>(padded)));
        char* at = room;
        if (!at) {
            if (!buf) buf.reset(new char[static_cast<size_t>(std::min<long long>(kChunkSize, size))]);
            at = buf.get();
        }
        for (unsigned got = 0; got < want;) {
            const ssize_t n = ::pread(fd_->fd(), at + got, want - got, off + got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The file shrank, or cannot be read: the frame stays unended.
                if (n == 0) errno = EIO;
                dprintfx(D_ALWAYS, "NetFile: cannot read file %s at offset %lld. errno = %d\n", name_.c_str(),
                         off + got, errno);
                return -1;
            }
            got += static_cast<unsigned>(n);
        }
        crc = crc32(crc, at, want);
        if (room) {
            std::memset(room + want, 0, padded - want);
        } else if (!s.route_bytes(at, want)) {
            errno = errno ? errno : EPIPE;
            return -1;
        }
        off += want;
    }
    unsigned sum = crc, end = kEndMagic;
    if (!s.route(sum) || !s.route(end) || (endRecord && !s.endofrecord(true))) {
        errno = errno ? errno : EPIPE;
        return -1;
    }
    return size;
}
