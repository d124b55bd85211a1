// Records: reference counts, the record frame on the wire, and the field
// table that gives every record class fetch, insert, encode and decode.
#include "model/Context.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "internal/ModelInternal.h"

using model::program;

Context::Context() = default;

Context::~Context() = default;

int Context::get_ref(const char*) {
    return refs_.up();
}

// Deletes the record when the last reference goes, so the caller must not touch it after a result
// of 0. The count is kept in a local because refs_ is gone by then.
int Context::rel_ref(const char*) {
    int n = refs_.down("a record", type_name());
    if (n == 0) delete this;
    return n;
}

// ---- rarely set texts ------------------------------------------------------

const String& LazyString::none() {
    // One empty text stands in for all the unset ones, so reading such a text allocates nothing.
    static const String empty;
    return empty;
}

// Keeps the rule that p_ is null exactly when the text is empty. An existing text is overwritten
// in place, and assigning an empty one frees the storage.
void LazyString::assign(const String& s) {
    if (s.empty()) {
        delete p_;
        p_ = nullptr;
    } else if (p_) {
        // `s` may be this text itself (copy from a view of it).
        if (&s != p_) *p_ = s;
    } else {
        p_ = new String(s);
    }
}

// Null and the empty text both mean unset.
void LazyString::assign(const char* s) {
    if (!s || !*s) {
        delete p_;
        p_ = nullptr;
    } else if (p_) {
        *p_ = s;
    } else {
        p_ = new String(s);
    }
}

// ---- shared texts ----------------------------------------------------------

struct SharedString::Entry {
    String text;
    // Starts at 1 for the holder whose assign creates the entry.
    std::atomic<int> refs{1};
};

namespace {

// Hashes an entry by its text, the same as a bare String, so a look-up by String lands in the
// right bucket without building an entry. An entry's text must not change while it is in the set.
struct EntryHash {
    using is_transparent = void;
    size_t operator()(const SharedString::Entry* e) const { return std::hash<String>()(e->text); }
    size_t operator()(const String& s) const { return std::hash<String>()(s); }
};
struct EntryEqual {
    using is_transparent = void;
    // Two entries are equal just when they are the same object. That suffices because assign looks
    // the text up before it inserts, under one lock, so no two entries hold the same text.
    bool operator()(const SharedString::Entry* a, const SharedString::Entry* b) const { return a == b; }
    bool operator()(const String& a, const SharedString::Entry* b) const { return a == b->text; }
    bool operator()(const SharedString::Entry* a, const String& b) const { return a->text == b; }
};

// The process's shared texts. Never destroyed: records of static objects
// may still let go of theirs while the process ends.
struct SharedTexts {
    std::mutex lock;
    std::unordered_set<SharedString::Entry*, EntryHash, EntryEqual> texts;
};
SharedTexts& shared_texts() {
    static SharedTexts* const all = new SharedTexts;
    return *all;
}

}  // namespace

SharedString::SharedString(const SharedString& o) : p_(o.p_) {
    // The holder of `o` keeps the text alive while it is copied.
    if (p_) p_->refs.fetch_add(1, std::memory_order_relaxed);
}

SharedString& SharedString::operator=(const SharedString& o) {
    // Covers self-assignment, two holders of one text and two empty ones. Past this point the
    // entries differ, so letting go of the old one cannot free the new one.
    if (p_ == o.p_) return *this;
    if (o.p_) o.p_->refs.fetch_add(1, std::memory_order_relaxed);
    release();
    p_ = o.p_;
    return *this;
}

const String& SharedString::str() const {
    // Kept on the heap and not destroyed, like the shared texts, so that static objects can still
    // read it while the process ends.
    static const String* const empty = new String;
    return p_ ? p_->text : *empty;
}

// Finds or creates the entry for the text and swaps this holder over to it. The look-up and the
// new reference happen under one lock, so a release elsewhere cannot remove the entry in between.
// An empty text needs no entry and leaves p_ null.
void SharedString::assign(const String& s) {
    if (p_ && p_->text == s) return;
    Entry* found = nullptr;
    if (!s.empty()) {
        SharedTexts& all = shared_texts();
        std::lock_guard<std::mutex> g(all.lock);
        auto it = all.texts.find(s);
        if (it != all.texts.end()) {
            found = *it;
            found->refs.fetch_add(1, std::memory_order_relaxed);
        } else {
            found = new Entry{s};
            all.texts.insert(found);
        }
    }
    // Has to stand outside the block above: release takes the same lock, which is not recursive.
    release();
    p_ = found;
}

