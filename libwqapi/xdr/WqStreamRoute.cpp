// Routing of the types beyond the integers and String (those are in
// WqStream.cpp). Every decoder reads a length before it allocates and
// refuses one above its bound with a log line.

#include <cstdint>
#include <cstring>
#include <memory>

#include "base/SimpleVector.h"
#include "log/Debug.h"
#include "model/Context.h"
#include "model/Element.h"
#include "xdr/WqStream.h"

namespace {

// Opaque bytes are read in steps of this size, so the buffer grows only as
// fast as data really arrives.
constexpr unsigned kOpaqueStep = 64 * 1024;

}  // namespace

// Only writes the log line; the caller still has to return 0 itself. The lengths are widened to
// unsigned long long so that u_int and size_t values share one format.
void WqStream::refused(const char* what, unsigned long long len, unsigned long long max) const {
    dprintfx(D_ALWAYS, "WqStream: refusing %s of length %llu (limit %llu), fd = %d.\n", what, len, max, get_fd());
}

int WqStream::route(bool& v) {
    // A plain value owns no memory, so free mode leaves it alone and reports success. That lets
    // one route sequence over mixed members run in free mode too.
    if (xdrs_->x_op == XDR_FREE) return 1;
    bool_t tmp = v ? TRUE : FALSE;
    if (!xdr_bool(xdrs_, &tmp)) return 0;
    v = tmp != FALSE;
    return 1;
}

// Goes through the long long overload, so a long takes eight bytes on the wire whatever its width
// on the host: -1 travels as two words of 0xffffffff.
int WqStream::route(long& v) {
    long long tmp = v;
    if (!route(tmp)) return 0;
    v = static_cast<long>(tmp);
    return 1;
}

int WqStream::route(unsigned long& v) {
    unsigned long long tmp = v;
    if (!route(tmp)) return 0;
    v = static_cast<unsigned long>(tmp);
    return 1;
}

int WqStream::route(float& v) {
    if (xdrs_->x_op == XDR_FREE) return 1;
    float tmp = v;
    if (!xdr_float(xdrs_, &tmp)) return 0;
    v = tmp;
    return 1;
}

int WqStream::route(double& v) {
    if (xdrs_->x_op == XDR_FREE) return 1;
    double tmp = v;
    if (!xdr_double(xdrs_, &tmp)) return 0;
    v = tmp;
    return 1;
}

// Decoding hands the caller a new[] buffer, which free mode deletes. It overwrites the pointer
// without releasing an earlier text. A null text is encoded as length 0 and therefore comes back
// as an empty string, not as null.
int WqStream::route(char*& text) {
    switch (xdrs_->x_op) {
        case XDR_ENCODE: {
            size_t n = text ? std::strlen(text) : 0;
            // Compared as size_t before the cast to u_int below, so a huge length cannot wrap to a
            // small one and pass.
            if (n > static_cast<size_t>(kMaxStringLength)) {
                refused("text", n, kMaxStringLength);
                return 0;
            }
            u_int len = static_cast<u_int>(n);
            if (!xdr_u_int(xdrs_, &len)) return 0;
            return len == 0 || xdr_opaque(xdrs_, text, len) ? 1 : 0;
        }
        case XDR_DECODE: {
            u_int len = 0;
            if (!xdr_u_int(xdrs_, &len)) return 0;
            if (len > static_cast<u_int>(kMaxStringLength)) {
                refused("text", len, kMaxStringLength);
                return 0;
            }
            // The bound checked above keeps len + 1 from overflowing. If the bytes fall short, the
            // unique_ptr frees the buffer and text keeps its old value.
            std::unique_ptr<char[]> buf(new char[len + 1]);
            if (!get_padded(buf.get(), len)) return 0;
            buf[len] = '\0';
            text = buf.release();
            return 1;
        }
        case XDR_FREE:
            delete[] text;
            text = nullptr;
            return 1;
    }
    return 0;
}

