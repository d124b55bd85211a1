#include "xdr/WqStream.h"

#include <cstdint>
#include <memory>

int WqStream::route(int& v) {
    if (xdrs_->x_op == XDR_FREE) return 1;
    int tmp = v;
    if (!xdr_int(xdrs_, &tmp)) return 0;
    v = tmp;
    return 1;
}

int WqStream::route(unsigned int& v) {
    if (xdrs_->x_op == XDR_FREE) return 1;
    u_int tmp = v;
    if (!xdr_u_int(xdrs_, &tmp)) return 0;
    v = tmp;
    return 1;
}

int WqStream::route(long long& v) {
    if (xdrs_->x_op == XDR_FREE) return 1;
    int64_t tmp = v;
    if (!xdr_int64_t(xdrs_, &tmp)) return 0;
    v = tmp;
    return 1;
}

int WqStream::route(unsigned long long& v) {
    if (xdrs_->x_op == XDR_FREE) return 1;
    uint64_t tmp = v;
    if (!xdr_uint64_t(xdrs_, &tmp)) return 0;
    v = tmp;
    return 1;
}

int WqStream::get_padded(char* buf, unsigned len) {
    if (len > 0 && !XDR_GETBYTES(xdrs_, buf, len)) return 0;
    char crud[4];
    unsigned pad = (4 - len % 4) % 4;
    return pad == 0 || XDR_GETBYTES(xdrs_, crud, pad) ? 1 : 0;
}

// The XDR string form: a length word, the bytes, zero padding to a multiple
// of four. Decoding reads the length first and refuses it above the bound,
// so a hostile length never turns into an allocation.
int WqStream::route(String& s) {
    switch (xdrs_->x_op) {
        case XDR_ENCODE: {
            if (s.length() > kMaxStringLength) return 0;
            u_int len = static_cast<u_int>(s.length());
            if (!xdr_u_int(xdrs_, &len)) return 0;
            return xdr_opaque(xdrs_, const_cast<char*>(s.c_str()), len) ? 1 : 0;
        }
        case XDR_DECODE: {
            u_int len = 0;
            if (!xdr_u_int(xdrs_, &len)) return 0;
            if (len > static_cast<u_int>(kMaxStringLength)) {
                refused("string", len, kMaxStringLength);
                return 0;
            }
            if (len == 0) {
                s = String();
                return 1;
            }
            // The bytes and their padding in one read; a text of common
            // length (a name, a class) needs no buffer of its own.
            const unsigned padded = len + (4 - len % 4) % 4;
            char near[256];
            std::unique_ptr<char[]> far;
            char* buf = near;
            if (padded > sizeof near) {
                far.reset(new char[padded]);
                buf = far.get();
            }
            if (!XDR_GETBYTES(xdrs_, buf, padded)) return 0;
            s = String(buf, static_cast<int>(len));
            return 1;
        }
        case XDR_FREE:
            return 1;
    }
    return 0;
}
