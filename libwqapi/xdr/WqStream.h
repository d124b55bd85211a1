// An XDR stream as the containers and records see it: it wraps a libtirpc
// XDR handle, knows whether it encodes or decodes, and routes the basic
// types in both directions with the same call. It is the record stream
// every transaction uses (record marking, descriptors and memory buffers
// come from NetRecordStream, xdr/NetStream.h) and carries the route flag
// word that the data model consults while it encodes or decodes.
#pragma once

#include <rpc/xdr.h>

#include "base/String.h"
#include "xdr/NetStream.h"

class Element;
class FieldFilter;
struct PeerIdentity;
class GenericVector;

class WqStream : public NetRecordStream {
public:
    // Longest text a decoder accepts; anything longer is refused before
    // memory is allocated for it.
    static constexpr int kMaxStringLength = 1 << 20;
    // Largest element count or growth step a vector decoder accepts.
    static constexpr int kMaxCount = 1 << 20;

    // Longest opaque block (datum) a decoder accepts. Its bytes are
    // allocated as they arrive, so a hostile length costs no memory.
    static constexpr unsigned kMaxOpaqueLength = 64u << 20;

    // Wraps a handle the caller owns (for instance a plain memory handle):
    // no descriptor, no records.
    explicit WqStream(XDR* xdrs) : NetRecordStream(xdrs) {}
    // A stream without a descriptor.
    WqStream() = default;
    // A record stream over fd (a socket, a pipe, a file, a MemoryDesc),
    // which the stream owns from now on; it starts in encode mode.
    explicit WqStream(FileDesc* fd, unsigned sendsize = kBufferSize, unsigned recvsize = kBufferSize)
        : NetRecordStream(fd, sendsize, recvsize) {}
    // A decoding stream over records held in memory (see take_buffer); the
    // bytes must outlive the stream.
    explicit WqStream(const datum& d) : NetRecordStream(d) {}
    virtual ~WqStream() = default;
    WqStream(const WqStream&) = delete;
    WqStream& operator=(const WqStream&) = delete;

    XDR* xdrs() const { return xdrs_; }
    bool encoding() const { return xdrs_->x_op == XDR_ENCODE; }
    bool decoding() const { return xdrs_->x_op == XDR_DECODE; }

    // Each returns 1 on success and 0 on failure (short buffer, refused
    // length); a failed decode leaves the target unchanged.
    int route(int& v);
    int route(unsigned int& v);
    int route(long long& v);
    int route(unsigned long long& v);
    int route(String& s);

    // The same contract for the other routed types.
    int route(bool& v);
    int route(long& v);  // 64 bits on the wire, like long long
    int route(unsigned long& v);
    int route(float& v);
    int route(double& v);
    // A C text as an XDR string (a null text encodes as the empty one).
    // Decoding stores a new[] text that the caller owns; free mode deletes
    // it and sets the pointer to null.
    int route(char*& text);
    // A datum as one XDR variable-length opaque, at most kMaxOpaqueLength
    // (route_opaque takes a smaller bound). Decoding stores new[] bytes that
    // the caller owns; free mode deletes them.
    int route(datum& d) { return route_opaque(d, kMaxOpaqueLength); }
    int route(datum* d) { return d ? route(*d) : 0; }
    int route_opaque(datum& d, unsigned max);
    // len bytes exactly, padded to a multiple of four, no length word.
    int route_bytes(char* buf, unsigned len);
    // A vector in its own wire form (Vector<T>::route).
    int route(GenericVector& v);
    // An element in its element form (model/Element.h). Decoding makes a new
    // element when e is null (Element::route_decode); a null element on the
    // wire leaves e null. Encoding a null e writes a null element. Free mode
    // gives e up (deallocate; a record nobody took a reference on is
    // deleted) and sets it to null.
    int route(Element*& e);

    // The route flag word: sender kind in bits 28-31, receiver kind in bits
    // 24-27, transaction code in bits 0-23. Set before data-model objects
    // are routed; the receiving side reads it back from the header.
    unsigned route_flag() const { return route_flag_; }
    void set_route_flag(unsigned flag) { route_flag_ = flag; }
    // The peer's protocol level, when the two ends agreed on one.
    int protocol_level() const { return protocol_level_; }
    void set_protocol_level(int level) { protocol_level_ = level; }

    // The identity the connection's opening proved (null before it, and on
    // streams that are not connections). The stream does not own it.
    const PeerIdentity* peer_identity() const { return peer_; }
    void set_peer_identity(const PeerIdentity* id) { peer_ = id; }

    // How record lists (records/ContextList.h) travel on this stream. The list
    // mode an encoder sends and a decoder last read: 0 replace the receiving
    // list's elements, 1 merge them by key, any other value append. The two
    // directives say what an encoder sends for a list's locate and owner
    // flags: kOwnFlag the list's own flag, any other value 1 when non-zero
    // and 0 when zero.
    static constexpr int kOwnFlag = 2;
    int list_mode() const { return list_mode_; }
    void set_list_mode(int mode) { list_mode_ = mode; }
    int locate_directive() const { return locate_directive_; }
    void set_locate_directive(int d) { locate_directive_ = d; }
    int owner_directive() const { return owner_directive_; }
    void set_owner_directive(int d) { owner_directive_ = d; }

    // The fields an encoder writes of each record (model/Context.h,
    // FieldFilter); null writes every field. The stream does not own it.
    const FieldFilter* field_filter() const { return field_filter_; }
    void set_field_filter(const FieldFilter* f) { field_filter_ = f; }

private:
    // Reads len bytes and their padding to a multiple of four. The padding
    // goes to a local scratch area: libtirpc's xdr_opaque reads it into one
    // static buffer that concurrent decoders would share.
    int get_padded(char* buf, unsigned len);
    // Logs a length or count a decoder refused.
    void refused(const char* what, unsigned long long len, unsigned long long max) const;

    unsigned route_flag_ = 0;
    int protocol_level_ = 0;
    const PeerIdentity* peer_ = nullptr;
    int list_mode_ = 1;
    int locate_directive_ = kOwnFlag;
    int owner_directive_ = kOwnFlag;
    const FieldFilter* field_filter_ = nullptr;
};