void SharedString::release() {
    Entry* e = p_;
    p_ = nullptr;
    if (!e) return;
    // The count reaches 0 only under the lock, so no look-up can find the
    // text between its last release and its removal.
    SharedTexts& all = shared_texts();
    std::lock_guard<std::mutex> g(all.lock);
    if (e->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Erase before delete, because finding the entry in the set hashes its text.
        all.texts.erase(e);
        delete e;
    }
}

// Counts different texts, not holders: three records sharing one text add 1.
int SharedString::sharedCount() {
    SharedTexts& all = shared_texts();
    std::lock_guard<std::mutex> g(all.lock);
    return static_cast<int>(all.texts.size());
}

// ---- the record frame -----------------------------------------------------

int Context::route(WqStream& s) {
    if (s.decoding()) {
        Element* self = this;
        return Element::route_decode(s, self);
    }
    // A stream that neither decodes nor encodes has nothing to move, which counts as success.
    if (!s.encoding()) return 1;
    // Records can hold records, so the nesting depth is limited here and again in decode_fields.
    model::DepthGuard depth;
    if (!depth.ok()) return 0;
    // The frame is the element kind, the record kind, a number and an element for each field, then
    // the end marker. A record with two fields reads: context, kind, number, element, number,
    // element, end. The constants are copied into variables since route takes a reference that it
    // could also write to.
    int kind = WQ_TYPE_CONTEXT, sub = sub_type(), end = WQ_SPEC_END;
    if (!s.route(kind) || !s.route(sub)) return 0;
    if (!encode(s)) return 0;
    return s.route(end);
}

// Decodes into this record when its element kind has already been read from the stream. A record
// of another kind is refused before any field is touched.
int Context::decode_body(WqStream& s) {
    int sub = 0;
    if (!s.route(sub)) return 0;
    if (sub != sub_type()) {
        dprintfx(D_ALWAYS, "%s: A record of kind %d (%s) arrived where a %s (%d) was expected\n", program(), sub,
                 type_to_string(sub), type_name(), sub_type());
        return 0;
    }
    return decode_fields(s);
}

// Reads pairs of field number and element until the end marker, then lets verify_content judge the
// whole. Fields are stored as they arrive, so after a 0 the record may be partly filled.
int Context::decode_fields(WqStream& s) {
    model::DepthGuard depth;
    if (!depth.ok()) return 0;
    for (;;) {
        int spec = 0;
        if (!s.route(spec)) {
            dprintfx(D_STREAM, "%s: A %s ended before its end marker\n", program(), type_name());
            return 0;
        }
        if (spec == WQ_SPEC_END) break;
        if (!decode(static_cast<WQ_Specification>(spec), s)) {
            model::log_route_failure(spec, "virtual int Context::decode(WQ_Specification, WqStream&)");
            return 0;
        }
    }
    if (!verify_content()) {
        dprintfx(D_ALWAYS, "%s: A received %s failed its content check\n", program(), type_name());
        return 0;
    }
    return 1;
}

// Decodes into `existing` if the kind on the wire is the same, otherwise into a new record. On
// success the caller compares out with existing to learn whether it was given a new object; on
// failure out is null and a new record has been deleted, while an existing one may already be
// changed.
int Context::decode_record(WqStream& s, Context* existing, Context*& out) {
    out = nullptr;
    int sub = 0;
    if (!s.route(sub)) return 0;
    if (existing && existing->sub_type() == sub) {
        if (!existing->decode_fields(s)) return 0;
        out = existing;
        return 1;
    }
    Context* made = allocate_context(sub);
    if (!made) {
        dprintfx(D_ALWAYS, "%s: No factory for records of kind %d (%s)\n", program(), sub, type_to_string(sub));
        return 0;
    }
    if (!made->decode_fields(s)) {
        delete made;
        return 0;
    }
    out = made;
    return 1;
}

// Returns null for a kind without a factory, unless it is the plain record. No reference is taken
// here.
Context* Context::allocate_context(int sub_type) {
    if (const ElementFactory* f = ElementFactory::find(sub_type)) return f->make();
    // A plain record keeps no fields but can carry any (they are skipped).
    if (sub_type == WQ_TYPE_CONTEXT) return new Context;
    return nullptr;
}

// ---- fields ---------------------------------------------------------------

