// The stream route of transaction bodies and the helpers around it. Every
// decoder bounds a length before it reads the bytes; an element item of a
// declared kind is checked before the body keeps it.
#include "trans/TransBody.h"

#include "log/Debug.h"
#include "model/Context.h"
#include "model/Element.h"
#include "xdr/WqStream.h"

namespace wq {

namespace {

// A decoded element nobody holds yet: a record goes with its reference
// count, a plain value is deleted.
void discard(Element*& e) {
    if (!e) return;
    XDR x{};
    x.x_op = XDR_FREE;
    WqStream s(&x);
    s.route(e);
    e = nullptr;
}

}  // namespace

StreamBodyRoute::StreamBodyRoute(WqStream& s) : s_(s) {
    setPeerVersion(s.protocol_level());
}

bool StreamBodyRoute::item(const char* name, int& v) {
    return s_.route(v) ? true : fail(name);
}

bool StreamBodyRoute::item(const char* name, String& v, int maxLength) {
    if (s_.encoding() && v.length() > maxLength) return fail(name);
    if (!s_.decoding()) return s_.route(v) ? true : fail(name);
    // The length word is read first and bounded, so a hostile length
    // costs nothing.
    u_int len = 0;
    if (!xdr_u_int(s_.xdrs(), &len)) return fail(name);
    if (len > static_cast<u_int>(maxLength)) {
        dprintfx(D_ALWAYS, "Body item %s: refusing a text of %u bytes (limit %d), fd = %d.\n", name, len, maxLength,
                 s_.get_fd());
        return fail(name);
    }
    if (len == 0) {
        v = String();
        return true;
    }
    std::unique_ptr<char[]> buf(new char[len]);
    if (!s_.route_bytes(buf.get(), len)) return fail(name);
    v = String(buf.get(), static_cast<int>(len));
    return true;
}

bool StreamBodyRoute::item(const char* name, Element*& e, int kind) {
    if (s_.freeing()) {
        discard(e);
        return true;
    }
    if (s_.encoding()) {
        if (kind != 0 && (!e || e->sub_type() != kind)) return fail(name);
        return s_.route(e) ? true : fail(name);
    }
    Element* got = nullptr;
    if (!Element::route_decode(s_, got)) return fail(name);
    if (kind != 0 && (!got || got->sub_type() != kind)) {
        dprintfx(D_ALWAYS, "Body item %s: expected a record of kind %d, got %s, fd = %d.\n", name, kind,
                 got ? got->type_name() : "null", s_.get_fd());
        discard(got);
        return fail(name);
    }
    discard(e);
    e = got;
    return true;
}

bool StreamBodyRoute::item(const char* name, datum& d, unsigned maxLength) {
    return s_.route_opaque(d, maxLength) ? true : fail(name);
}

bool StreamBodyRoute::marker(const char* name, int value) {
    if (s_.freeing()) return true;
    if (s_.encoding()) {
        Element* m = Element::allocate_int(value);
        int ok = s_.route(m);
        m->deallocate();
        return ok ? true : fail(name);
    }
    Element* got = nullptr;
    if (!Element::route_decode(s_, got)) return fail(name);
    int v = 0;
    bool same = got && got->type() == WQ_TYPE_INTEGER && got->to_int(v) && v == value;
    discard(got);
    return same ? true : fail(name);
}

int encode_body(WqStream& s, TransBody& body, const char** failed, bool endRecord) {
    s.encode();
    StreamBodyRoute r(s);
    const char* bad = nullptr;
    if (!body.route(r))
        bad = r.failed() ? r.failed() : body.name();
    else if (endRecord && !s.endofrecord(true))
        bad = kEndOfRecordItem;
    if (bad) {
        dprintfx(D_STREAM, "Body %s: cannot write %s, fd = %d.\n", body.name(), bad, s.get_fd());
        if (failed) *failed = bad;
        return 0;
    }
    return 1;
}

int end_body_record(WqStream& s) {
    s.encode();
    if (s.endofrecord(true)) return 1;
    dprintfx(D_STREAM, "Body: cannot end the record, fd = %d.\n", s.get_fd());
    return 0;
}

void discard_element(Element*& e) {
    discard(e);
}

int decode_body(WqStream& s, TransBody& body, const char** failed) {
    s.decode();
    StreamBodyRoute r(s);
    if (body.route(r)) return 1;
    const char* bad = r.failed() ? r.failed() : body.name();
    dprintfx(D_STREAM, "Body %s: cannot read %s, fd = %d.\n", body.name(), bad, s.get_fd());
    if (failed) *failed = bad;
    free_body(body);
    return 0;
}

void free_body(TransBody& body) {
    // Free mode touches no bytes: a bare handle is enough.
    XDR x{};
    x.x_op = XDR_FREE;
    WqStream s(&x);
    StreamBodyRoute r(s);
    body.route(r);
}

}  // namespace wq
