// Records: Context (a reference-counted element whose fields are addressed
// by WQ_Specification number or by keyword), ConfigContext (a named
// configuration record) and WqConfig (a configuration record of one
// generation of the configuration).
//
// A record class declares its fields once, in a FieldTable (number,
// keyword, member), and gets fetch, insert, encode and decode from Context;
// it may still override any of them. On the wire a record is its element
// form: the kind WQ_TYPE_CONTEXT, its sub_type, then each field as its
// field number (WQ_Specification) followed by the value in element form, then
// WQ_SPEC_END. A decoder skips a field it does not know by the value's own
// kind, so a newer peer's extra fields are ignored.
//
// Ownership: whoever keeps a record takes a reference (get_ref) and gives
// it back with rel_ref; the last rel_ref deletes the record. deallocate()
// on a record does nothing, so generic code may call it on any element.
// insert(spec, e) always consumes e: it stores the value (a record field
// takes its own reference) and deallocates the element.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "log/RefCount.h"
#include "model/Element.h"
#include "thread/Semaphore.h"

class NameRef;
class WqCluster;
class WqMachine;

// A counted pointer to a record held by another record's field.
template <class T>
class ContextRef {
public:
    ContextRef() = default;
    explicit ContextRef(T* p) { reset(p); }
    ~ContextRef() { reset(); }
    ContextRef(const ContextRef&) = delete;
    ContextRef& operator=(const ContextRef&) = delete;

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Takes a reference on p (when not null) and gives back the old one.
    void reset(T* p = nullptr);

private:
    T* p_ = nullptr;
};

// A vector of records, one reference held on each. Its own slots and
// counts, no vector object inside: a daemon holds several per job, most
// with one record or none, so an empty one allocates nothing, one that
// has room for a single record keeps it in place of the pointer to its
// slots, and a reserved one has exactly the slots asked for.
template <class T>
class ContextVector {
public:
    // A step of 0 or less (as a peer may send) grows by one.
    explicit ContextVector(int step = 5) : step_(step > 0 ? step : 1) {}
    ~ContextVector() { clear(); }
    ContextVector(const ContextVector&) = delete;
    ContextVector& operator=(const ContextVector&) = delete;

    int size() const { return count_; }
    int step() const { return step_; }
    T* operator[](int i) const { return (i >= 0 && i < count_) ? at(i) : nullptr; }
    void insert(T* p);
    void clear();
    // Makes room for n records without growing step by step.
    void reserve(int n) {
        if (n > capacity()) grow(n);
    }
    // Exchanges contents with another vector.
    void swap(ContextVector& o) {
        std::swap(word_, o.word_);
        std::swap(count_, o.count_);
        std::swap(step_, o.step_);
    }

private:
    // word_ is 0 without slots; with its low bit set, the one slot itself
    // (the record's address in the other bits: records are aligned);
    // else the block of slots, which starts with their number, so that a
    // vector is a word and two counts (a queued job's records hold several).
    bool one_slot() const { return (word_ & 1u) != 0; }
    T** block() const { return one_slot() ? nullptr : reinterpret_cast<T**>(word_); }
    int capacity() const {
        if (one_slot()) return 1;
        return word_ ? static_cast<int>(reinterpret_cast<const size_t*>(word_)[-1]) : 0;
    }
    T* at(int i) const { return one_slot() ? reinterpret_cast<T*>(word_ & ~std::uintptr_t{1}) : block()[i]; }
    void put(int i, T* p) {
        if (one_slot())
            word_ = reinterpret_cast<std::uintptr_t>(p) | 1u;
        else
            block()[i] = p;
    }
    static void release(T** d) {
        if (d) ::operator delete(reinterpret_cast<size_t*>(d) - 1);
    }
    void grow(int n) {
        if (n == 1 && !word_) {
            word_ = 1u;  // one empty slot, no block
            return;
        }
        auto* block_of = static_cast<size_t*>(::operator new(sizeof(size_t) + sizeof(T*) * static_cast<size_t>(n)));
        block_of[0] = static_cast<size_t>(n);
        T** fresh = reinterpret_cast<T**>(block_of + 1);
        for (int i = 0; i < n; ++i) fresh[i] = i < count_ ? at(i) : nullptr;
        release(block());
        word_ = reinterpret_cast<std::uintptr_t>(fresh);
    }

    std::uintptr_t word_ = 0;
    int count_ = 0;
    int step_;
};

