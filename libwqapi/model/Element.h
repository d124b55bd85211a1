// Elements: the values of the record and expression model. An element is a
// plain value (integer, 64-bit integer, real, text, array, null) or a record
// (Context, see Context.h). Every element travels in one form, its element
// form: an XDR int with its kind (WQ_Type), then its body. The bodies are
// given in docs/wire-format.md.
//
// Element::route_decode reads one element of any kind and makes the object
// it describes; records are made through the per-process factory table
// (AllocFcn below), so a daemon that installs its own factory for a kind
// gets its own subclass from every decoder of the library.
#pragma once

#include <atomic>
#include <functional>
#include <vector>

#include "model/WqRecordNumbers.h"
#include "xdr/Vector.h"
#include "xdr/WqStream.h"

class Context;
class ELEM;

enum Operator {
    OP_PLUS,
    OP_MINUS,
    OP_MULTIPLY,
    OP_DIVIDE,
    OP_LT,
    OP_LE,
    OP_GT,
    OP_GE,
    OP_EQ,
    OP_NE,
    OP_AND,
    OP_OR,
};

class Element {
public:
    // Deepest nesting of records and arrays that encoders and decoders
    // follow; deeper input is refused.
    static constexpr int kMaxDepth = 32;

    Element() = default;
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;
    virtual ~Element();

    virtual int type() const = 0;
    virtual int sub_type() const { return type(); }
    virtual const char* type_name() const { return type_to_string(sub_type()); }
    // Conversions; each returns 1 and sets its argument when the element
    // has such a value, else 0 (to_string sets the text to empty).
    virtual void to_string(String& s) const { s = String(); }
    virtual int to_int(int&) const { return 0; }
    virtual int to_int64(long long&) const { return 0; }
    virtual int to_float(double&) const { return 0; }
    virtual int to_vector(GenericVector&) const { return 0; }
    virtual int to_ELEM(ELEM*&) const { return 0; }
    // Gives the element up: a plain element is deleted, a record is left to
    // its reference count. Safe to call on any element.
    virtual void deallocate() { delete this; }
    // The element form, written or read by the stream's direction; 1 on
    // success. Decoding reads into this element and refuses another kind.
    virtual int route(WqStream&) = 0;
    // Operators of the expression model; each returns a new element, or
    // null when the operation does not apply.
    virtual Element* arithmetic(Element*, Operator) { return nullptr; }
    virtual Element* logical(Element*, Operator) { return nullptr; }
    virtual Element* unary_plus() { return nullptr; }
    virtual Element* unary_minus() { return nullptr; }
    virtual Element* unary_not() { return nullptr; }
    virtual Element* eval(Vector<Context*>&) { return nullptr; }
    // A copy shares the element: it is the element itself.
    virtual Element* copy() { return this; }
    virtual void clear() = 0;

    // Reads one element in element form. With `e` null it makes a new
    // element (records through the factory table; a new record has
    // reference count 0 and belongs to the caller); with `e` given it
    // decodes into it, refusing an element of another kind. A null element
    // on the wire leaves `e` null. 1 on success; 0 (with a log line, `e`
    // unchanged, nothing leaked) on truncated, oversized or garbage input.
    static int route_decode(WqStream& s, Element*& e);
    // Reads one element in element form and throws it away without making
    // it, whatever its kind; 1 on success.
    static int skip(WqStream& s);

    static Element* allocate_int(int v);
    static Element* allocate_int64(long long v);
    static Element* allocate_float(double v);
    static Element* allocate_string(const String& v);
    static Element* allocate_null();
    static Element* allocate_undefined();
    // An empty array of one member kind: WQ_TYPE_INTEGER, WQ_TYPE_INT64,
    // WQ_TYPE_FLOAT, WQ_TYPE_STRING or WQ_TYPE_CONTEXT; null for another.
    static Element* allocate_array(int member_type);
    // Arrays filled from a vector.
    static Element* allocate_array(const Vector<int>& v);
    static Element* allocate_array(const Vector<long long>& v);
    static Element* allocate_array(const Vector<String>& v);

    // Reads the body of an element whose kind word was already read.
    virtual int decode_body(WqStream& s) = 0;
};

// ---- plain values ---------------------------------------------------------

