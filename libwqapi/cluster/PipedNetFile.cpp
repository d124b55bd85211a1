// Files relayed between the user proxy's pipe and a connection
// (cluster/PipedNetFile.h).
#include "cluster/PipedNetFile.h"

#include <vector>

#include "store/FileTransfer.h"
#include "xdr/WqStream.h"

namespace {

// Gives back -2 so that a caller can report and return in one statement; the reason is dropped
// when `why` is null.
int failed(String* why, const char* text) {
    if (why) *why = String(text);
    return -2;
}

}  // namespace

int PipedNetFile::sendStop(WqStream& out, const String& text) {
    if (!out.encoding()) out.encode();
    unsigned magic = kStopMagic;
    String t = text;
    return out.route(magic) && out.route(t) && out.endofrecord(true) ? 0 : -2;
}

int PipedNetFile::relay(WqStream& in, WqStream& out, long long maxSize, String* why) {
    if (!in.decoding()) in.decode();
    unsigned magic = 0;
    if (!in.route(magic)) return failed(why, "the frame ends before it begins");
    // A stop frame carries a text in place of a file header, so it is tested before the file
    // magic.
    if (magic == kStopMagic) {
        String text;
        if (!in.route(text) || text.length() > NetFile::kMaxNameLength * 8)
            return failed(why, "the stop frame cannot be read");
        if (why) *why = text;
        return sendStop(out, text) == 0 ? -1 : failed(why, "the stop frame cannot be passed on");
    }
    if (magic != NetFile::kMagic) return failed(why, "not a file frame");
    String name;
    int mode = 0;
    long long size = 0;
    if (!in.route(name) || name.length() > NetFile::kMaxNameLength) return failed(why, "the file name is bad");
    if (!in.route(mode) || !in.route(size)) return failed(why, "the frame ends in its header");
    if (mode < 0 || mode > 07777) return failed(why, "the permission bits are out of range");
    if (size < 0 || size > maxSize) return failed(why, "the file is larger than this side accepts");
    // The whole header has been read and checked by now and nothing has been written, so a header
    // that is refused leaves `out` untouched.
    if (!out.encoding()) out.encode();
    unsigned m = NetFile::kMagic;
    if (!out.route(m) || !out.route(name) || !out.route(mode) || !out.route(size))
        return failed(why, "the frame cannot be passed on");
    std::vector<char> buf(NetFile::kChunkSize);
    uint32_t crc = 0;
    long long left = size;
    while (left > 0) {
        int len = 0;
        in.grant_record_bytes(4);
        if (!in.route(len)) return failed(why, "the frame ends before the file does");
        // The bound by kChunkSize protects `buf`, and the bound by `left` makes the loop end at
        // exactly 0. With 10 bytes left a chunk of 11 is refused. The test for 0 or less comes
        // before the cast, which would turn a negative length into a large one.
        if (len <= 0 || static_cast<unsigned>(len) > NetFile::kChunkSize || len > left)
            return failed(why, "a chunk has a wrong length");
        // XDR pads opaque data to a multiple of 4, so a chunk of 5 bytes takes 8 in the record and
        // one of 8 takes 8.
        in.grant_record_bytes((static_cast<unsigned long long>(len) + 3) & ~3ULL);
        if (!in.route_bytes(buf.data(), static_cast<unsigned>(len)))
            return failed(why, "the frame ends inside a chunk");
        crc = NetFile::crc32(crc, buf.data(), static_cast<size_t>(len));
        if (!out.route(len) || !out.route_bytes(buf.data(), static_cast<unsigned>(len)))
            return failed(why, "a chunk cannot be passed on");
        left -= len;
    }
    unsigned sum = 0, end = 0;
    // Two 4-byte words: the checksum and the end mark. An empty file comes straight here, and its
    // checksum must then be 0.
    in.grant_record_bytes(8);
    if (!in.route(sum) || !in.route(end)) return failed(why, "the frame ends before its trailer");
    // The trailer is passed on after both tests, so the far side gets no valid ending for a file
    // that failed here.
    if (sum != crc) return failed(why, "the checksum does not match");
    if (end != NetFile::kEndMagic) return failed(why, "the frame has no end mark");
    if (!out.route(sum) || !out.route(end) || !out.endofrecord(true))
        return failed(why, "the trailer cannot be passed on");
    return 0;
}
