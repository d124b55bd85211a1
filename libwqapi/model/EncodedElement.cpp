// An element's wire form copied into memory (model/EncodedElement.h). The
// copy is written by an encode-only XDR handle over a growing buffer, so
// the size of the element need not be known beforehand.
#include "model/EncodedElement.h"

#include <arpa/inet.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "model/Element.h"
#include "xdr/WqStream.h"

namespace {

std::vector<char>& buffer_of(XDR* x) {
    return *static_cast<std::vector<char>*>(x->x_private);
}

bool_t append(XDR* x, const char* bytes, u_int len) {
    std::vector<char>& b = buffer_of(x);
    if (len > EncodedElement::kMaxSize - b.size()) return FALSE;
    b.insert(b.end(), bytes, bytes + len);
    return TRUE;
}

bool_t put_long(XDR* x, const long* v) {
    const uint32_t word = htonl(static_cast<uint32_t>(*v));
    char bytes[4];
    memcpy(bytes, &word, sizeof bytes);
    return append(x, bytes, sizeof bytes);
}

bool_t put_bytes(XDR* x, const char* bytes, u_int len) {
    return append(x, bytes, len);
}

bool_t get_long(XDR*, long*) {
    return FALSE;
}

bool_t get_bytes(XDR*, char*, u_int) {
    return FALSE;
}

u_int get_position(XDR* x) {
    return static_cast<u_int>(buffer_of(x).size());
}

bool_t set_position(XDR*, u_int) {
    return FALSE;
}

int32_t* no_inline(XDR*, u_int) {
    return nullptr;
}

void no_destroy(XDR*) {}

bool_t no_control(XDR*, int, void*) {
    return FALSE;
}

using XdrOps = std::remove_const_t<std::remove_pointer_t<decltype(XDR::x_ops)>>;

constexpr XdrOps growing_ops() {
    XdrOps ops{};
    ops.x_getlong = &get_long;
    ops.x_putlong = &put_long;
    ops.x_getbytes = &get_bytes;
    ops.x_putbytes = &put_bytes;
    ops.x_getpostn = &get_position;
    ops.x_setpostn = &set_position;
    ops.x_inline = &no_inline;
    ops.x_destroy = &no_destroy;
    ops.x_control = &no_control;
    return ops;
}

constexpr XdrOps kGrowingOps = growing_ops();

}  // namespace

bool EncodedElement::encode(WqStream& like, Element* e) {
    clear();
    if (!e) return false;
    std::vector<char> out;
    out.reserve(4096);
    XDR x{};
    x.x_op = XDR_ENCODE;
    x.x_ops = &kGrowingOps;
    x.x_private = &out;
    WqStream copy(&x);
    copy.set_protocol_level(like.protocol_level());
    copy.set_peer_identity(like.peer_identity());
    copy.set_list_mode(like.list_mode());
    copy.set_locate_directive(like.locate_directive());
    copy.set_owner_directive(like.owner_directive());
    copy.set_field_filter(like.field_filter());
    bool ok;
    {
        // What would be sent on `like` is asked of `like`'s filter.
        StreamRoute scope(copy, like.route_flag(), [&like](Element* m) { return StreamRoute::enabled(like, m); });
        Element* p = e;
        ok = copy.route(p) != 0;
    }
    if (!ok) return false;
    bytes_.swap(out);
    return true;
}

bool EncodedElement::write(WqStream& to) const {
    if (bytes_.empty() || bytes_.size() > kMaxSize) return false;
    return to.route_bytes(const_cast<char*>(bytes_.data()), static_cast<unsigned>(bytes_.size())) != 0;
}
