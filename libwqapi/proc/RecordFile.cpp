// Framed records of the status and usage files (see RecordFile.h).
#include "internal/RecordFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace recordfile {

namespace {

// Builds the 256 remainders of the reflected CRC-32 polynomial, one per byte value, so that
// crc32() can take a whole byte per step instead of eight single bits.
struct CrcTable {
    uint32_t t[256];
    CrcTable() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
    }
};

// The table is built on the first call, and the language makes that initialisation happen once
// even when several threads arrive together.
const CrcTable& table() {
    static const CrcTable tbl;
    return tbl;
}

// An open-file-description lock: it belongs to this descriptor, so two
// threads with their own descriptors exclude each other as two processes do.
int lock_whole(int fd, short type) {
    struct flock fl;
    // Zeroing also clears l_pid, which the OFD lock commands require to be 0.
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    // A length of 0 reaches to the end of the file however far it grows, so bytes appended under
    // the lock are covered too.
    fl.l_len = 0;
    for (;;) {
        if (fcntl(fd, F_OFD_SETLKW, &fl) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EINVAL && type != F_UNLCK) {
            // A kernel without OFD locks: a process lock is still one
            // writer per process at the file.
            if (fcntl(fd, F_SETLKW, &fl) == 0) return 0;
            if (errno == EINTR) continue;
        }
        return -1;
    }
}

}  // namespace

// The inversion on entry undoes the one on exit, so calls can be chained: crc32(crc32(0, a), b)
// equals the CRC of a followed by b. Start with 0; an empty range returns crc unchanged.
uint32_t crc32(uint32_t crc, const void* data, size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    const CrcTable& tb = table();
    crc = ~crc;
    for (size_t i = 0; i < len; ++i) crc = tb.t[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

// Big-endian whatever the host order is: 0x01020304 is stored as the bytes 01 02 03 04.
void put32(std::vector<char>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

void put64(std::vector<char>& out, uint64_t v) {
    put32(out, static_cast<uint32_t>(v >> 32));
    put32(out, static_cast<uint32_t>(v));
}

uint32_t get32(const char* p) {
    // Read as unsigned, because a plain char of 0x80 or more may be negative and its sign bits
    // would spill into the higher bytes.
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | uint32_t(u[3]);
}

uint64_t get64(const char* p) {
    return (uint64_t(get32(p)) << 32) | get32(p + 4);
}

std::vector<char> encode(int32_t number, uint16_t type, const std::vector<char>& payload) {
    std::vector<char> out;
    encode_into(out, number, type, payload.data(), payload.size());
    return out;
}

// Adds one frame behind whatever out already holds. The header is five 32-bit words: magic,
// number, type, payload length and CRC, with the payload after them. The payload must not point
// into out, since growing the vector can move its storage.
void encode_into(std::vector<char>& out, int32_t number, uint16_t type, const char* payload, size_t len) {
    const size_t start = out.size();
    out.reserve(start + kHeaderSize + len);
    put32(out, kMagic);
    put32(out, static_cast<uint32_t>(number));
    // The type sits in the upper half, so type 3 becomes 0x00030000; parse() insists that the
    // lower half is zero.
    put32(out, uint32_t(type) << 16);
    put32(out, static_cast<uint32_t>(len));
    // The CRC covers the 16 header bytes written so far and then the payload, counted from start
    // so that earlier frames in out stay out of it.
    uint32_t crc = crc32(0, out.data() + start, out.size() - start);
    crc = crc32(crc, payload, len);
    put32(out, crc);
    out.insert(out.end(), payload, payload + len);
}

// Relies on the descriptor being open with O_APPEND to land at the end of the file. The lock spans
// the whole loop, so a write that needs several calls is not mixed with that of another locking
// writer. After a failure part of the bytes may remain in the file; parse() steps over such a
// piece.
int append_locked(int fd, const std::vector<char>& bytes) {
    if (lock_whole(fd, F_WRLCK) != 0) return -1;
    const char* p = bytes.data();
    size_t left = bytes.size();
    int err = 0;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO stands in for it.
            err = n < 0 ? errno : EIO;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    lock_whole(fd, F_UNLCK);
    // The error was kept aside because the unlock call may overwrite errno.
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

int read_file(int fd, off_t max_size, std::vector<char>& out) {
    out.clear();
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    if (st.st_size > max_size) {
        errno = EFBIG;
        return -1;
    }
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // A writer may append meanwhile: read what the size said, and more as
    // long as it keeps coming and stays below the bound.
    for (;;) {
        // A full buffer does not prove the end of the file, so it grows and reads again until
        // pread returns 0. A quiet file of 100 bytes is read, the buffer grows to 4196, the next
        // read gives 0 and the result is cut back to 100.
        if (got == out.size()) {
            if (static_cast<off_t>(out.size()) >= max_size) break;
            out.resize(out.size() + 4096);
        }
        ssize_t n = pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return 0;
}

// Adds the intact frames to out, which is not cleared, in file order. Damage is not an error: the
// bytes passed over are only counted.
void parse(const std::vector<char>& bytes, uint32_t max_payload, std::vector<Frame>& out, size_t* skipped) {
    size_t pos = 0;
    size_t skip = 0;
    const size_t size = bytes.size();
    const char* b = bytes.data();
    while (pos + kHeaderSize <= size) {
        const char* h = b + pos;
        uint32_t len = get32(h + 12);
        // The length is checked against both the limit and the bytes left before the CRC is taken,
        // so the checksum never reads past the buffer.
        bool sound =
            get32(h) == kMagic && (get32(h + 8) & 0xffff) == 0 && len <= max_payload && pos + kHeaderSize + len <= size;
        if (sound) {
            uint32_t crc = crc32(0, h, 16);
            crc = crc32(crc, h + kHeaderSize, len);
            sound = crc == get32(h + 16);
        }
        if (!sound) {
            // Moves on by one byte only, since the length in a damaged header can't be used to
            // jump and the next good frame may start anywhere. A frame torn after 12 bytes and
            // followed by a whole one costs 12 skipped bytes.
            ++pos;
            ++skip;
            continue;
        }
        Frame f;
        f.number = static_cast<int32_t>(get32(h + 4));
        f.type = static_cast<uint16_t>(get32(h + 8) >> 16);
        f.payload.assign(h + kHeaderSize, h + kHeaderSize + len);
        out.push_back(std::move(f));
        pos += kHeaderSize + len;
    }
    // A tail shorter than a header counts as skipped as well.
    skip += size - pos;
    if (skipped) *skipped = skip;
}

}  // namespace recordfile