int Context::encode(WqStream& s) {
    // A class without a field table writes no fields, and its frame is then just the header and
    // the end marker.
    const FieldTable* table = fields();
    if (!table) return 1;
    // Selects the fields that belong to the kind of exchange this stream carries; those whose
    // routed() refuses the flag are left out.
    unsigned flag = StreamRoute::flag(s);
    const FieldFilter* only = s.field_filter();
    int ok = 1;
    table->for_each([&](const FieldTable::Field& f) {
        // for_each cannot be left early, so after a failure the remaining fields are passed over
        // here.
        if (!ok || !f.routed(flag)) return;
        // Key fields are written even when the filter does not ask for them.
        if (only && !f.key && !only->wants(f.spec)) return;
        if (!f.offered(*this, s)) return;
        int spec = f.spec;
        // The number goes ahead of the element, in the order in which decode_fields and decode
        // read them.
        if (!s.route(spec) || !f.encode(*this, s)) {
            model::log_route_failure(f.spec, "virtual int Context::encode(WqStream&)");
            ok = 0;
        }
    });
    return ok;
}

// Reads the element kind before looking for the field, since the field's decoder needs it to
// accept or convert the value. A number that is not in the table still has its element read, which
// leaves the stream at the next field.
int Context::decode(WQ_Specification spec, WqStream& s) {
    int kind = 0;
    if (!s.route(kind)) return 0;
    const FieldTable* table = fields();
    if (const FieldTable::Field* f = table ? table->find(spec) : nullptr) return f->decode(*this, s, kind);
    // Not a field of the table: the element goes to insert, which a class
    // may override; records of kinds this process does not make, and
    // numbers nobody takes, are skipped.
    Element* e = nullptr;
    if (!model::decode_new(s, kind, e, true)) return 0;
    // Nothing was made of the element, but it has been read, so the record goes on.
    if (!e) return 1;
    // A record survives only if insert kept a reference of its own.
    auto* c = dynamic_cast<Context*>(e);
    // Holds the record through insert, which may let go of it. The matching rel_ref then deletes
    // it if no other reference was taken.
    if (c) c->get_ref("Context::decode");
    if (!insert(spec, e))
        dprintfx(D_STREAM, "%s: %s (%d) of a %s skipped\n", program(), specification_name(spec).c_str(),
                 static_cast<int>(spec), type_name());
    if (c) c->rel_ref("Context::decode");
    // An element that insert refuses does not fail the record.
    return 1;
}

// Returns null for a number that neither the table nor its parents know. A caller lets go of the
// element with deallocate, as route_variable does.
Element* Context::fetch(WQ_Specification spec) {
    const FieldTable* table = fields();
    const FieldTable::Field* f = table ? table->find(spec) : nullptr;
    return f ? f->fetch(*this) : nullptr;
}

Element* Context::fetch(const char* name) {
    const FieldTable* table = fields();
    const FieldTable::Field* f = (table && name) ? table->find(name) : nullptr;
    // Goes through the look-up by number, so both forms give the same answer for a field.
    return f ? fetch(static_cast<WQ_Specification>(f->spec)) : nullptr;
}

// Stores without disposing of the element; the insert functions below do that.
int Context::do_insert(WQ_Specification spec, Element* e) {
    const FieldTable* table = fields();
    const FieldTable::Field* f = table ? table->find(spec) : nullptr;
    return f ? f->store(*this, e) : 0;
}

// Takes over the element whether or not a field accepted it, so the caller must not use it
// afterwards. Null is passed on to do_insert.
int Context::insert(WQ_Specification spec, Element* e) {
    int r = do_insert(spec, e);
    if (e) e->deallocate();
    return r;
}

// Writes one field as number and element, without a record frame around it. It works in the
// encoding direction alone, and a field that fetch cannot supply is a failure here, where encode
// would leave it out.
int Context::route_variable(WqStream& s, WQ_Specification spec) {
    static const char* const where = "int Context::route_variable(WqStream&, WQ_Specification)";
    if (!s.encoding()) return 0;
    Element* e = fetch(spec);
    if (!e) {
        model::log_route_failure(spec, where);
        return 0;
    }
    int number = spec;
    int ok = s.route(number) && e->route(s);
    // Released before the result is looked at, so a failed write does not leak the element.
    e->deallocate();
    if (!ok) model::log_route_failure(spec, where);
    return ok;
}

// ---- field filters --------------------------------------------------------

