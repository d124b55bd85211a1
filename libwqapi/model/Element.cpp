// Plain elements, their operators and the element form on the wire.
#include "model/Element.h"

#include <climits>
#include <cmath>
#include <vector>

#include "internal/ModelInternal.h"
#include "model/Context.h"

namespace model {

namespace {
// Nesting level of the current thread. It is thread-local so that streams handled by different
// threads do not add to each other's depth.
thread_local int t_depth = 0;
}

// The count goes up even when the level is refused, and the destructor always takes it down again,
// so a refused guard leaves the counter balanced. Level kMaxDepth itself is accepted and the next
// one is not. Callers must test ok() and return, because the guard stops nothing by itself.
DepthGuard::DepthGuard() : ok_(++t_depth <= Element::kMaxDepth) {
    if (!ok_) dprintfx(D_ALWAYS, "%s: Records nested deeper than %d levels refused\n", program(), Element::kMaxDepth);
}

DepthGuard::~DepthGuard() {
    --t_depth;
}

// Never returns null, so the result can be passed straight to a %s in the log calls.
const char* program() {
    const char* p = dprintf_command();
    return p ? p : "";
}

void log_route_failure(int spec, const char* where) {
    // The temporary string behind c_str() lives until the end of this statement, which covers the
    // call. The cast to long matches the %3$ld conversion.
    dprintfx(D_ALWAYS | D_NOHEADER, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", program(),
             specification_name(spec).c_str(), static_cast<long>(spec), where);
}

// Arrays are not on the list, so an array cannot hold arrays directly. Nesting happens through
// records that contain arrays.
bool array_member_kind(int kind) {
    return kind == WQ_TYPE_INTEGER || kind == WQ_TYPE_INT64 || kind == WQ_TYPE_FLOAT || kind == WQ_TYPE_STRING ||
           kind == WQ_TYPE_CONTEXT;
}

// Returns a new element owned by the caller, or null for kinds handled elsewhere, such as records
// and WQ_TYPE_NULL. An array starts with WQ_TYPE_NONE, which lets decode_members take over the
// member kind found in the stream.
Element* make_plain(int kind) {
    switch (kind) {
        case WQ_TYPE_INTEGER:
            return new IntegerElement;
        case WQ_TYPE_INT64:
            return new Int64Element;
        case WQ_TYPE_FLOAT:
            return new FloatElement;
        case WQ_TYPE_STRING:
            return new StringElement;
        case WQ_TYPE_ARRAY:
            return new ArrayElement(WQ_TYPE_NONE);
        case WQ_TYPE_UNDEFINED:
            return new NullElement(WQ_TYPE_UNDEFINED);
        default:
            return nullptr;
    }
}

// Decodes what follows an element kind that the caller has already read. A return of 1 does not
// promise an element: e stays null for a null on the wire and for a record skipped in lenient
// mode, so callers must test both. On 0, e is null and whatever was partly built has been deleted.
int decode_new(WqStream& s, int kind, Element*& e, bool lenient) {
    e = nullptr;
    if (kind == WQ_TYPE_NULL) return 1;
    if (kind == WQ_TYPE_CONTEXT) {
        // A record carries a second number after its element kind, and this one selects the
        // factory.
        int sub = 0;
        if (!s.route(sub)) return 0;
        Context* made = Context::allocate_context(sub);
        if (!made) {
            if (!lenient) {
                dprintfx(D_ALWAYS, "%s: No factory for records of kind %d (%s)\n", program(), sub, type_to_string(sub));
                return 0;
            }
            // A record kind this process does not make: read past it.
            dprintfx(D_STREAM, "%s: Skipping a record of kind %d (%s)\n", program(), sub, type_to_string(sub));
            // The fields must still be consumed, otherwise the next read would start in the middle
            // of the skipped record.
            return skip_fields(s);
        }
        if (!made->decode_fields(s)) {
            delete made;
            return 0;
        }
        e = made;
        return 1;
    }
    // Arrays are handled before make_plain so that the lenient setting reaches the records inside
    // them.
    if (kind == WQ_TYPE_ARRAY) {
        auto* a = new ArrayElement(WQ_TYPE_NONE);
        if (!a->decode_members(s, lenient)) {
            delete a;
            return 0;
        }
        e = a;
        return 1;
    }
    Element* plain = make_plain(kind);
    if (!plain) {
        dprintfx(D_ALWAYS, "%s: Unknown element kind %d in stream\n", program(), kind);
        return 0;
    }
    if (!plain->decode_body(s)) {
        delete plain;
        return 0;
    }
    e = plain;
    return 1;
}

namespace {

// Reads and checks the array header after the member kind: count, step.
int read_counts(WqStream& s, int& count, int& step) {
    if (!s.route(count) || !s.route(step)) return 0;
    // Checked before a caller loops over or reserves for count, so a damaged header cannot ask for
    // a huge allocation.
    if (count < 0 || count > WqStream::kMaxCount || step > WqStream::kMaxCount) {
        dprintfx(D_ALWAYS, "%s: Array of %d members (growth step %d) refused, at most %d\n", program(), count, step,
                 WqStream::kMaxCount);
        return 0;
    }
    return 1;
}

}  // namespace

// Consumes a record's fields, which are pairs of a specification number and an element, up to
// WQ_SPEC_END. The record kind must already have been read. The guard bounds the recursion through
// records within records.
int skip_fields(WqStream& s) {
    DepthGuard depth;
    if (!depth.ok()) return 0;
    for (;;) {
        int spec = 0;
        if (!s.route(spec)) return 0;
        if (spec == WQ_SPEC_END) return 1;
        if (!Element::skip(s)) return 0;
    }
}

// Reads past the body of an element whose kind has been consumed. It must take exactly the bytes
// that decoding would take, so a change to the wire form in decode_new or decode_members has to be
// repeated here.
int skip_body(WqStream& s, int kind) {
    switch (kind) {
        case WQ_TYPE_NULL:
        case WQ_TYPE_UNDEFINED:
            // These two kinds have no body; the kind number is the whole element.
            return 1;
        case WQ_TYPE_CONTEXT: {
            int sub = 0;
            return s.route(sub) && skip_fields(s);
        }
        case WQ_TYPE_ARRAY: {
            DepthGuard depth;
            if (!depth.ok()) return 0;
            int member = 0, count = 0, step = 0;
            if (!s.route(member)) return 0;
            if (!array_member_kind(member)) {
                dprintfx(D_ALWAYS, "%s: Array of element kind %d refused\n", program(), member);
                return 0;
            }
            if (!read_counts(s, count, step)) return 0;
            for (int i = 0; i < count; ++i) {
                // Records in an array each carry their own element kind, so they go through
                // Element::skip. Plain members are bare bodies: an array of the integers 7 and 9
                // travels as array kind, integer kind, 2, step, 7, 9.
                if (member == WQ_TYPE_CONTEXT) {
                    if (!Element::skip(s)) return 0;
                } else if (!skip_body(s, member)) {
                    return 0;
                }
            }
            return 1;
        }
        default: {
            // A throwaway element does the reading, which keeps the skipped length equal to the
            // decoded length for each plain kind.
            Element* plain = make_plain(kind);
            if (!plain) {
                dprintfx(D_ALWAYS, "%s: Unknown element kind %d in stream\n", program(), kind);
                return 0;
            }
            int ok = plain->decode_body(s);
            delete plain;
            return ok;
        }
    }
}

}  // namespace model