// A text field that is usually empty: one pointer while empty, the text
// on the heap once set. It reads as a const String& wherever a String is
// read, so a record can hold its rarely set texts this way without its
// users noticing.
class LazyString {
public:
    LazyString() = default;
    LazyString(const String& s) { assign(s); }  // NOLINT: reads and writes as a String
    LazyString(const char* s) { assign(s); }    // NOLINT
    LazyString(const LazyString& o) { assign(o.str()); }
    LazyString& operator=(const LazyString& o) {
        if (this != &o) assign(o.str());
        return *this;
    }
    LazyString& operator=(const String& s) {
        assign(s);
        return *this;
    }
    LazyString& operator=(const char* s) {
        assign(s);
        return *this;
    }
    ~LazyString() { delete p_; }

    // Appends in place: a text built from many reasons grows as a String.
    LazyString& operator+=(const String& s) {
        if (s.length() == 0) return *this;
        if (!p_)
            assign(s);
        else if (&s == p_)
            assign(str() + s);
        else
            *p_ += s;
        return *this;
    }
    LazyString& operator+=(const char* s) { return *this += String(s ? s : ""); }

    operator const String&() const { return str(); }  // NOLINT
    const String& str() const { return p_ ? *p_ : none(); }
    const char* c_str() const { return str().c_str(); }
    int length() const { return p_ ? p_->length() : 0; }
    bool empty() const { return !p_; }
    void clear() { assign(nullptr); }

    friend bool operator==(const LazyString& a, const LazyString& b) { return a.str() == b.str(); }
    friend bool operator==(const LazyString& a, const String& b) { return a.str() == b; }
    friend bool operator==(const String& a, const LazyString& b) { return a == b.str(); }
    friend bool operator==(const LazyString& a, const char* b) { return a.str() == b; }
    friend bool operator!=(const LazyString& a, const String& b) { return !(a == b); }
    friend bool operator!=(const LazyString& a, const char* b) { return !(a == b); }

private:
    static const String& none();
    void assign(const String& s);
    void assign(const char* s);

    String* p_ = nullptr;
};

// A text that many records hold alike (a host, a class, a group, a
// directory, a program): one pointer to a text the whole process shares,
// counted, found again by its characters whenever one is set, so ten
// thousand jobs of one class hold that class's name once. It reads as a
// const String& wherever a String is read; setting it never changes what
// another holder reads.
class SharedString {
public:
    SharedString() = default;
    SharedString(const String& s) { assign(s); }                 // NOLINT: reads and writes as a String
    SharedString(const char* s) { assign(String(s ? s : "")); }  // NOLINT
    SharedString(const SharedString& o);
    SharedString& operator=(const SharedString& o);
    SharedString& operator=(const String& s) {
        assign(s);
        return *this;
    }
    SharedString& operator=(const char* s) {
        assign(String(s ? s : ""));
        return *this;
    }
    ~SharedString() { release(); }

    SharedString& operator+=(const String& s) {
        if (s.length() > 0) assign(str() + s);
        return *this;
    }
    SharedString& operator+=(const char* s) { return *this += String(s ? s : ""); }

    operator const String&() const { return str(); }  // NOLINT
    const String& str() const;
    const char* c_str() const { return str().c_str(); }
    int length() const { return str().length(); }
    bool empty() const { return !p_; }
    void clear() { release(); }
    char operator[](int i) const { return str()[i]; }

    friend bool operator==(const SharedString& a, const SharedString& b) {
        return a.p_ == b.p_;  // one text of each content
    }
    friend bool operator==(const SharedString& a, const String& b) { return a.str() == b; }
    friend bool operator==(const String& a, const SharedString& b) { return a == b.str(); }
    friend bool operator==(const SharedString& a, const char* b) { return a.str() == b; }
    friend bool operator!=(const SharedString& a, const SharedString& b) { return !(a == b); }
    friend bool operator!=(const SharedString& a, const String& b) { return !(a == b); }
    friend bool operator!=(const String& a, const SharedString& b) { return !(a == b); }
    friend bool operator!=(const SharedString& a, const char* b) { return !(a == b); }

    // Texts held now, for tests.
    static int sharedCount();

    struct Entry;

private:
    void assign(const String& s);
    void release();

    Entry* p_ = nullptr;
};

// A list that is usually empty: one pointer while empty, the Vector once
// something is put in. Reads as a const Vector; what changes it goes
// through edit() or the few members below. Its wire form is the Vector's:
// an empty one travels with its default growth step, and one decoded with
// any other step is kept as decoded.
template <class T, int Step = 5>
class LazyVector {
public:
    LazyVector() = default;
    LazyVector(const LazyVector& o) { assign(o.get()); }
    LazyVector& operator=(const LazyVector& o) {
        if (this != &o) assign(o.get());
        return *this;
    }
    LazyVector& operator=(const Vector<T>& v) {
        assign(v);
        return *this;
    }
    ~LazyVector() { delete p_; }