FieldFilter::FieldFilter(const Vector<int>& specs) {
    for (int i = 0; i < specs.size(); ++i) add(specs[i]);
}

FieldFilter::FieldFilter(const std::vector<int>& specs) {
    for (int spec : specs) add(spec);
}

void FieldFilter::add(int spec) {
    // Set ahead of the range check, so a filter given nothing but out-of-range numbers is still
    // active and does not turn into one that lets all fields through.
    active_ = true;
    if (spec < 0 || spec >= kLimit) return;
    const auto at = static_cast<unsigned>(spec);
    // One bit per field number in 64-bit words, grown on demand. Number 130 is bit 2 of word 2, so
    // the vector needs at least 3 words.
    if (bits_.size() <= at / 64) bits_.resize(at / 64 + 1, 0);
    bits_[at / 64] |= uint64_t{1} << (at % 64);
}

// Puts a filter on the stream for the life of this object and remembers the one before, so scopes
// can be nested. The filter is borrowed and must outlive the scope. A null filter, or one that
// wants everything, is set as null.
FieldFilterScope::FieldFilterScope(WqStream& s, const FieldFilter* f) : s_(s), saved_(s.field_filter()) {
    s.set_field_filter(f && !f->all() ? f : nullptr);
}

FieldFilterScope::~FieldFilterScope() {
    s_.set_field_filter(saved_);
}

// ---- field tables ---------------------------------------------------------

FieldTable::Field& FieldTable::push(Field f) {
    specification_register_name(f.spec, f.name);
    const std::pair<int, unsigned> key{f.spec, static_cast<unsigned>(fields_.size())};
    fields_.push_back(f);
    by_spec_.insert(std::upper_bound(by_spec_.begin(), by_spec_.end(), key,
                                     [](const auto& a, const auto& b) { return a.first < b.first; }),
                    key);
    return fields_.back();
}

// Looks in this table before the parent, so a field here hides one of the same number further up.
const FieldTable::Field* FieldTable::find(int spec) const {
    auto at = std::lower_bound(by_spec_.begin(), by_spec_.end(), spec,
                               [](const std::pair<int, unsigned>& e, int v) { return e.first < v; });
    if (at != by_spec_.end() && at->first == spec) return &fields_[at->second];
    return parent_ ? parent_->find(spec) : nullptr;
}

// A linear search that ignores case. Fields without a name are passed over, and this table again
// wins over its parent.
const FieldTable::Field* FieldTable::find(const char* name) const {
    for (const Field& f : fields_)
        if (f.name && stricmp(f.name, name) == 0) return &f;
    return parent_ ? parent_->find(name) : nullptr;
}

namespace {

// Takes the kind by value so that callers can pass constants, which route's reference would not
// accept.
int put_kind(WqStream& s, int kind) {
    return s.route(kind);
}

// Reads `n` bodies of a plain member kind into a vector (grown as they
// arrive), then hands them to `out` with the step from the wire.
template <class T, class Read>
int read_members(WqStream& s, int kind, int member, Vector<T>& out, Read read) {
    if (kind != WQ_TYPE_ARRAY) return FieldIO::wrong_kind(kind, WQ_TYPE_ARRAY);
    model::DepthGuard depth;
    if (!depth.ok()) return 0;
    int got_member = 0, count = 0, step = 0;
    if (!s.route(got_member)) return 0;
    if (got_member != member) return FieldIO::wrong_kind(got_member, member);
    if (!s.route(count) || !s.route(step)) return 0;
    // Checked before any member is read, so a corrupt count cannot start a huge loop or
    // allocation.
    if (count < 0 || count > WqStream::kMaxCount || step > WqStream::kMaxCount) {
        dprintfx(D_ALWAYS, "%s: Array of %d members (growth step %d) refused, at most %d\n", program(), count, step,
                 WqStream::kMaxCount);
        return 0;
    }
    std::vector<T> items;
    for (int i = 0; i < count; ++i) {
        T x{};
        if (!read(s, x)) return 0;
        items.push_back(std::move(x));
    }
    // The target is replaced only now, with all members read, so a stream that breaks off leaves
    // out as it was.
    Vector<T> fresh(count, step);
    for (T& x : items) fresh.insert(std::move(x));
    fresh.assign(&out);
    return 1;
}

template <class T, class Write>
int write_members(WqStream& s, int member, const Vector<T>& v, Write write) {
    // Writes kind, member kind, count, step and then the bare bodies, the order in which
    // read_members takes them.
    int count = v.size(), step = v.step();
    if (!put_kind(s, WQ_TYPE_ARRAY) || !s.route(member) || !s.route(count) || !s.route(step)) return 0;
    for (const T& x : v)
        if (!write(s, x)) return 0;
    return 1;
}

}  // namespace