using model::program;

Element::~Element() = default;

// With e null, a new element is made and stored in e only on success, and the caller owns it. With
// e set, the stream is read into that element and the pointer is left alone. A null on the wire
// gives 1 with e still null in the first case, but is a kind mismatch for an ordinary element in
// the second.
int Element::route_decode(WqStream& s, Element*& e) {
    if (!s.decoding()) return 0;
    int kind = 0;
    if (!s.route(kind)) {
        dprintfx(D_STREAM, "%s: Cannot read the kind of the next element\n", program());
        return 0;
    }
    if (!e) {
        Element* made = nullptr;
        // Not lenient: a record kind without a factory fails the decode here instead of being
        // skipped.
        if (!model::decode_new(s, kind, made, false)) {
            dprintfx(D_STREAM, "%s: Cannot decode an element of kind %d (%s)\n", program(), kind, type_to_string(kind));
            return 0;
        }
        e = made;
        return 1;
    }
    // Into the element given: it must be of the kind on the wire.
    if (kind == WQ_TYPE_CONTEXT) {
        // The kind on the wire says only that a record follows. Its record kind number is still
        // unread at this point.
        auto* ctx = dynamic_cast<Context*>(e);
        if (!ctx) {
            dprintfx(D_ALWAYS, "%s: A record arrived where a %s was expected\n", program(), e->type_name());
            return 0;
        }
        return ctx->decode_body(s);
    }
    if (e->type() != kind) {
        dprintfx(D_ALWAYS, "%s: Element of kind %d (%s) arrived where a %s was expected\n", program(), kind,
                 type_to_string(kind), e->type_name());
        return 0;
    }
    return e->decode_body(s);
}

