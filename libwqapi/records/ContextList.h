// A routable list of records of one kind: a record that owns an ordered
// list of `Object` records (each a Context) and carries them on a WqStream
// in the variable form (encode/decode, each item a numbered variable) or
// in the fast form (routeFastPath, plain ints and the elements' own fast
// forms). A decode replaces the list's elements, merges the received ones
// into them by key, or appends, as the list mode on the wire says.
//
// Variable form: [5004 locate flag] 5003 owner flag, 5002 list mode, 5001,
// then key and element for each element to be sent, then the text
// ".end of context list.". Fast form: [locate flag] owner flag, mode,
// count, then key, kind word and fast form of each element. The locate
// flag travels only to and from a peer above protocol level 99 (or a
// stream with no agreed level).
//
// The list holds one counted reference on each element. What it needs of
// an element is in ContextListTraits: its key (a machine's name, a job's
// or step's identifier, any record's getMyName), whether a key names it,
// whether it is sent, and for machines the shared record of a name.
//
// No lock of its own: the thread that routes a list is the only one that
// changes it meanwhile; each element is routed under its read lock.
#pragma once

#include <concepts>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include "base/String.h"
#include "base/UiList.h"
#include "log/Debug.h"
#include "model/Context.h"
#include "model/Element.h"
#include "model/WqRecordNumbers.h"
#include "records/Machine.h"
#include "xdr/WqStream.h"

template <class Object>
struct ContextListTraits {
    // A new element that names `o` (the caller deallocates it).
    static Element* key(Object& o) {
        if constexpr (requires { o.key(); })
            return Element::allocate_string(String(o.key()));
        else if constexpr (requires { o.id(); })
            return Element::allocate_string(String(o.id()));
        else
            return Element::allocate_string(o.getMyName());
    }
    // Whether `k` names `o`.
    static bool matches(Object& o, Element* k) {
        if constexpr (requires { o.matches(k); }) {
            return o.matches(k) != 0;
        } else {
            if (!k || k->type() != WQ_TYPE_STRING) return false;
            String text;
            k->to_string(text);
            Element* mine = key(o);
            String own;
            if (mine) mine->to_string(own);
            if (mine) mine->deallocate();
            return own == text;
        }
    }
    // Whether `o` is to be sent.
    static bool enabled(Object& o) {
        if constexpr (requires {
                          { o.enableRoute() } -> std::convertible_to<bool>;
                      })
            return o.enableRoute();
        else
            return true;
    }
    // The process's shared record of that key (machines only), or null.
    static Object* locate(Element& k) {
        if constexpr (std::is_base_of_v<WqMachine, Object>) {
            String name;
            k.to_string(name);
            return dynamic_cast<Object*>(WqMachine::find_machine(name.c_str()));
        } else {
            return nullptr;
        }
    }
    // A new record for that key (machines only), or null.
    static Object* make(Element& k) {
        if constexpr (std::is_base_of_v<WqMachine, Object>) {
            String name;
            k.to_string(name);
            if (name.empty()) return nullptr;
            Object* m = new Object;
            m->init(name);
            return m;
        } else {
            return nullptr;
        }
    }
};

template <class Object>
class ContextList : public Context {
public:
    static constexpr const char* kEndMarker = ".end of context list.";
    // The peer level from which the locate flag travels.
    static constexpr int kLocateLevel = 100;

    ContextList() = default;
    ~ContextList() override { clearList(); }
    ContextList(const ContextList&) = delete;
    ContextList& operator=(const ContextList&) = delete;

    int sub_type() const override { return WQ_TYPE_CONTEXT_LIST; }
    const char* type_name() const override { return "ContextList"; }

    // The flags: the owner flag travels as 5003, the locate flag as 5004.
    int owner() const { return owner_; }
    void owner(int v) { owner_ = v; }
    int locate() const { return locate_; }
    void locate(int v) { locate_ = v; }

    UiList<Object>& list() { return list_; }
    int count() const { return list_.count(); }

    // Appends `o`: the list takes a reference.
    void insert_last(Object* o) {
        if (!o) return;
        UiLink* cursor = nullptr;
        list_.insert_last(o, cursor);
        actionOnInsert(o);
        o->get_ref("ContextList");
    }

    // Takes every element off the front and gives the list's reference
    // back; an element goes when the list held its last one. The owner flag
    // travels with the list, but a counted record is never deleted while
    // another holder has it, owner or not.
    void clearList() {
        while (Object* o = list_.delete_first()) {
            actionOnDelete(o);
            o->rel_ref("ContextList");
        }
    }

    // Decoding keeps the stream's list mode of the caller: a nested list
    // read on the way does not change it.
    int route(WqStream& s) override {
        if (!s.decoding()) return Context::route(s);
        const int mode = s.list_mode();
        const int ok = Context::route(s);
        s.set_list_mode(mode);
        return ok;
    }