// Returns 0 so that a decoder can log and fail in one return statement.
int FieldIO::wrong_kind(int kind, int expected) {
    dprintfx(D_ALWAYS, "%s: Element of kind %d (%s) arrived where kind %d (%s) was expected\n", program(), kind,
             type_to_string(kind), expected, type_to_string(expected));
    return 0;
}

int FieldIO::encode_int(WqStream& s, int v) {
    return put_kind(s, WQ_TYPE_INTEGER) && s.route(v);
}

int FieldIO::encode_int64(WqStream& s, long long v) {
    return put_kind(s, WQ_TYPE_INT64) && s.route(v);
}

int FieldIO::encode_float(WqStream& s, double v) {
    return put_kind(s, WQ_TYPE_FLOAT) && xdr_double(s.xdrs(), &v);
}

int FieldIO::encode_string(WqStream& s, const String& v) {
    String copy = v;  // the stream routes in both directions, so it takes a non-const text
    return put_kind(s, WQ_TYPE_STRING) && s.route(copy);
}

int FieldIO::encode_null(WqStream& s) {
    return put_kind(s, WQ_TYPE_NULL);
}

int FieldIO::encode_array(WqStream& s, const Vector<int>& v) {
    return write_members(s, WQ_TYPE_INTEGER, v, [](WqStream& st, int x) { return st.route(x); });
}

int FieldIO::encode_array(WqStream& s, const Vector<long long>& v) {
    return write_members(s, WQ_TYPE_INT64, v, [](WqStream& st, long long x) { return st.route(x); });
}

int FieldIO::encode_array(WqStream& s, const Vector<String>& v) {
    return write_members(s, WQ_TYPE_STRING, v, [](WqStream& st, const String& x) {
        String copy = x;
        return st.route(copy);
    });
}

// Accepts a 64-bit value too, as long as it fits: 2147483647 is stored, 2147483648 is refused and
// v keeps its old value.
int FieldIO::decode_int(WqStream& s, int kind, int& v) {
    if (kind == WQ_TYPE_INTEGER) return s.route(v);
    if (kind == WQ_TYPE_INT64) {
        long long w = 0;
        if (!s.route(w)) return 0;
        if (w < INT_MIN || w > INT_MAX) {
            dprintfx(D_ALWAYS, "%s: 64-bit value %lld does not fit a 32-bit field\n", program(), w);
            return 0;
        }
        v = static_cast<int>(w);
        return 1;
    }
    return wrong_kind(kind, WQ_TYPE_INTEGER);
}

// Widening a 32-bit value loses nothing, so no range check is needed.
int FieldIO::decode_int64(WqStream& s, int kind, long long& v) {
    if (kind == WQ_TYPE_INT64) return s.route(v);
    if (kind == WQ_TYPE_INTEGER) {
        int w = 0;
        if (!s.route(w)) return 0;
        v = w;
        return 1;
    }
    return wrong_kind(kind, WQ_TYPE_INT64);
}

int FieldIO::decode_float(WqStream& s, int kind, double& v) {
    if (kind == WQ_TYPE_FLOAT) {
        double d = 0;
        if (!xdr_double(s.xdrs(), &d)) return 0;
        v = d;
        return 1;
    }
    // Whole numbers are accepted as well. Beyond 2^53 the double can no longer hold each of them
    // exactly.
    if (kind == WQ_TYPE_INTEGER || kind == WQ_TYPE_INT64) {
        long long w = 0;
        if (!decode_int64(s, kind, w)) return 0;
        v = static_cast<double>(w);
        return 1;
    }
    return wrong_kind(kind, WQ_TYPE_FLOAT);
}

int FieldIO::decode_string(WqStream& s, int kind, String& v) {
    if (kind != WQ_TYPE_STRING) return wrong_kind(kind, WQ_TYPE_STRING);
    return s.route(v);
}

int FieldIO::decode_array(WqStream& s, int kind, Vector<int>& v) {
    return read_members(s, kind, WQ_TYPE_INTEGER, v, [](WqStream& st, int& x) { return st.route(x); });
}