int Element::skip(WqStream& s) {
    int kind = 0;
    return s.route(kind) && model::skip_body(s, kind);
}

Element* Element::allocate_int(int v) {
    return new IntegerElement(v);
}
Element* Element::allocate_int64(long long v) {
    return new Int64Element(v);
}
Element* Element::allocate_float(double v) {
    return new FloatElement(v);
}
Element* Element::allocate_string(const String& v) {
    return new StringElement(v);
}
Element* Element::allocate_null() {
    return new NullElement(WQ_TYPE_NULL);
}
Element* Element::allocate_undefined() {
    return new NullElement(WQ_TYPE_UNDEFINED);
}

// Gives null for a member kind that arrays do not take, WQ_TYPE_ARRAY for instance, so the result
// needs a test.
Element* Element::allocate_array(int member_type) {
    return model::array_member_kind(member_type) ? new ArrayElement(member_type) : nullptr;
}

Element* Element::allocate_array(const Vector<int>& v) {
    // The vector's growth step goes along because it is part of the array's wire form. The appends
    // cannot be refused, since the member kind matches the elements made here, and the array then
    // owns them.
    auto* a = new ArrayElement(WQ_TYPE_INTEGER, v.step());
    for (int x : v) a->append(new IntegerElement(x));
    return a;
}

Element* Element::allocate_array(const Vector<long long>& v) {
    auto* a = new ArrayElement(WQ_TYPE_INT64, v.step());
    for (long long x : v) a->append(new Int64Element(x));
    return a;
}

Element* Element::allocate_array(const Vector<String>& v) {
    auto* a = new ArrayElement(WQ_TYPE_STRING, v.step());
    for (const String& x : v) a->append(new StringElement(x));
    return a;
}

// ---- the element form of plain values -------------------------------------