    int encode(WqStream& s) override {
        static const char* const where = "int ContextList<Object>::encode(WqStream&)";
        DirectiveScope scope(s);
        if (locate_travels(s) && !write_flag(s, WQ_CONTEXT_LIST_LOCATE, scope.locate, where)) return 0;
        if (!write_flag(s, WQ_CONTEXT_LIST_OWNER, s.owner_directive(), where)) return 0;
        Element* mode = Element::allocate_int(s.list_mode());
        int number = WQ_CONTEXT_LIST_MODE;
        int ok = s.route(number) && mode->route(s);
        mode->deallocate();
        if (!ok) return failed(WQ_CONTEXT_LIST_MODE, where);
        number = WQ_CONTEXT_LIST_ELEMENTS;
        if (!s.route(number)) return failed(WQ_CONTEXT_LIST_ELEMENTS, where);
        UiLink* cursor = nullptr;
        for (Object* o = list_.next(cursor); o; o = list_.next(cursor)) {
            if (!ContextListTraits<Object>::enabled(*o)) continue;
            if (!write_key(s, *o)) return failed(WQ_CONTEXT_LIST_ELEMENTS, where);
            o->contextReadLock();
            ok = o->route(s);
            o->contextUnLock();
            if (!ok) return failed(WQ_CONTEXT_LIST_ELEMENTS, where);
        }
        Element* end = Element::allocate_string(String(kEndMarker));
        ok = end->route(s);
        end->deallocate();
        return ok ? 1 : failed(WQ_CONTEXT_LIST_ELEMENTS, where);
    }

    int decode(WQ_Specification spec, WqStream& s) override {
        if (spec == WQ_CONTEXT_LIST_MODE) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e)) return 0;
            int mode = 1;
            if (e) {
                e->to_int(mode);
                e->deallocate();
            }
            s.set_list_mode(mode);
            if (mode == 0) clearList();
            return 1;
        }
        if (spec == WQ_CONTEXT_LIST_ELEMENTS) return decode_elements(s);
        return Context::decode(spec, s);
    }

    Element* fetch(WQ_Specification spec) override {
        if (spec == WQ_CONTEXT_LIST_OWNER) return Element::allocate_int(owner_);
        if (spec == WQ_CONTEXT_LIST_LOCATE) return Element::allocate_int(locate_);
        dprintfx(D_ALWAYS, 32, 7, "%s: 7846-591 %s (%d) not recognized by fetch()\n", dprintf_command(),
                 specification_name(spec).c_str(), static_cast<int>(spec));
        return nullptr;
    }
    Element* fetch(const char* name) override { return Context::fetch(name); }

    int insert(WQ_Specification spec, Element* e) override {
        if (spec == WQ_CONTEXT_LIST_ELEMENTS) {
            // The element section is read by decode, never inserted.
            dprintfx(D_ALWAYS, "%s: The elements of a ContextList were inserted as one value\n", dprintf_command());
            std::abort();
        }
        int v = 0;
        if (spec == WQ_CONTEXT_LIST_OWNER && e && e->to_int(v)) {
            owner_ = v;
        } else if (spec == WQ_CONTEXT_LIST_LOCATE && e && e->to_int(v)) {
            locate_ = v;
        } else if (spec != WQ_CONTEXT_LIST_OWNER && spec != WQ_CONTEXT_LIST_LOCATE) {
            dprintfx(D_ALWAYS, 32, 8, "%s: 7846-592 %s (%d) not recognized by insert()\n", dprintf_command(),
                     specification_name(spec).c_str(), static_cast<int>(spec));
        }
        if (e) e->deallocate();
        return 1;
    }

    int routeFastPath(WqStream& s) override {
        if (s.encoding()) return encodeFastPath(s);
        if (s.decoding()) return decodeFastPath(s);
        return 0;
    }

    virtual void actionOnInsert(Object*) {}
    virtual void actionOnDelete(Object*) {}

    virtual int encodeFastPath(WqStream& s) {
        DirectiveScope scope(s);
        int flag = scope.locate == WqStream::kOwnFlag ? locate_ : (scope.locate != 0);
        if (locate_travels(s) && !s.route(flag)) return 0;
        flag = s.owner_directive() == WqStream::kOwnFlag ? owner_ : (s.owner_directive() != 0);
        int mode = s.list_mode();
        if (!s.route(flag) || !s.route(mode)) return 0;
        std::vector<Object*> sent;
        UiLink* cursor = nullptr;
        for (Object* o = list_.next(cursor); o; o = list_.next(cursor))
            if (ContextListTraits<Object>::enabled(*o)) sent.push_back(o);
        int n = static_cast<int>(sent.size());
        if (!s.route(n)) return 0;
        for (Object* o : sent) {
            int kind = o->sub_type();
            if (!write_key(s, *o) || !s.route(kind)) return 0;
            o->contextReadLock();
            const int ok = o->routeFastPath(s);
            o->contextUnLock();
            if (!ok) return 0;
        }
        return 1;
    }

    virtual int decodeFastPath(WqStream& s) {
        int mode = 1;
        int flag = 0;
        bool read = true;
        if (locate_travels(s)) {
            read = s.route(flag);
            if (read) locate_ = flag;
        }
        if (read) {
            read = s.route(flag);
            if (read) owner_ = flag;
        }
        if (!read || !s.route(mode)) mode = 1;
        s.set_list_mode(mode);
        if (mode == 0) clearList();
        int n = 0;
        if (!s.route(n) || n < 0 || n > WqStream::kMaxCount) return 0;
        for (int i = 0; i < n; ++i) {
            Element* k = nullptr;
            int kind = 0;
            if (!Element::route_decode(s, k)) return 0;
            if (!s.route(kind)) {
                if (k) k->deallocate();
                return 0;
            }
            bool listed = false;
            Object* o = k ? find(*k, s.list_mode(), listed) : nullptr;
            bool made = false;
            if (!o) {
                Context* c = Context::allocate_context(kind);
                o = dynamic_cast<Object*>(c);
                if (!o) discard(c);
                made = o != nullptr;
            }
            if (k) k->deallocate();
            if (!o) return 0;
            if (!o->routeFastPath(s)) {
                // A new element that could not be read is not kept.
                if (made) discard(o);
                return 0;
            }
            if (!listed) insert_last(o);
        }
        return 1;
    }