    operator const Vector<T>&() const { return get(); }  // NOLINT: reads as a Vector
    const Vector<T>& get() const { return p_ ? *p_ : none(); }
    Vector<T>& edit() {
        if (!p_) p_ = new Vector<T>(0, Step);
        return *p_;
    }
    int size() const { return p_ ? p_->size() : 0; }
    bool empty() const { return size() == 0; }
    const T& operator[](int i) const { return get()[i]; }
    T& operator[](int i) { return edit()[i]; }
    int insert(T value) { return edit().insert(std::move(value)); }
    void clear() { assign(none()); }
    auto begin() const { return get().begin(); }
    auto end() const { return get().end(); }
    // Frees the Vector when it holds nothing a reader could tell from none.
    void compact() {
        if (p_ && p_->size() == 0 && p_->step() == Step) {
            delete p_;
            p_ = nullptr;
        }
    }

private:
    static const Vector<T>& none() {
        static const Vector<T>* const empty = new Vector<T>(0, Step);
        return *empty;
    }
    void assign(const Vector<T>& v) {
        if (v.size() == 0 && v.step() == Step) {
            delete p_;
            p_ = nullptr;
        } else if (p_) {
            *p_ = v;
        } else {
            p_ = new Vector<T>(v);
        }
    }

    Vector<T>* p_ = nullptr;
};

// A part of a record that most records never make (a few fields that are
// set together, or not at all): one word until made. get() answers the
// part, or one of defaults while there is none; edit() makes it (once,
// safely from any thread; the record's lock guards the fields as any
// other).
template <class T>
class LazyPart {
public:
    LazyPart() = default;
    ~LazyPart() { delete p_.load(std::memory_order_relaxed); }
    LazyPart(const LazyPart&) = delete;
    LazyPart& operator=(const LazyPart&) = delete;

    const T& get() const {
        const T* p = p_.load(std::memory_order_acquire);
        return p ? *p : none();
    }
    T& edit() {
        T* p = p_.load(std::memory_order_acquire);
        if (p) return *p;
        auto* fresh = new T;
        if (p_.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return *fresh;
        delete fresh;  // another thread made it first
        return *p;
    }

private:
    static const T& none() {
        static const T* const defaults = new T;
        return *defaults;
    }
    std::atomic<T*> p_{nullptr};
};

class FieldTable;

// The fields a reader asked for, as a query's data filter names them: an
// encoder that has one on its stream (WqStream::set_field_filter) writes
// of every record only the fields whose numbers it names, and the key
// fields (FieldTable::Field::key) that tell the records apart and hold
// them together. A record field (a step's variables, a job's steps) goes
// only when named, and then with the named fields of its own. An empty
// list names every field; numbers that no field can have are ignored.
class FieldFilter {
public:
    // Numbers at or above this are no field's.
    static constexpr int kLimit = 1 << 16;

    FieldFilter() = default;
    explicit FieldFilter(const Vector<int>& specs);
    explicit FieldFilter(const std::vector<int>& specs);

    // True when the list named no field at all (every field is written).
    bool all() const { return !active_; }
    bool wants(int spec) const {
        if (!active_) return true;
        if (spec < 0 || spec >= kLimit) return false;
        const auto at = static_cast<unsigned>(spec);
        return at / 64 < bits_.size() && ((bits_[at / 64] >> (at % 64)) & 1u) != 0;
    }

private:
    void add(int spec);

    bool active_ = false;
    std::vector<uint64_t> bits_;
};

// Stamps a filter on a stream for a scope (none, or one that names every
// field, writes everything); the stream's earlier filter comes back after.
class FieldFilterScope {
public:
    FieldFilterScope(WqStream& s, const FieldFilter* f);
    ~FieldFilterScope();
    FieldFilterScope(const FieldFilterScope&) = delete;
    FieldFilterScope& operator=(const FieldFilterScope&) = delete;

private:
    WqStream& s_;
    const FieldFilter* saved_;
};

class Context : public Element {
public:
    Context();
    ~Context() override;

    // The Element table.
    int type() const override { return WQ_TYPE_CONTEXT; }
    int sub_type() const override { return WQ_TYPE_CONTEXT; }
    void deallocate() override {}
    int route(WqStream& s) override;
    void clear() override {}
    const char* type_name() const override { return type_to_string(sub_type()); }