namespace {

// Encoding writes the kind and the body; decoding reads the kind, which
// must be this element's, and the body. XDR_FREE has nothing to free.
int route_plain(Element& e, WqStream& s, int (*body)(Element&, WqStream&)) {
    // The body callback serves encoding only. Decoding goes through route_decode, which checks the
    // kind and then calls the element's decode_body, so the two must agree on the layout.
    if (s.encoding()) {
        int kind = e.type();
        return s.route(kind) && body(e, s);
    }
    if (s.decoding()) {
        Element* self = &e;
        return Element::route_decode(s, self);
    }
    return 1;
}

// Numbers of the expression model: rank 0 int, 1 64-bit, 2 real.
struct Number {
    // Stays -1 for a null pointer or a non-numeric element, which arith and logic turn into a null
    // result.
    int rank = -1;
    // Filled for ranks 0 and 1 only. With rank 2 it remains 0, so code must use d as soon as
    // either operand is real.
    long long i = 0;
    double d = 0;
};

Number number_of(Element* e) {
    Number n;
    if (!e) return n;
    switch (e->type()) {
        case WQ_TYPE_INTEGER:
        case WQ_TYPE_INT64:
            n.rank = e->type() == WQ_TYPE_INTEGER ? 0 : 1;
            e->to_int64(n.i);
            // Integers get a real value too, so that they can be mixed with a real operand.
            n.d = static_cast<double>(n.i);
            break;
        case WQ_TYPE_FLOAT:
            n.rank = 2;
            e->to_float(n.d);
            break;
        default:
            break;
    }
    return n;
}

// Int results widen when they no longer fit: 2147483647 + 1 becomes a 64-bit element holding
// 2147483648. Rank 1 stays 64-bit even for small values.
Element* integer_result(long long v, int rank) {
    if (rank == 0 && v >= INT_MIN && v <= INT_MAX) return new IntegerElement(static_cast<int>(v));
    return new Int64Element(v);
}

// Exact integer arithmetic (null on overflow or division by zero); reals
// otherwise (null on division by zero).
Element* arith(Element* a, Element* b, Operator op) {
    // The higher rank decides the result: 7 / 2 is done in integers and gives 3, while 7 / 2.0
    // gives 3.5. The caller owns the new element, and neither operand is changed.
    Number x = number_of(a), y = number_of(b);
    if (x.rank < 0 || y.rank < 0) return nullptr;
    int rank = x.rank > y.rank ? x.rank : y.rank;
    if (rank < 2) {
        long long r = 0;
        bool overflow = false;
        switch (op) {
            case OP_PLUS:
                overflow = __builtin_add_overflow(x.i, y.i, &r);
                break;
            case OP_MINUS:
                overflow = __builtin_sub_overflow(x.i, y.i, &r);
                break;
            case OP_MULTIPLY:
                overflow = __builtin_mul_overflow(x.i, y.i, &r);
                break;
            case OP_DIVIDE:
                // LLONG_MIN / -1 has no 64-bit result and is undefined in C++, so it is caught
                // along with the zero divisor before the division runs.
                if (y.i == 0 || (x.i == LLONG_MIN && y.i == -1)) return nullptr;
                r = x.i / y.i;
                break;
            default:
                return nullptr;
        }
        if (overflow) return nullptr;
        return integer_result(r, rank);
    }
    switch (op) {
        case OP_PLUS:
            return new FloatElement(x.d + y.d);
        case OP_MINUS:
            return new FloatElement(x.d - y.d);
        case OP_MULTIPLY:
            return new FloatElement(x.d * y.d);
        case OP_DIVIDE:
            if (y.d == 0) return nullptr;
            return new FloatElement(x.d / y.d);
        default:
            return nullptr;
    }
}

// Turns a three-way result into a 0 or 1 integer element. Only the sign of c counts. An operator
// that is not a comparison gives null.
Element* compare(int c, Operator op) {
    switch (op) {
        case OP_LT:
            return new IntegerElement(c < 0);
        case OP_LE:
            return new IntegerElement(c <= 0);
        case OP_GT:
            return new IntegerElement(c > 0);
        case OP_GE:
            return new IntegerElement(c >= 0);
        case OP_EQ:
            return new IntegerElement(c == 0);
        case OP_NE:
            return new IntegerElement(c != 0);
        default:
            return nullptr;
    }
}

Element* logic(Element* a, Element* b, Operator op) {
    Number x = number_of(a), y = number_of(b);
    if (x.rank < 0 || y.rank < 0) return nullptr;
    // Two integers are compared through their 64-bit values, without rounding. One real operand
    // moves both sides to double.
    bool real = x.rank == 2 || y.rank == 2;
    if (op == OP_AND || op == OP_OR) {
        bool l = real ? x.d != 0 : x.i != 0;
        bool r = real ? y.d != 0 : y.i != 0;
        return new IntegerElement(op == OP_AND ? (l && r) : (l || r));
    }
    if (real) {
        // NaN is neither less nor greater than anything, so the three-way test below would yield 0
        // and report it as equal. Here NaN != 1 gives 1, and NaN == NaN gives 0.
        if (std::isnan(x.d) || std::isnan(y.d)) return new IntegerElement(op == OP_NE);
        return compare(x.d < y.d ? -1 : (x.d > y.d ? 1 : 0), op);
    }
    return compare(x.i < y.i ? -1 : (x.i > y.i ? 1 : 0), op);
}

}  // namespace

int IntegerElement::route(WqStream& s) {
    return route_plain(*this, s, [](Element& e, WqStream& st) {
        // A copy is routed, because route takes its argument by reference for both directions.
        int v = static_cast<IntegerElement&>(e).value_;
        return st.route(v);
    });
}