private:
    // The stream's locate directive while the list writes itself, so that
    // lists inside its elements send their own locate flags.
    struct DirectiveScope {
        explicit DirectiveScope(WqStream& stream) : s(stream), locate(stream.locate_directive()) {
            s.set_locate_directive(WqStream::kOwnFlag);
        }
        ~DirectiveScope() { s.set_locate_directive(locate); }
        WqStream& s;
        int locate;  // what this list sends: the caller's directive
    };

    static bool locate_travels(const WqStream& s) {
        const int level = s.protocol_level();
        return level == 0 || level >= kLocateLevel;
    }

    static int failed(int spec, const char* where) {
        dprintfx(D_ALWAYS | D_NOHEADER, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                 specification_name(spec).c_str(), static_cast<long>(spec), where);
        return 0;
    }

    // A flag variable: the list's own value (through fetch) under the
    // directive kOwnFlag, else the directive as 0 or 1.
    int write_flag(WqStream& s, WQ_Specification spec, int directive, const char* where) {
        if (directive == WqStream::kOwnFlag) return route_variable(s, spec);
        Element* e = Element::allocate_int(directive != 0);
        int number = spec;
        const int ok = s.route(number) && e->route(s);
        e->deallocate();
        return ok ? 1 : failed(spec, where);
    }

    static int write_key(WqStream& s, Object& o) {
        Element* k = ContextListTraits<Object>::key(o);
        if (!k) return 0;
        const int ok = k->route(s);
        k->deallocate();
        return ok;
    }

    // The element a received key stands for: in merge mode the first listed
    // element it names (`listed` then true); otherwise, or when none is
    // listed, the shared record of the key when the locate flag is set,
    // else a new record for it (machines only).
    Object* find(Element& k, int mode, bool& listed) {
        listed = false;
        if (mode == 1) {
            UiLink* cursor = nullptr;
            for (Object* o = list_.next(cursor); o; o = list_.next(cursor))
                if (ContextListTraits<Object>::matches(*o, &k)) {
                    listed = true;
                    return o;
                }
        }
        if (locate_) return ContextListTraits<Object>::locate(k);
        return nullptr;
    }

    int decode_elements(WqStream& s) {
        for (;;) {
            Element* k = nullptr;
            if (!Element::route_decode(s, k)) return 0;
            if (!k) return 1;
            if (k->type() == WQ_TYPE_STRING) {
                String text;
                k->to_string(text);
                if (text == String(kEndMarker)) {
                    k->deallocate();
                    return 1;
                }
            }
            bool listed = false;
            Object* o = find(*k, s.list_mode(), listed);
            if (!o && !locate_) o = ContextListTraits<Object>::make(*k);
            k->deallocate();
            if (o && !listed) insert_last(o);
            Element* e = o;
            if (!Element::route_decode(s, e)) return 0;
            if (o && e == o) continue;
            // A new record: kept only when it is of the list's kind.
            auto* made = dynamic_cast<Object*>(e);
            if (!made || o) {
                discard(e);
                return 0;
            }
            insert_last(made);
        }
    }

    // A decoded element nobody keeps: a record nobody took a reference on
    // is freed with a reference round, a plain value deallocated.
    static void discard(Element* e) {
        if (!e) return;
        if (auto* c = dynamic_cast<Context*>(e)) {
            c->get_ref("ContextList");
            c->rel_ref("ContextList");
        } else {
            e->deallocate();
        }
    }

    int owner_ = 1;
    int locate_ = 1;
    UiList<Object> list_;
};