    // The record table.
    // Writes the fields (not the frame: route frames them).
    virtual int encode(WqStream& s);
    // Reads the value of one field whose number was read.
    virtual int decode(WQ_Specification spec, WqStream& s);
    // A new element with the field's value (a record field: the record
    // itself); null when the record has no such field.
    virtual Element* fetch(WQ_Specification spec);
    // The field of that keyword (matched without case).
    virtual Element* fetch(const char* name);
    // Stores the value of e (see do_insert) and deallocates e; 1 when
    // stored.
    virtual int insert(WQ_Specification spec, Element* e);
    // Stores the value of e without consuming it; 1 when stored.
    virtual int do_insert(WQ_Specification spec, Element* e);
    virtual int verify_content() { return 1; }
    // False for a record that others share and nobody may change: a record
    // decoded where it stands is decoded into a new one instead.
    virtual bool decodableInPlace() const { return true; }
    virtual void do_init() {}
    virtual int routeFastPath(WqStream&) { return 1; }
    virtual int fetch_reference(NameRef*) { return 0; }
    virtual int get_ref(const char* label = nullptr);
    virtual int rel_ref(const char* label = nullptr);
    virtual int display_ref() const { return refs_.value(); }
    virtual void incr_ref() {}
    virtual void decr_ref() {}
    virtual void contextLock() {}
    virtual void contextReadLock() {}
    virtual void contextUnLock() {}

    // The class's field table (its parent's fields included); null for a
    // record without table fields.
    virtual const FieldTable* fields() const { return nullptr; }

    // Writes one field: its number, then the element that fetch gives
    // (deallocated after). 0, with a log line, when there is no element or
    // the write fails.
    int route_variable(WqStream& s, WQ_Specification spec);
    // An empty record of a kind, made by the kind's factory; null when the
    // process has none.
    static Context* allocate_context(int sub_type);
    // After the kind word WQ_TYPE_CONTEXT was read: reads the sub_type and
    // the fields into `existing` when it is of that sub_type, else into a
    // new record; `out` is the record read. 0 on failure (a new record is
    // deleted, `out` is null).
    static int decode_record(WqStream& s, Context* existing, Context*& out);

    // The sub_type (which must be this record's) and the fields.
    int decode_body(WqStream& s) override;
    // The fields up to and including the end marker, then verify_content.
    int decode_fields(WqStream& s);

private:
    RefCount refs_;
};

// ---- field tables ---------------------------------------------------------

// How one member type travels: its kind, and the element and wire forms.
// Specialised for int, long long, double, String, Vector<int>,
// Vector<long long>, Vector<String>, ContextRef<T> and ContextVector<T>.
template <class V>
struct FieldCodec;

class FieldTable {
public:
    // Receiver kinds (bits 24-27 of the route flag) a field goes to: bit k
    // for kind k. A stream without a stamped word has receiver kind 0.
    static constexpr unsigned kAllReceivers = 0xFFFF;

    struct Field {
        int spec = 0;
        const char* name = nullptr;
        int kind = 0;         // element kind of the value
        int member_kind = 0;  // of an array's members; 0 otherwise
        unsigned receivers = kAllReceivers;
        bool (*when)(unsigned flag) = nullptr;  // a further choice by the whole word
        // Written whatever the stream's field filter names: what identifies
        // the record or holds its parts together.
        bool key = false;
        Element* (*fetch)(Context&) = nullptr;
        int (*store)(Context&, Element*) = nullptr;
        // Asked before the field is written: 0 leaves it out (a record
        // value that the stream's route filter refuses).
        int (*offered)(Context&, WqStream&) = nullptr;
        int (*encode)(Context&, WqStream&) = nullptr;            // element form
        int (*decode)(Context&, WqStream&, int kind) = nullptr;  // body; kind word read

        Field& to_receivers(unsigned mask) {
            receivers = mask;
            return *this;
        }
        Field& only_when(bool (*f)(unsigned)) {
            when = f;
            return *this;
        }
        Field& as_key() {
            key = true;
            return *this;
        }
        bool routed(unsigned flag) const {
            return (receivers & (1u << ((flag >> 24) & 0xF))) != 0 && (!when || when(flag));
        }
    };

    explicit FieldTable(const FieldTable* parent = nullptr) : parent_(parent) {}

    // Declares the field `spec` ("name") held in member M, e.g.
    //     t.add<&Job::name_>(WQ_JOB_NAME, "name");
    template <auto M>
    Field& add(int spec, const char* name);
    // Declares a field held in member M of a part of the record that most
    // records never make: Read answers the part (its defaults while there
    // is none) for what only reads the value (fetch, offered, encode),
    // Edit makes it for what sets the value (store, and a decoded value
    // other than the one read), e.g.
    //     t.add_part<&Step::ckpt, &Step::editCkpt, &StepCkpt::ckptStartTime>(...);
    template <auto Read, auto Edit, auto M>
    Field& add_part(int spec, const char* name);