// Reads the value alone, the kind having been consumed by the caller. Going through a local leaves
// the old value in place when the read fails.
int IntegerElement::decode_body(WqStream& s) {
    int v = 0;
    if (!s.route(v)) return 0;
    value_ = v;
    return 1;
}

Element* IntegerElement::arithmetic(Element* o, Operator op) {
    return arith(this, o, op);
}
Element* IntegerElement::logical(Element* o, Operator op) {
    return logic(this, o, op);
}
Element* IntegerElement::unary_minus() {
    // -INT_MIN does not fit in an int, so the value is widened before negating and the result is
    // the 64-bit 2147483648.
    if (value_ == INT_MIN) return new Int64Element(-static_cast<long long>(value_));
    return new IntegerElement(-value_);
}

// Returns 0 and leaves v untouched when the value is outside the int range.
// ArrayElement::to_vector relies on this to refuse a lossy conversion.
int Int64Element::to_int(int& v) const {
    if (value_ < INT_MIN || value_ > INT_MAX) return 0;
    v = static_cast<int>(value_);
    return 1;
}

int Int64Element::route(WqStream& s) {
    return route_plain(*this, s, [](Element& e, WqStream& st) {
        long long v = static_cast<Int64Element&>(e).value_;
        return st.route(v);
    });
}

int Int64Element::decode_body(WqStream& s) {
    long long v = 0;
    if (!s.route(v)) return 0;
    value_ = v;
    return 1;
}

Element* Int64Element::arithmetic(Element* o, Operator op) {
    return arith(this, o, op);
}
Element* Int64Element::logical(Element* o, Operator op) {
    return logic(this, o, op);
}
Element* Int64Element::unary_minus() {
    // There is no wider integer kind to move to, so the negation that would overflow gives null.
    if (value_ == LLONG_MIN) return nullptr;
    return new Int64Element(-value_);
}

int FloatElement::route(WqStream& s) {
    return route_plain(*this, s, [](Element& e, WqStream& st) {
        double v = static_cast<FloatElement&>(e).value_;
        // The double goes directly to the XDR handle, as it does in decode_body and in the array
        // code, so all of them share one format.
        return xdr_double(st.xdrs(), &v) ? 1 : 0;
    });
}

int FloatElement::decode_body(WqStream& s) {
    double v = 0;
    if (!xdr_double(s.xdrs(), &v)) return 0;
    value_ = v;
    return 1;
}

Element* FloatElement::arithmetic(Element* o, Operator op) {
    return arith(this, o, op);
}
Element* FloatElement::logical(Element* o, Operator op) {
    return logic(this, o, op);
}

int StringElement::route(WqStream& s) {
    return route_plain(*this, s,
                       [](Element& e, WqStream& st) { return st.route(static_cast<StringElement&>(e).value_); });
}

int StringElement::decode_body(WqStream& s) {
    String v;
    if (!s.route(v)) return 0;
    value_ = v;
    return 1;
}

Element* StringElement::logical(Element* o, Operator op) {
    // Strings compare only with strings. A number on the other side gives null rather than a
    // conversion, and the numeric classes do the same with a string operand.
    if (!o || o->type() != WQ_TYPE_STRING) return nullptr;
    return compare(strcmpx(value_.c_str(), static_cast<StringElement*>(o)->value_.c_str()), op);
}

int NullElement::route(WqStream& s) {
    // Only the kind is written, as there is no value to send.
    return route_plain(*this, s, [](Element&, WqStream&) { return 1; });
}

// ---- arrays ---------------------------------------------------------------

ArrayElement::ArrayElement(int member_type, int step) : member_type_(member_type), step_(step) {}

ArrayElement::~ArrayElement() {
    clear();
}

// Records are reference counted and may be held elsewhere, so the array gives up just the
// reference taken in append. Other members belong to the array alone and are deleted.
void ArrayElement::clear() {
    for (Element* m : members_) {
        if (auto* c = dynamic_cast<Context*>(m))
            c->rel_ref("ArrayElement");
        else
            delete m;
    }
    members_.clear();
}

// On 1 the array takes over a plain element, or holds its own reference to a record. On 0 nothing
// was taken and the caller still has to dispose of e. The member kind is not inferred from the
// first element: it must match already.
int ArrayElement::append(Element* e) {
    if (!e) return 0;
    int kind = e->type();
    if (kind != member_type_) return 0;
    if (auto* c = dynamic_cast<Context*>(e)) c->get_ref("ArrayElement");
    members_.push_back(e);
    return 1;
}

