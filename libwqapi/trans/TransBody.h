// Transaction bodies: what follows a transaction's header (and what its
// answers carry), declared once here and used by the sender's do_command,
// the receiver's handler and the test peer alike.
//
// A body is a plain value type with one routing function, route(BodyRoute&),
// that names every item in wire order. The same function encodes, decodes
// and frees: StreamBodyRoute follows its stream's direction, and other
// routes (the test peer's printer and its writer from `name=value` words)
// walk the same items by name. When an item fails, the route keeps its name
// so that the caller's failure line can say which part did not go through.
//
// Ownership: an element or opaque item that a decode filled belongs to the
// body until free_body (or a caller that takes it and sets the field to
// null). On the sending side the fields point at what the caller owns, and
// the body is not freed.
#pragma once

#include <memory>

#include "base/String.h"
#include "xdr/NetStream.h"

class Element;
class WqStream;

namespace wq {

// Longest name (host, machine, central manager, step identifier) a body
// decoder accepts; a longer one is refused before it is read.
inline constexpr int kMaxBodyNameLength = 4096;

class BodyRoute {
public:
    virtual ~BodyRoute() = default;
    // The peer's protocol version: the one its transaction header gave (a
    // request being read, an answer being written to it), or what the
    // route was given. 0 when it is not known, which takes the newest
    // layout, as does any version at or below 0.
    int peerVersion() const { return peer_version_; }
    void setPeerVersion(int v) { peer_version_ = v; }
    // Whether items that came with protocol version `v` travel to or from
    // this peer: a body whose layout depends on the version asks this, so
    // that both layouts are declared in its routing function.
    bool since(int v) const { return peer_version_ <= 0 || peer_version_ >= v; }
    // Each returns true when the item went through. `name` is the item's
    // field name (snake case), as docs/protocol.md lists it.
    virtual bool item(const char* name, int& v) = 0;
    // A text of at most maxLength bytes.
    virtual bool item(const char* name, String& v, int maxLength) = 0;
    // An element in element form. With `kind` non-zero the decoded element
    // must be a record of that kind (a null element or another kind is
    // refused); 0 takes any element, null included.
    virtual bool item(const char* name, Element*& e, int kind) = 0;
    // A counted opaque block of at most maxLength bytes.
    virtual bool item(const char* name, datum& d, unsigned maxLength) = 0;
    // An integer element of a fixed value (a list's end marker): written
    // as it is, refused on decoding when it is anything else.
    virtual bool marker(const char* name, int value) = 0;

private:
    int peer_version_ = 0;
};

class TransBody {
public:
    virtual ~TransBody() = default;
    // The body's name: the code's name in the shared code table for a
    // request, the answer's own name for an answer.
    virtual const char* name() const = 0;
    // Walks every item in wire order; false at the first that fails.
    virtual bool route(BodyRoute& r) = 0;
};

// The route over a stream: encodes, decodes or frees by the stream's
// direction, and remembers the first item that failed. Its peer version is
// the stream's protocol level (the version of the transaction header the
// stream last read).
class StreamBodyRoute : public BodyRoute {
public:
    explicit StreamBodyRoute(WqStream& s);
    bool item(const char* name, int& v) override;
    bool item(const char* name, String& v, int maxLength) override;
    bool item(const char* name, Element*& e, int kind) override;
    bool item(const char* name, datum& d, unsigned maxLength) override;
    bool marker(const char* name, int value) override;
    // The failed item's name; null while every item went through.
    const char* failed() const { return failed_; }

private:
    bool fail(const char* name) {
        if (!failed_) failed_ = name;
        return false;
    }
    WqStream& s_;
    const char* failed_ = nullptr;
};

// The name a failure reports for the end of the record.
inline constexpr const char* kEndOfRecordItem = "end of record";

// Writes the body on `s` (switched to encoding) and, with endRecord, ends
// the record flushed. 1 on success; 0 with the failed item's name (or
// kEndOfRecordItem) in `failed` when it is given.
int encode_body(WqStream& s, TransBody& body, const char** failed = nullptr, bool endRecord = true);
// Ends, flushed, the record of a body written with endRecord false: the
// writer lets go of the lock it held while the body was written before
// the flush, which may wait for the peer. 1 on success.
int end_body_record(WqStream& s);
// Reads the body from the current record of `s` (switched to decoding).
// 1 on success; 0 with the failed item in `failed`. What a failed decode
// had filled is freed.
int decode_body(WqStream& s, TransBody& body, const char** failed = nullptr);
// Gives up what a decode filled (elements, opaque blocks) and nulls it.
void free_body(TransBody& body);
// Gives up one decoded element nobody holds yet (a record with its
// reference count, a plain value deleted) and nulls it.
void discard_element(Element*& e);

// Frees a decoded body when it goes out of scope.
class BodyFree {
public:
    explicit BodyFree(TransBody& b) : b_(b) {}
    ~BodyFree() { free_body(b_); }
    BodyFree(const BodyFree&) = delete;
    BodyFree& operator=(const BodyFree&) = delete;

private:
    TransBody& b_;
};

// A body shared by the work that outlives its handler (a report applied on
// another thread): freed, with what its decode filled, when the last holder
// lets go.
template <class Body>
std::shared_ptr<Body> make_held_body() {
    return std::shared_ptr<Body>(new Body, [](Body* b) {
        free_body(*b);
        delete b;
    });
}

// The catalogue of bodies, for the test peer and for tests: every body
// that exists, by code (requests) or by name (requests and answers).
struct BodyKind {
    int code;  // the transaction code; -1 for an answer
    // An answer's name; for a request its code's name unless set (a code
    // whose body differs by receiver lists its second body under a name).
    const char* answer;
    std::unique_ptr<TransBody> (*make)(int code);
    const char* name() const;
};
// Every kind, requests first in code order, then the answers.
const BodyKind* body_kinds(int* count);
// The request body of `code`; null when the code has none declared.
std::unique_ptr<TransBody> make_body(int code);
// The body of that name (a code's name or an answer's name); null when
// there is none. `code` receives its code (-1 for an answer).
std::unique_ptr<TransBody> make_body(const char* name, int* code = nullptr);

}  // namespace wq