    const Field* find(int spec) const;
    const Field* find(const char* name) const;
    // Every field, the parent's first.
    template <class F>
    void for_each(F&& f) const {
        if (parent_) parent_->for_each(f);
        for (const Field& x : fields_) f(x);
    }

private:
    template <class P>
    struct MemberOf;
    template <class C, class V>
    struct MemberOf<V C::*> {
        using Class = C;
        using Value = V;
    };

    Field& push(Field f);

    const FieldTable* parent_;
    std::vector<Field> fields_;
    // (number, place in fields_) in number order, the first declared of a
    // number first: a decoder looks up every field it reads.
    std::vector<std::pair<int, unsigned>> by_spec_;
};

template <auto M>
FieldTable::Field& FieldTable::add(int spec, const char* name) {
    using C = typename MemberOf<decltype(M)>::Class;
    using V = typename MemberOf<decltype(M)>::Value;
    using Codec = FieldCodec<V>;
    static_assert(std::is_base_of_v<Context, C>, "fields belong to records");
    Field f;
    f.spec = spec;
    f.name = name;
    f.kind = Codec::kKind;
    f.member_kind = Codec::kMember;
    f.fetch = [](Context& c) -> Element* { return Codec::fetch(static_cast<C&>(c).*M); };
    f.store = [](Context& c, Element* e) -> int { return Codec::store(static_cast<C&>(c).*M, e); };
    f.offered = [](Context& c, WqStream& s) -> int { return Codec::offered(static_cast<C&>(c).*M, s); };
    f.encode = [](Context& c, WqStream& s) -> int { return Codec::encode(static_cast<C&>(c).*M, s); };
    f.decode = [](Context& c, WqStream& s, int kind) -> int { return Codec::decode(static_cast<C&>(c).*M, s, kind); };
    return push(f);
}

template <auto Read, auto Edit, auto M>
FieldTable::Field& FieldTable::add_part(int spec, const char* name) {
    using C = typename MemberOf<decltype(Edit)>::Class;
    using P = typename MemberOf<decltype(M)>::Class;
    using V = typename MemberOf<decltype(M)>::Value;
    using Codec = FieldCodec<V>;
    static_assert(std::is_base_of_v<Context, C>, "fields belong to records");
    static_assert(std::is_same_v<decltype((std::declval<const C&>().*Read)()), const P&>, "Read answers the part");
    static_assert(std::is_same_v<decltype((std::declval<C&>().*Edit)()), P&>, "Edit makes the part");
    struct Part {
        // The codecs take their value by reference; fetch, offered and
        // encode only read it, so the defaults are never written.
        static V& read(Context& c) { return const_cast<V&>((static_cast<const C&>(c).*Read)().*M); }
        static V& edit(Context& c) { return (static_cast<C&>(c).*Edit)().*M; }
    };
    Field f;
    f.spec = spec;
    f.name = name;
    f.kind = Codec::kKind;
    f.member_kind = Codec::kMember;
    f.fetch = [](Context& c) -> Element* { return Codec::fetch(Part::read(c)); };
    f.store = [](Context& c, Element* e) -> int { return Codec::store(Part::edit(c), e); };
    f.offered = [](Context& c, WqStream& s) -> int { return Codec::offered(Part::read(c), s); };
    f.encode = [](Context& c, WqStream& s) -> int { return Codec::encode(Part::read(c), s); };
    f.decode = [](Context& c, WqStream& s, int kind) -> int {
        if constexpr (std::is_copy_assignable_v<V> && std::equality_comparable<V>) {
            // A record that always carries the field makes the part only
            // for a value other than the default.
            V v = Part::read(c);
            if (!Codec::decode(v, s, kind)) return 0;
            if (!(v == Part::read(c))) Part::edit(c) = v;
            return 1;
        } else {
            return Codec::decode(Part::edit(c), s, kind);
        }
    };
    return push(f);
}

// Wire helpers the codecs share (bodies in the library).
struct FieldIO {
    static int encode_int(WqStream& s, int v);
    static int encode_int64(WqStream& s, long long v);
    static int encode_float(WqStream& s, double v);
    static int encode_string(WqStream& s, const String& v);
    static int encode_array(WqStream& s, const Vector<int>& v);
    static int encode_array(WqStream& s, const Vector<long long>& v);
    static int encode_array(WqStream& s, const Vector<String>& v);
    static int encode_null(WqStream& s);
    // A short 64-bit array held in place (no vector): n values, with the
    // growth step that goes on the wire.
    static int encode_int64s(WqStream& s, const long long* v, int n, int step);
    static int decode_int(WqStream& s, int kind, int& v);
    static int decode_int64(WqStream& s, int kind, long long& v);
    static int decode_float(WqStream& s, int kind, double& v);
    static int decode_string(WqStream& s, int kind, String& v);
    static int decode_array(WqStream& s, int kind, Vector<int>& v);
    static int decode_array(WqStream& s, int kind, Vector<long long>& v);
    static int decode_array(WqStream& s, int kind, Vector<String>& v);
    // After the array kind word: reads a 64-bit array into v[0..max), the
    // members past max read and dropped; `got` is the count kept.
    static int decode_int64s(WqStream& s, int kind, long long* v, int max, int& got);
    // The header of an array of records: kind and member kind written, the
    // count and step follow.
    static int encode_record_array_header(WqStream& s, int count, int step);
    // After the array kind word: the member kind (must be records), the
    // count (bounded) and the step.
    static int decode_record_array_header(WqStream& s, int kind, int& count, int& step);
    // The kind word was read and is not WQ_TYPE_CONTEXT/WQ_TYPE_NULL.
    static int wrong_kind(int kind, int expected);
};

template <>
struct FieldCodec<int> {
    static constexpr int kKind = WQ_TYPE_INTEGER;
    static constexpr int kMember = 0;
    static Element* fetch(int& v) { return Element::allocate_int(v); }
    static int store(int& v, Element* e) { return e && e->to_int(v); }
    static int offered(int&, WqStream&) { return 1; }
    static int encode(int& v, WqStream& s) { return FieldIO::encode_int(s, v); }
    static int decode(int& v, WqStream& s, int kind) { return FieldIO::decode_int(s, kind, v); }
};

template <>
struct FieldCodec<long long> {
    static constexpr int kKind = WQ_TYPE_INT64;
    static constexpr int kMember = 0;
    static Element* fetch(long long& v) { return Element::allocate_int64(v); }
    static int store(long long& v, Element* e) { return e && e->to_int64(v); }
    static int offered(long long&, WqStream&) { return 1; }
    static int encode(long long& v, WqStream& s) { return FieldIO::encode_int64(s, v); }
    static int decode(long long& v, WqStream& s, int kind) { return FieldIO::decode_int64(s, kind, v); }
};

template <>
struct FieldCodec<double> {
    static constexpr int kKind = WQ_TYPE_FLOAT;
    static constexpr int kMember = 0;
    static Element* fetch(double& v) { return Element::allocate_float(v); }
    static int store(double& v, Element* e) { return e && e->to_float(v); }
    static int offered(double&, WqStream&) { return 1; }
    static int encode(double& v, WqStream& s) { return FieldIO::encode_float(s, v); }
    static int decode(double& v, WqStream& s, int kind) { return FieldIO::decode_float(s, kind, v); }
};

template <>
struct FieldCodec<String> {
    static constexpr int kKind = WQ_TYPE_STRING;
    static constexpr int kMember = 0;
    static Element* fetch(String& v) { return Element::allocate_string(v); }
    static int store(String& v, Element* e) {
        if (!e || e->type() != WQ_TYPE_STRING) return 0;
        e->to_string(v);
        return 1;
    }
    static int offered(String&, WqStream&) { return 1; }
    static int encode(String& v, WqStream& s) { return FieldIO::encode_string(s, v); }
    static int decode(String& v, WqStream& s, int kind) { return FieldIO::decode_string(s, kind, v); }
};

// The texts held other than as a String travel as the String they read as.
template <class T>
struct TextFieldCodec {
    static constexpr int kKind = WQ_TYPE_STRING;
    static constexpr int kMember = 0;
    static Element* fetch(T& v) { return Element::allocate_string(v.str()); }
    static int store(T& v, Element* e) {
        String t;
        if (!FieldCodec<String>::store(t, e)) return 0;
        v = t;
        return 1;
    }
    static int offered(T&, WqStream&) { return 1; }
    static int encode(T& v, WqStream& s) { return FieldIO::encode_string(s, v.str()); }
    static int decode(T& v, WqStream& s, int kind) {
        String t;
        if (!FieldIO::decode_string(s, kind, t)) return 0;
        v = t;
        return 1;
    }
};
template <>
struct FieldCodec<LazyString> : TextFieldCodec<LazyString> {};
template <>
struct FieldCodec<SharedString> : TextFieldCodec<SharedString> {};

template <class T, int Member>
struct VectorFieldCodec {
    static constexpr int kKind = WQ_TYPE_ARRAY;
    static constexpr int kMember = Member;
    static Element* fetch(Vector<T>& v) { return Element::allocate_array(v); }
    static int store(Vector<T>& v, Element* e) { return e && e->to_vector(v); }
    static int offered(Vector<T>&, WqStream&) { return 1; }
    static int encode(Vector<T>& v, WqStream& s) { return FieldIO::encode_array(s, v); }
    static int decode(Vector<T>& v, WqStream& s, int kind) { return FieldIO::decode_array(s, kind, v); }
};
template <>
struct FieldCodec<Vector<int>> : VectorFieldCodec<int, WQ_TYPE_INTEGER> {};
template <>
struct FieldCodec<Vector<long long>> : VectorFieldCodec<long long, WQ_TYPE_INT64> {};
template <>
struct FieldCodec<Vector<String>> : VectorFieldCodec<String, WQ_TYPE_STRING> {};

template <class T, int Step>
struct FieldCodec<LazyVector<T, Step>> {
    using Plain = FieldCodec<Vector<T>>;
    static constexpr int kKind = Plain::kKind;
    static constexpr int kMember = Plain::kMember;
    static Element* fetch(LazyVector<T, Step>& v) { return Plain::fetch(const_cast<Vector<T>&>(v.get())); }
    static int store(LazyVector<T, Step>& v, Element* e) {
        int ok = Plain::store(v.edit(), e);
        v.compact();
        return ok;
    }
    static int offered(LazyVector<T, Step>&, WqStream&) { return 1; }
    static int encode(LazyVector<T, Step>& v, WqStream& s) { return Plain::encode(const_cast<Vector<T>&>(v.get()), s); }
    static int decode(LazyVector<T, Step>& v, WqStream& s, int kind) {
        int ok = Plain::decode(v.edit(), s, kind);
        v.compact();
        return ok;
    }
};

template <class T>
struct FieldCodec<ContextRef<T>> {
    static constexpr int kKind = WQ_TYPE_CONTEXT;
    static constexpr int kMember = 0;
    static Element* fetch(ContextRef<T>& r) { return r ? static_cast<Element*>(r.get()) : Element::allocate_null(); }
    static int store(ContextRef<T>& r, Element* e) {
        if (!e || e->type() == WQ_TYPE_NULL) {
            r.reset();
            return 1;
        }
        T* t = dynamic_cast<T*>(e);
        if (!t) return 0;
        r.reset(t);
        return 1;
    }
    static int offered(ContextRef<T>& r, WqStream& s) { return !r || StreamRoute::enabled(s, r.get()); }
    static int encode(ContextRef<T>& r, WqStream& s) { return r ? r->route(s) : FieldIO::encode_null(s); }
    static int decode(ContextRef<T>& r, WqStream& s, int kind) {
        if (kind == WQ_TYPE_NULL) {
            r.reset();
            return 1;
        }
        if (kind != WQ_TYPE_CONTEXT) return FieldIO::wrong_kind(kind, WQ_TYPE_CONTEXT);
        Context* got = nullptr;
        Context* into = r && r->decodableInPlace() ? r.get() : nullptr;
        if (!Context::decode_record(s, into, got)) return 0;
        if (got == r.get()) return 1;
        T* t = dynamic_cast<T*>(got);
        if (!t) {
            delete got;
            return FieldIO::wrong_kind(WQ_TYPE_CONTEXT, WQ_TYPE_CONTEXT);
        }
        r.reset(t);
        return 1;
    }
};

template <class T>
struct FieldCodec<ContextVector<T>> {
    static constexpr int kKind = WQ_TYPE_ARRAY;
    static constexpr int kMember = WQ_TYPE_CONTEXT;
    static Element* fetch(ContextVector<T>& v) {
        auto* a = new ArrayElement(WQ_TYPE_CONTEXT, v.step());
        for (int i = 0; i < v.size(); ++i) a->append(v[i]);
        return a;
    }
    static int store(ContextVector<T>& v, Element* e) {
        auto* a = dynamic_cast<ArrayElement*>(e);
        if (!a || a->member_type() != WQ_TYPE_CONTEXT) return 0;
        ContextVector<T> fresh(v.step());
        for (int i = 0; i < a->size(); ++i) {
            T* t = dynamic_cast<T*>(a->at(i));
            if (!t) return 0;
            fresh.insert(t);
        }
        v.swap(fresh);
        return 1;
    }
    static int offered(ContextVector<T>&, WqStream&) { return 1; }
    static int encode(ContextVector<T>& v, WqStream& s) {
        // The route filter chooses the members; the count is of those sent.
        SimpleVector<T*> sent(v.size(), 5);
        for (int i = 0; i < v.size(); ++i)
            if (StreamRoute::enabled(s, v[i])) sent.insert(v[i]);
        if (!FieldIO::encode_record_array_header(s, sent.size(), v.step())) return 0;
        for (int i = 0; i < sent.size(); ++i)
            if (!sent[i]->route(s)) return 0;
        return 1;
    }
    static int decode(ContextVector<T>& v, WqStream& s, int kind) {
        int count = 0, step = 0;
        if (!FieldIO::decode_record_array_header(s, kind, count, step)) return 0;
        ContextVector<T> fresh(step);
        fresh.reserve(count);  // pointers only: bounded by the count limit
        for (int i = 0; i < count; ++i) {
            int k = 0;
            if (!s.route(k)) return 0;
            if (k != WQ_TYPE_CONTEXT) return FieldIO::wrong_kind(k, WQ_TYPE_CONTEXT);
            Context* got = nullptr;
            if (!Context::decode_record(s, nullptr, got)) return 0;
            T* t = dynamic_cast<T*>(got);
            if (!t) {
                delete got;
                return FieldIO::wrong_kind(WQ_TYPE_CONTEXT, WQ_TYPE_CONTEXT);
            }
            fresh.insert(t);
        }
        v.swap(fresh);
        return 1;
    }
};

template <class T>
void ContextRef<T>::reset(T* p) {
    if (p == p_) return;
    if (p) p->get_ref("ContextRef");
    T* old = p_;
    p_ = p;
    if (old) old->rel_ref("ContextRef");
}

template <class T>
void ContextVector<T>::insert(T* p) {
    if (!p) return;
    p->get_ref("ContextVector");
    // Growth as the system's vectors grow: the count and one step more.
    if (count_ >= capacity()) grow(count_ + step_);
    put(count_++, p);
}

template <class T>
void ContextVector<T>::clear() {
    for (int i = 0; i < count_; ++i) at(i)->rel_ref("ContextVector");
    release(block());
    word_ = 0;
    count_ = 0;
}

// ---- configuration records ------------------------------------------------

// The configuration records' defaults encode, fetch and store nothing; a
// configuration record class with a field table forwards those operations
// to the Context forms.
class ConfigContext : public Context {
public:
    ConfigContext() = default;
    ~ConfigContext() override = default;

