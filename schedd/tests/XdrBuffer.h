// Records on an XDR memory stream, for the tests that look at wire forms:
// a stream writing into a buffer, one element written under a route flag,
// one element read back with the process's factories.
#pragma once

#include <rpc/xdr.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "model/Element.h"
#include "xdr/WqStream.h"

namespace xdrtest {

class EncodeBuffer {
public:
    explicit EncodeBuffer(size_t capacity = 1 << 16) : buf_(capacity) {
        xdrmem_create(&xdr_, buf_.data(), static_cast<u_int>(buf_.size()), XDR_ENCODE);
        stream_ = std::make_unique<WqStream>(&xdr_);
    }
    ~EncodeBuffer() {
        stream_.reset();
        xdr_destroy(&xdr_);
    }
    WqStream& stream() { return *stream_; }
    std::vector<char> bytes() { return std::vector<char>(buf_.begin(), buf_.begin() + xdr_getpos(&xdr_)); }

private:
    std::vector<char> buf_;
    XDR xdr_;
    std::unique_ptr<WqStream> stream_;
};

inline std::vector<char> encode(Element& e, unsigned flag) {
    EncodeBuffer buf;
    StreamRoute route(buf.stream(), flag);
    EXPECT_EQ(e.route(buf.stream()), 1);
    return buf.bytes();
}

// Decodes one element with the process's factories; every byte must go.
inline Element* decode(std::vector<char> bytes) {
    if (bytes.empty()) return nullptr;
    XDR xdr;
    xdrmem_create(&xdr, bytes.data(), static_cast<u_int>(bytes.size()), XDR_DECODE);
    Element* e = nullptr;
    {
        WqStream s(&xdr);
        if (!Element::route_decode(s, e)) e = nullptr;
    }
    EXPECT_EQ(xdr_getpos(&xdr), bytes.size());
    xdr_destroy(&xdr);
    return e;
}

}  // namespace xdrtest