class IntegerElement : public Element {
public:
    explicit IntegerElement(int v = 0) : value_(v) {}
    int type() const override { return WQ_TYPE_INTEGER; }
    void to_string(String& s) const override { s = String(value_); }
    int to_int(int& v) const override {
        v = value_;
        return 1;
    }
    int to_int64(long long& v) const override {
        v = value_;
        return 1;
    }
    int to_float(double& v) const override {
        v = value_;
        return 1;
    }
    int route(WqStream& s) override;
    Element* arithmetic(Element* o, Operator op) override;
    Element* logical(Element* o, Operator op) override;
    Element* unary_plus() override { return new IntegerElement(value_); }
    Element* unary_minus() override;
    Element* unary_not() override { return new IntegerElement(value_ == 0); }
    void clear() override { value_ = 0; }
    int decode_body(WqStream& s) override;

    int value() const { return value_; }
    void set(int v) { value_ = v; }

private:
    int value_;
};

class Int64Element : public Element {
public:
    explicit Int64Element(long long v = 0) : value_(v) {}
    int type() const override { return WQ_TYPE_INT64; }
    void to_string(String& s) const override { s = String(value_); }
    int to_int(int& v) const override;  // 0 when the value does not fit
    int to_int64(long long& v) const override {
        v = value_;
        return 1;
    }
    int to_float(double& v) const override {
        v = static_cast<double>(value_);
        return 1;
    }
    int route(WqStream& s) override;
    Element* arithmetic(Element* o, Operator op) override;
    Element* logical(Element* o, Operator op) override;
    Element* unary_plus() override { return new Int64Element(value_); }
    Element* unary_minus() override;
    Element* unary_not() override { return new IntegerElement(value_ == 0); }
    void clear() override { value_ = 0; }
    int decode_body(WqStream& s) override;

    long long value() const { return value_; }
    void set(long long v) { value_ = v; }

private:
    long long value_;
};

class FloatElement : public Element {
public:
    explicit FloatElement(double v = 0) : value_(v) {}
    int type() const override { return WQ_TYPE_FLOAT; }
    void to_string(String& s) const override { s = String(value_); }
    int to_float(double& v) const override {
        v = value_;
        return 1;
    }
    int route(WqStream& s) override;
    Element* arithmetic(Element* o, Operator op) override;
    Element* logical(Element* o, Operator op) override;
    Element* unary_plus() override { return new FloatElement(value_); }
    Element* unary_minus() override { return new FloatElement(-value_); }
    Element* unary_not() override { return new IntegerElement(value_ == 0); }
    void clear() override { value_ = 0; }
    int decode_body(WqStream& s) override;

    double value() const { return value_; }
    void set(double v) { value_ = v; }

private:
    double value_;
};

class StringElement : public Element {
public:
    explicit StringElement(const String& v = String()) : value_(v) {}
    int type() const override { return WQ_TYPE_STRING; }
    void to_string(String& s) const override { s = value_; }
    int route(WqStream& s) override;
    // Texts compare (OP_EQ, OP_NE, OP_LT, ...) with each other, exactly.
    Element* logical(Element* o, Operator op) override;
    void clear() override { value_ = String(); }
    int decode_body(WqStream& s) override;

    const String& value() const { return value_; }
    void set(const String& v) { value_ = v; }

private:
    String value_;
};

// A value that is not there: routed as its kind alone.
class NullElement : public Element {
public:
    explicit NullElement(int kind = WQ_TYPE_NULL) : kind_(kind) {}
    int type() const override { return kind_; }
    int route(WqStream& s) override;
    void clear() override {}
    int decode_body(WqStream&) override { return 1; }

private:
    int kind_;  // WQ_TYPE_NULL or WQ_TYPE_UNDEFINED
};

// An array of elements of one member kind. The body is the member kind,
// then the members as a Vector routes them: the count, the growth step and
// each member (plain members as their bare bodies, records in element
// form). The array owns its plain members and holds one reference on each
// record member. A member kind of WQ_TYPE_NONE is taken from the wire.
class ArrayElement : public Element {
public:
    explicit ArrayElement(int member_type, int step = 5);
    ~ArrayElement() override;
    int type() const override { return WQ_TYPE_ARRAY; }
    void to_string(String& s) const override;  // the members' texts, blank separated
    // Fills a Vector<int>, Vector<long long>, Vector<double> or
    // Vector<String> of a matching member kind.
    int to_vector(GenericVector& v) const override;
    int route(WqStream& s) override;
    void clear() override;
    int decode_body(WqStream& s) override { return decode_members(s, false); }
    // The body; when `lenient`, record members of kinds this process does
    // not make are read past and left out.
    int decode_members(WqStream& s, bool lenient);