    int encode(WqStream&) override { return 0; }
    Element* fetch(WQ_Specification) override { return nullptr; }
    Element* fetch(const char* name) override { return Context::fetch(name); }
    // Stores nothing; e is consumed as by every insert.
    int insert(WQ_Specification, Element* e) override;
    int do_insert(WQ_Specification, Element*) override { return 1; }
    void do_init() override {}
    int fetch_reference(NameRef*) override { return 0; }
    // Appends to a list field; the base appends nothing (e is consumed).
    virtual int append(WQ_Specification, Element* e);
    virtual void init(const String& name) { name_ = name; }
    virtual int verify() { return 0; }
    // Each configuration record class fills its own defaults; reaching the
    // base form is a programming error that ends the process.
    virtual void init_default();
    virtual int default_is_initialized() { return 0; }
    virtual String getMyName() const { return name_; }

private:
    String name_;
};

class WqConfig : public ConfigContext {
public:
    // The generation of the configuration now in force; a reconfiguration
    // raises it, so the records of older generations are no longer current.
    static std::atomic<int> global_config_count;

    // A record belongs to the generation in force when it is made.
    WqConfig() : generation_(global_config_count.load()) {}
    ~WqConfig() override = default;

    Element* fetch(WQ_Specification) override { return nullptr; }
    Element* fetch(const char* name) override { return Context::fetch(name); }
    // do_insert, then the element is given up (deallocate): a plain element
    // is deleted, a record is left to its count. Returns do_insert's result.
    int insert(WQ_Specification spec, Element* value) override;
    virtual bool isCurrent() const { return generation_ == global_config_count.load(); }
    virtual bool inUse() const { return display_ref() > 1; }
    // Takes over the generation of a newer record of the same kind; 0 when
    // `newer` is null or of another kind. Record classes also take over
    // their values.
    virtual int refresh(WqConfig* newer);
    virtual int reInit() { return 1; }
    virtual int merge(WqConfig*) { return 1; }
    // Drops adapters that the configuration no longer names; records
    // without adapters have none to drop.
    virtual void scrubAdapters() {}
    virtual WqMachine* getDynamicMachine() { return nullptr; }
    virtual int isUptoDate() { return 0; }
    virtual void saveConfigFileStatus() {}
    virtual void processVevezo(WqCluster*) {}

    int generation() const { return generation_; }
    void set_generation(int g) { generation_ = g; }

private:
    int generation_;
};