// Members are joined by single spaces, so integers 1, 2 and 3 give "1 2 3" and an empty array
// gives an empty string.
void ArrayElement::to_string(String& s) const {
    s = String();
    for (size_t i = 0; i < members_.size(); ++i) {
        String one;
        members_[i]->to_string(one);
        if (i) s += ' ';
        s += one;
    }
}

namespace {

template <class T, class Get>
int fill_vector(const std::vector<Element*>& members, GenericVector& out, Get get) {
    // The vector's real type is tested first, and a mismatch returns 0 before out is touched.
    // to_vector depends on that to try a second type.
    auto* v = dynamic_cast<Vector<T>*>(&out);
    if (!v) return 0;
    v->clear();
    for (Element* m : members) {
        T x{};
        // A failure here leaves out cleared and partly filled. With 64-bit members 5 and
        // 5000000000 going into a Vector<int>, the call returns 0 and out holds just 5.
        if (!get(m, x)) return 0;
        v->insert(x);
    }
    return 1;
}

}  // namespace

int ArrayElement::to_vector(GenericVector& out) const {
    switch (member_type_) {
        case WQ_TYPE_INTEGER:
            return fill_vector<int>(members_, out, [](Element* m, int& x) { return m->to_int(x); });
        case WQ_TYPE_INT64:
            // 64-bit members go into a long long vector or, when out is not one, into an int
            // vector if all of them fit. Int members have no such second try and need a
            // Vector<int>.
            if (fill_vector<long long>(members_, out, [](Element* m, long long& x) { return m->to_int64(x); }))
                return 1;
            return fill_vector<int>(members_, out, [](Element* m, int& x) { return m->to_int(x); });
        case WQ_TYPE_FLOAT:
            return fill_vector<double>(members_, out, [](Element* m, double& x) { return m->to_float(x); });
        case WQ_TYPE_STRING:
            return fill_vector<String>(members_, out, [](Element* m, String& x) {
                m->to_string(x);
                return 1;
            });
        default:
            return 0;
    }
}

int ArrayElement::route(WqStream& s) {
    if (s.decoding()) {
        // route_decode wants a pointer it can refer to. As it is not null, the data is read into
        // this array and not into a new one.
        Element* self = this;
        return Element::route_decode(s, self);
    }
    if (!s.encoding()) return 1;
    model::DepthGuard depth;
    if (!depth.ok()) return 0;
    int kind = WQ_TYPE_ARRAY, member = member_type_;
    // A record member the route filter refuses is not sent.
    std::vector<Element*> sent;
    sent.reserve(members_.size());
    // The filtering comes before the header is written because the count precedes the members. A
    // reader loops exactly count times, so a member dropped later would put it out of step with
    // the stream.
    for (Element* m : members_)
        if (member != WQ_TYPE_CONTEXT || StreamRoute::enabled(s, m)) sent.push_back(m);
    int count = static_cast<int>(sent.size()), step = step_;
    if (!s.route(kind) || !s.route(member) || !s.route(count) || !s.route(step)) return 0;
    for (Element* m : sent) {
        if (member == WQ_TYPE_CONTEXT) {
            // A record writes its own element kind first, which decode_members reads back for each
            // record member.
            if (!m->route(s)) return 0;
            continue;
        }
        // Plain members travel as their bodies: route writes kind and body,
        // so write the body alone.
        switch (member) {
            case WQ_TYPE_INTEGER: {
                int v = static_cast<IntegerElement*>(m)->value();
                if (!s.route(v)) return 0;
                break;
            }
            case WQ_TYPE_INT64: {
                long long v = static_cast<Int64Element*>(m)->value();
                if (!s.route(v)) return 0;
                break;
            }
            case WQ_TYPE_FLOAT: {
                double v = static_cast<FloatElement*>(m)->value();
                if (!xdr_double(s.xdrs(), &v)) return 0;
                break;
            }
            case WQ_TYPE_STRING: {
                String v = static_cast<StringElement*>(m)->value();
                if (!s.route(v)) return 0;
                break;
            }
            default:
                return 0;
        }
    }
    return 1;
}