    int member_type() const { return member_type_; }
    int size() const { return static_cast<int>(members_.size()); }
    Element* at(int i) const { return (i >= 0 && i < size()) ? members_[i] : nullptr; }
    // Appends a member of the array's kind (the array takes it over);
    // refuses (0, deleting nothing) one of another kind.
    int append(Element* e);

private:
    int member_type_;
    int step_;
    std::vector<Element*> members_;
};

// ---- factories ------------------------------------------------------------

// One entry of the per-process factory table: what Element::route_decode
// calls to make a record of a kind. Entries register themselves when they
// are built (normally as static members: `Job::_allocFcn`); a kind has at
// most one entry, the first to register.
class ElementFactory {
public:
    ElementFactory(const ElementFactory&) = delete;
    ElementFactory& operator=(const ElementFactory&) = delete;

    int kind() const { return kind_; }
    // False when another entry already held the kind (this one is then
    // never used by route_decode).
    bool registered() const { return registered_; }
    virtual Context* make() const = 0;

    // The entry of a kind, null when there is none.
    static const ElementFactory* find(int kind);

protected:
    // kind 0: an entry that route_decode never uses (a class whose kind
    // is shared with another class makes its objects only on request).
    explicit ElementFactory(int kind);
    virtual ~ElementFactory();

private:
    int kind_;
    bool registered_;
};

// A factory pointer of one record class, e.g.
//     static AllocFcn<Job> _allocFcn;                  // in class Job
//     AllocFcn<Job> Job::_allocFcn(WQ_TYPE_JOB, &Job::allocate);
//     Job::_allocFcn = &KxJob::createKxJob;             // a daemon's own kind
// Assigning replaces the function for the whole process; it is meant for
// start-up, before other threads decode.
template <class T>
class AllocFcn : public ElementFactory {
public:
    using Fcn = T* (*)();
    AllocFcn(int kind, Fcn fcn) : ElementFactory(kind), fcn_(fcn) {}
    ~AllocFcn() override = default;

    AllocFcn& operator=(Fcn fcn) {
        fcn_.store(fcn);
        return *this;
    }
    Fcn get() const { return fcn_.load(); }
    T* operator()() const {
        Fcn f = fcn_.load();
        return f ? f() : nullptr;
    }
    Context* make() const override { return (*this)(); }

private:
    std::atomic<Fcn> fcn_;
};

// ---- route flag word and route filter --------------------------------------

// While records are encoded or decoded, the stream carries a route flag
// word (WqStream::route_flag: sender kind in bits 28-31, receiver kind in
// bits 24-27, transaction code in bits 0-23) that records use to choose
// their fields, and, while encoding, a route filter (the transaction's
// enableRoute) that is offered each record contained in what is written; a
// record it answers 0 for is left out. A StreamRoute stamps a word and a
// filter on a stream for its lifetime and restores the previous word when
// it ends. The filter belongs to the thread that made the scope (the thread
// that routes the records); scopes nest, and an inner scope without a
// filter keeps the outer one.
class StreamRoute {
public:
    using Filter = std::function<int(Element*)>;

    StreamRoute(WqStream& s, unsigned flag, Filter filter = nullptr);
    // Keeps the stream's word; only adds the filter.
    StreamRoute(WqStream& s, Filter filter);
    ~StreamRoute();
    StreamRoute(const StreamRoute&) = delete;
    StreamRoute& operator=(const StreamRoute&) = delete;

    static unsigned flag(const WqStream& s) { return s.route_flag(); }
    // The receiver kind of the word (bits 24-27).
    static int receiver(const WqStream& s) { return static_cast<int>((flag(s) >> 24) & 0xF); }
    // The filter's answer for `e`; 1 when no filter is stamped on `s`.
    static int enabled(WqStream& s, Element* e);

private:
    WqStream* stream_;
    unsigned saved_flag_;
    bool set_flag_;
    Filter filter_;
    StreamRoute* outer_;
};

// A vector of records travels as its count, its growth step and each
// record in element form (a null entry as a null element). Decoding makes
// the records and takes one reference on each for the vector's holder.
template <>
int Vector<Context*>::route(WqStream& s);