int FieldIO::decode_array(WqStream& s, int kind, Vector<long long>& v) {
    return read_members(s, kind, WQ_TYPE_INT64, v, [](WqStream& st, long long& x) { return st.route(x); });
}

int FieldIO::decode_array(WqStream& s, int kind, Vector<String>& v) {
    return read_members(s, kind, WQ_TYPE_STRING, v, [](WqStream& st, String& x) { return st.route(x); });
}

// Writes the same form as encode_array for 64-bit members, but from a plain C array, so either
// decoder can read it.
int FieldIO::encode_int64s(WqStream& s, const long long* v, int n, int step) {
    int member = WQ_TYPE_INT64;
    if (!put_kind(s, WQ_TYPE_ARRAY) || !s.route(member) || !s.route(n) || !s.route(step)) return 0;
    for (int i = 0; i < n; ++i) {
        long long x = v[i];
        if (!s.route(x)) return 0;
    }
    return 1;
}

// Fills at most max places and sets got to the number filled. With max 4 and 6 members on the
// wire, got is 4.
int FieldIO::decode_int64s(WqStream& s, int kind, long long* v, int max, int& got) {
    got = 0;
    if (kind != WQ_TYPE_ARRAY) return wrong_kind(kind, WQ_TYPE_ARRAY);
    int member = 0, count = 0, step = 0;
    if (!s.route(member)) return 0;
    if (member != WQ_TYPE_INT64) return wrong_kind(member, WQ_TYPE_INT64);
    if (!s.route(count) || !s.route(step)) return 0;
    if (count < 0 || count > WqStream::kMaxCount || step > WqStream::kMaxCount) {
        dprintfx(D_ALWAYS, "%s: Array of %d members (growth step %d) refused, at most %d\n", program(), count, step,
                 WqStream::kMaxCount);
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        long long x = 0;
        if (!s.route(x)) return 0;
        // Members beyond max are still read and then dropped, since the stream must end up behind
        // the array for the next field.
        if (i < max) v[got++] = x;
    }
    return 1;
}

// Writes the header alone; the caller must follow it with exactly count records.
int FieldIO::encode_record_array_header(WqStream& s, int count, int step) {
    int member = WQ_TYPE_CONTEXT;
    return put_kind(s, WQ_TYPE_ARRAY) && s.route(member) && s.route(count) && s.route(step);
}

// Reads up to the first record and leaves the records to the caller. count and step may be set
// even when the result is 0, so they count only after a 1.
int FieldIO::decode_record_array_header(WqStream& s, int kind, int& count, int& step) {
    if (kind != WQ_TYPE_ARRAY) return wrong_kind(kind, WQ_TYPE_ARRAY);
    int member = 0;
    if (!s.route(member)) return 0;
    if (member != WQ_TYPE_CONTEXT) return wrong_kind(member, WQ_TYPE_CONTEXT);
    if (!s.route(count) || !s.route(step)) return 0;
    if (count < 0 || count > WqStream::kMaxCount || step > WqStream::kMaxCount) {
        dprintfx(D_ALWAYS, "%s: Array of %d records (growth step %d) refused, at most %d\n", program(), count, step,
                 WqStream::kMaxCount);
        return 0;
    }
    return 1;
}

// ---- configuration records ------------------------------------------------

std::atomic<int> WqConfig::global_config_count{0};

// Takes no element, but still lets go of it, because callers of insert give theirs up whatever the
// result.
int ConfigContext::insert(WQ_Specification, Element* e) {
    if (e) e->deallocate();
    return 0;
}

int ConfigContext::append(WQ_Specification, Element* e) {
    if (e) e->deallocate();
    return 0;
}

// Ends the process: a configuration record that gets here has no defaults of its own.
void ConfigContext::init_default() {
    WQEXCEPT("init_default is not provided by configuration record %s (%s)", name_.c_str(), type_name());
}

// Stores through the field table, where ConfigContext::insert refuses everything, and lets go of
// the value in either case.
int WqConfig::insert(WQ_Specification spec, Element* value) {
    int r = do_insert(spec, value);
    if (value) value->deallocate();
    return r;
}

// Takes over the generation number and no other field. Null or a record of another kind is refused
// with 0 and changes nothing.
int WqConfig::refresh(WqConfig* newer) {
    if (!newer || newer->sub_type() != sub_type()) return 0;
    generation_ = newer->generation_;
    return 1;
}