int ArrayElement::decode_members(WqStream& s, bool lenient) {
    model::DepthGuard depth;
    if (!depth.ok()) return 0;
    int member = 0, count = 0, step = 0;
    if (!s.route(member)) return 0;
    // An array that has no member kind yet accepts whichever permitted kind arrives. One with a
    // kind accepts only that kind.
    if (!model::array_member_kind(member) || (member_type_ != WQ_TYPE_NONE && member != member_type_)) {
        dprintfx(D_ALWAYS, "%s: Array of element kind %d refused\n", program(), member);
        return 0;
    }
    if (!model::read_counts(s, count, step)) return 0;
    // Members are made as they arrive (only the pointer slots are reserved
    // for the bounded count), so the members' memory follows the input.
    ArrayElement fresh(member, step);
    fresh.members_.reserve(count);  // pointers only: bounded by the count limit
    for (int i = 0; i < count; ++i) {
        Element* m = nullptr;
        if (member == WQ_TYPE_CONTEXT) {
            int kind = 0;
            if (!s.route(kind)) return 0;
            if (kind != WQ_TYPE_CONTEXT) {
                dprintfx(D_ALWAYS, "%s: Element of kind %d in an array of records\n", program(), kind);
                return 0;
            }
            if (!model::decode_new(s, kind, m, lenient)) return 0;
            // A null kind was refused above, so a null pointer means a record skipped in lenient
            // mode. The array can thus end up shorter than the count: 3 sent with 1 unknown leaves
            // 2.
            if (!m) continue;  // skipped
        } else {
            // Cannot be null: the member kind passed array_member_kind, and records took the other
            // branch.
            m = model::make_plain(member);
            if (!m->decode_body(s)) {
                delete m;
                return 0;
            }
        }
        fresh.append(m);
    }
    // The old members are given up only after the whole array has been read. On an earlier return,
    // fresh releases what it had collected and this array is unchanged. Clearing first also means
    // that the swap leaves fresh empty.
    clear();
    member_type_ = member;
    step_ = step;
    members_.swap(fresh.members_);  // the members move here, with their references
    return 1;
}

// ---- vectors of records ---------------------------------------------------

template <>
int Vector<Context*>::route(WqStream& s) {
    if (s.encoding()) {
        // The vector writes no element kind of its own, just count, step and then complete
        // elements.
        int n = this->count_, st = this->step_;
        if (!s.route(n) || !s.route(st)) return 0;
        for (int i = 0; i < n; ++i) {
            Context* c = this->data_[i];
            // An empty slot is sent as a null element so that the count holds and later records
            // keep their positions.
            if (c ? !c->route(s) : !FieldIO::encode_null(s)) return 0;
        }
        return 1;
    }
    if (!s.decoding()) return 1;
    int n = 0, st = 0;
    if (!s.route(n) || !s.route(st)) return 0;
    if (n < 0 || n > WqStream::kMaxCount || st > WqStream::kMaxCount) return 0;
    std::vector<Context*> got;
    // Releases the references collected so far. It returns 0 so that failure paths can write
    // return drop().
    auto drop = [&got] {
        for (Context* c : got)
            if (c) c->rel_ref("Vector<Context*>");
        return 0;
    };
    for (int i = 0; i < n; ++i) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return drop();
        auto* c = dynamic_cast<Context*>(e);
        // A null element is valid and becomes an empty slot. Any other element that is not a
        // record fails the vector, and it must be freed here because got does not hold it yet.
        if (e && !c) {
            e->deallocate();
            return drop();
        }
        if (c) c->get_ref("Vector<Context*>");
        got.push_back(c);
    }
    // Reached only when all n elements were read, so a broken stream does not disturb the old
    // contents.
    this->clear();
    // A step of zero or less from the stream is replaced by 1 before resize runs.
    this->step_ = st > 0 ? st : 1;
    if (this->resize(static_cast<int>(got.size())) < 0) return drop();
    // The references taken while reading pass to the slots, so they are neither taken again nor
    // released here.
    for (size_t i = 0; i < got.size(); ++i) this->data_[i] = got[i];
    return 1;
}
