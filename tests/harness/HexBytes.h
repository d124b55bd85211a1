// The bytes of an encoded record as the test peer's "bytes-hex" takes them.
#pragma once

#include <string>
#include "xdr/NetStream.h"

namespace wqtest {

inline std::string hex(const datum& d) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < d.size; ++i) {
        const unsigned char c = static_cast<unsigned char>(d.bytes[i]);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace wqtest
