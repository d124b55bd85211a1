// libFuzzer target for the transaction body decoders: any bytes, read as
// the body the first byte picks from the catalogue, must decode or fail
// cleanly (no crash, no leak, nothing kept after a failure). A body that
// decodes must encode again to bytes that decode to the same bytes, so the
// routing function agrees with itself in both directions.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "trans/TransBody.h"
#include "xdr/WqStream.h"

namespace {

// The body's plain XDR (no record marks); empty when it cannot be written.
std::string encode(wq::TransBody& b) {
    std::vector<char> buf(1 << 16);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    std::string out;
    {
        WqStream s(&x);
        wq::StreamBodyRoute r(s);
        if (b.route(r)) out.assign(buf.data(), xdr_getpos(&x));
    }
    xdr_destroy(&x);
    return out;
}

bool decode(const char* data, size_t size, wq::TransBody& b) {
    std::vector<char> buf(data, data + size);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    bool ok;
    {
        WqStream s(&x);
        ok = wq::decode_body(s, b) != 0;
    }
    xdr_destroy(&x);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    int count = 0;
    const wq::BodyKind* kinds = wq::body_kinds(&count);
    const wq::BodyKind& k = kinds[data[0] % count];
    std::unique_ptr<wq::TransBody> body = k.make(k.code);
    const char* rest = reinterpret_cast<const char*>(data + 1);
    if (!decode(rest, size - 1, *body)) return 0;
    std::string once = encode(*body);
    wq::free_body(*body);
    if (once.empty()) return 0;
    std::unique_ptr<wq::TransBody> again = k.make(k.code);
    if (!decode(once.data(), once.size(), *again)) __builtin_trap();
    std::string twice = encode(*again);
    wq::free_body(*again);
    if (twice != once) __builtin_trap();
    return 0;
}