// Two bounds apply, the caller's max and kMaxOpaqueLength, and the smaller one decides. In decode
// mode d is assigned only after the data and its padding have been read, so a failure leaves it as
// it was.
int WqStream::route_opaque(datum& d, unsigned max) {
    switch (xdrs_->x_op) {
        case XDR_ENCODE: {
            if (d.size > max || d.size > kMaxOpaqueLength) {
                refused("opaque", d.size, max);
                return 0;
            }
            if (d.size > 0 && d.bytes == nullptr) return 0;
            u_int len = d.size;
            if (!xdr_u_int(xdrs_, &len)) return 0;
            return len == 0 || xdr_opaque(xdrs_, d.bytes, len) ? 1 : 0;
        }
        case XDR_DECODE: {
            u_int len = 0;
            if (!xdr_u_int(xdrs_, &len)) return 0;
            if (len > max || len > kMaxOpaqueLength) {
                refused("opaque", len, max);
                return 0;
            }
            std::unique_ptr<char[]> buf;
            unsigned have = 0, cap = 0;
            // With len 200000 the buffer grows from 65536 to 131072 and then to 200000, each time
            // only after the previous steps were filled.
            while (have < len) {
                unsigned step = len - have < kOpaqueStep ? len - have : kOpaqueStep;
                if (have + step > cap) {
                    // Doubling starts from the current capacity. Once that is above half of len it
                    // jumps straight to len, so the product can neither overflow nor pass the
                    // announced length.
                    unsigned grown = cap == 0 ? step : cap;
                    while (grown < have + step) grown = grown > len / 2 ? len : grown * 2;
                    if (grown > len) grown = len;
                    std::unique_ptr<char[]> next(new char[grown]);
                    if (have > 0) std::memcpy(next.get(), buf.get(), have);
                    buf = std::move(next);
                    cap = grown;
                }
                if (!XDR_GETBYTES(xdrs_, buf.get() + have, step)) return 0;
                have += step;
            }
            // XDR pads to a multiple of four: length 5 has 3 pad bytes, length 8 none. Left
            // unread, they would be taken for the start of the next item.
            if (unsigned pad = (4 - len % 4) % 4; pad > 0) {
                char crud[4];
                if (!XDR_GETBYTES(xdrs_, crud, pad)) return 0;
            }
            // For length 0 the loop never ran, so bytes becomes null with size 0, a pair the
            // encode case accepts.
            d.bytes = buf.release();
            d.size = len;
            return 1;
        }
        case XDR_FREE:
            delete[] d.bytes;
            d.bytes = nullptr;
            d.size = 0;
            return 1;
    }
    return 0;
}

// No length goes on the wire, so both sides must agree on len. The buffer stays the caller's,
// hence nothing to do in free mode.
int WqStream::route_bytes(char* buf, unsigned len) {
    if (xdrs_->x_op == XDR_FREE) return 1;
    if (len > kMaxOpaqueLength) {
        refused("fixed opaque", len, kMaxOpaqueLength);
        return 0;
    }
    if (xdrs_->x_op == XDR_DECODE) return get_padded(buf, len);
    return xdr_opaque(xdrs_, buf, len) ? 1 : 0;
}

int WqStream::route(GenericVector& v) {
    if (v.route(*this)) return 1;
    if (xdrs_->x_op == XDR_DECODE)
        dprintfx(D_STREAM, "WqStream: cannot decode a vector (bad count or short record), fd = %d.\n", get_fd());
    return 0;
}

int WqStream::route(Element*& e) {
    switch (xdrs_->x_op) {
        case XDR_ENCODE: {
            if (e != nullptr) return e->route(*this);
            // A null pointer still has to put something on the wire, so a null element is written
            // in its place. It is given back whether or not the write succeeded.
            Element* null = Element::allocate_null();
            int ok = null->route(*this);
            null->deallocate();
            return ok;
        }
        case XDR_DECODE:
            return Element::route_decode(*this, e);
        case XDR_FREE:
            // The cast gives null both for a null pointer and for elements that are not a Context;
            // the second branch tells these apart.
            if (auto* record = dynamic_cast<Context*>(e)) {
                // A decoded record belongs to no one yet: taking and giving
                // back a reference deletes it unless someone kept it since.
                record->get_ref("WqStream::route(Element*&)");
                record->rel_ref("WqStream::route(Element*&)");
            } else if (e != nullptr) {
                e->deallocate();
            }
            e = nullptr;
            return 1;
    }
    return 0;
}
