/*
 * Gives the stream tests connected descriptors, temporary paths, byte strings and a sample object
 * with many field types. Expected bytes can be built by hand with words or produced by
 * encode_record, which runs a caller's function against an in-memory stream and returns the
 * finished record. For a round trip, fill one Sample, route it through an encoding stream, route a
 * second through a decoding one and compare them with same_as.
 */
#include "StreamTestUtil.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

DescPair make_socketpair(int type) {
    DescPair p;
    int sv[2];
    // The close-on-exec flag keeps both ends from leaking into a program started by exec. If the
    // call fails, the pair is returned as it was initialised.
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv) == 0) {
        p.d[0] = new FileDesc(sv[0]);
        p.d[1] = new FileDesc(sv[1]);
    }
    return p;
}

DescPair make_pipe() {
    DescPair p;
    FileDesc::pipe(p.d);
    return p;
}

namespace {

// Owns one directory and removes it with its contents on destruction. An empty path means that
// creation failed, and then nothing is removed.
struct TempDir {
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/wq_xdr_test.XXXXXX";
        // mkdtemp overwrites the trailing X characters in place, so it needs a writable,
        // null-terminated copy of the template.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) != nullptr) path = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports failure through ec rather than by a filesystem
        // exception, which must not escape a destructor.
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

}  // namespace

std::string temp_path(const char* name) {
    // Created on the first call and destroyed at normal program exit, so paths stay usable
    // throughout the tests. The counter keeps repeated names apart: "log" gives 1_log, then 2_log.
    static TempDir dir;
    static int counter = 0;
    return dir.path + "/" + std::to_string(++counter) + "_" + name;
}

std::string words(std::initializer_list<uint32_t> w) {
    std::string out;
    for (uint32_t v : w) {
        // Most significant byte first, as XDR requires, whatever the host's byte order: 0x80000004
        // becomes 80 00 00 04.
        out.push_back(static_cast<char>(v >> 24));
        out.push_back(static_cast<char>(v >> 16));
        out.push_back(static_cast<char>(v >> 8));
        out.push_back(static_cast<char>(v));
    }
    return out;
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && i % 4 == 0) out.push_back(' ');
        // Where char is signed, a byte such as 0x80 would be negative and index before the digit
        // table.
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string bytes_of(const datum& d) {
    // An empty datum may carry null bytes, and std::string must not be built from a null pointer.
    return std::string(d.bytes ? d.bytes : "", d.size);
}

std::string encode_record(const std::function<void(WqStream&)>& fill) {
    WqStream s(new MemoryDesc());
    fill(s);
    // The record must be closed before its buffer is taken. The array then belongs to this
    // function, which copies it before deleting it.
    s.endofrecord(true);
    datum d;
    s.take_buffer(d);
    std::string out = bytes_of(d);
    delete[] d.bytes;
    return out;
}

Sample::~Sample() {
    delete[] text;
    delete[] blob.bytes;
}

// Values depend only on the arguments, so equal arguments give equal samples. The old arrays are
// deleted first, which allows refilling the same object.
void Sample::fill(Sample& s, int seed, int text_len, unsigned blob_len) {
    s.i = -123456 - seed;
    s.u = 0xfedcba98u - static_cast<unsigned>(seed);
    s.ll = -0x123456789abcdefLL - seed;
    s.ull = 0xfedcba9876543210ULL - static_cast<unsigned long long>(seed);
    s.l = 0x7123456789abcdefL - seed;
    s.ul = 0x8000000000000001UL + static_cast<unsigned long>(seed);
    s.b = seed % 2 == 0;
    s.f = 1.5f + static_cast<float>(seed);
    s.d = -2.25e300 + seed;
    std::string t;
    for (int k = 0; k < text_len; ++k) t.push_back(static_cast<char>('a' + (k + seed) % 26));
    s.s = String(t.c_str(), static_cast<int>(t.size()));
    delete[] s.text;
    // Two extra bytes hold the exclamation mark and the terminator: seed 1 and length 3 give
    // "bcd!".
    s.text = new char[t.size() + 2];
    std::snprintf(s.text, t.size() + 2, "%s!", t.c_str());
    delete[] s.blob.bytes;
    s.blob.size = blob_len;
    s.blob.bytes = blob_len ? new char[blob_len] : nullptr;
    for (unsigned k = 0; k < blob_len; ++k) s.blob.bytes[k] = static_cast<char>(k * 7 + seed);
    std::memcpy(s.fixed, "fixed", 6);
    s.fixed[0] = static_cast<char>('A' + seed % 26);
    s.ints.clear();
    // The count varies with the seed: seed 4 gives six values, -4, -3, 0, 5, 12 and 21.
    for (int k = 0; k < 5 + seed % 3; ++k) s.ints.insert(k * k - seed);
    s.names.clear();
    s.names.insert(String("alpha"));
    s.names.insert(String(""));
    s.names.insert(s.s);
}

int Sample::route(WqStream& st) {
    // This order is the wire order for both directions, and the chain stops at the first failure.
    // A new field belongs here and in same_as.
    return st.route(i) && st.route(u) && st.route(ll) && st.route(ull) && st.route(l) && st.route(ul) && st.route(b) &&
           st.route(f) && st.route(d) && st.route(s) && st.route(empty) && st.route(text) && st.route(blob) &&
           st.route_bytes(fixed, sizeof fixed) && st.route(ints) && st.route(names);
}

bool Sample::same_as(const Sample& o) const {
    if (i != o.i || u != o.u || ll != o.ll || ull != o.ull || l != o.l || ul != o.ul || b != o.b || f != o.f ||
        d != o.d || !(s == o.s) || !(empty == o.empty))
        return false;
    // Null and empty text count as different, so a round trip must preserve which one it was.
    if ((text == nullptr) != (o.text == nullptr) || (text && std::strcmp(text, o.text) != 0)) return false;
    if (bytes_of(blob) != bytes_of(o.blob) || std::memcmp(fixed, o.fixed, sizeof fixed) != 0) return false;
    // Sizes are compared first so that the loops below can index both vectors.
    if (ints.size() != o.ints.size() || names.size() != o.names.size()) return false;
    for (int k = 0; k < ints.size(); ++k)
        if (ints[k] != o.ints[k]) return false;
    for (int k = 0; k < names.size(); ++k)
        if (!(names[k] == o.names[k])) return false;
    return true;
}
