// Elements paired with an attribute record each (a machine with its usage,
// for instance). The list holds the elements without owning them and owns
// the attribute records, which are created on insertion and freed with
// their association.
#pragma once

#include "base/UiList.h"

template <class T, class A>
class AttributedList {
public:
    struct AttributedAssociation {
        T* object;
        A* attribute;
    };

    AttributedList() = default;
    AttributedList(const AttributedList&) = delete;
    AttributedList& operator=(const AttributedList&) = delete;
    ~AttributedList() { destroy(); }

    int count() const { return list_.count(); }
    UiList<AttributedAssociation>& associations() { return list_; }
    UiLink*& get_cur() { return list_.get_cur(); }

    // Appends object with a fresh attribute record, cursor on the new
    // association; returns the attribute.
    A* insert_last(T* object, UiLink*& cursor) {
        auto* a = new AttributedAssociation{object, new A()};
        list_.insert_last(a, cursor);
        return a->attribute;
    }
    A* insert_last(T* object) { return insert_last(object, get_cur()); }

    // The next element and its attribute; null at the end.
    T* next(UiLink*& cursor) {
        AttributedAssociation* a = list_.next(cursor);
        return a ? a->object : nullptr;
    }
    T* next() { return next(get_cur()); }

    static T* object(UiLink* cursor) { return cursor ? assoc(cursor)->object : nullptr; }
    static A* attribute(UiLink* cursor) { return cursor ? assoc(cursor)->attribute : nullptr; }

    // Searches circularly from the cursor's association (the first when the
    // cursor is null) for object (same address): true with the cursor on
    // it, false after one full turn.
    bool find(T* obj, UiLink*& cursor) {
        if (list_.empty()) return false;
        // At most one turn: a cursor from another list (see verify_cursor)
        // must not make the search run forever.
        UiLink* l = cursor ? cursor : list_.head();
        for (int n = list_.count(); n > 0; --n) {
            if (assoc(l)->object == obj) {
                cursor = l;
                return true;
            }
            l = l->next ? l->next : list_.head();
        }
        return false;
    }
    bool find(T* obj) { return find(obj, get_cur()); }

    // The attribute of obj, or null when obj is not in the list.
    A* attribute_of(T* obj) {
        UiLink* c = nullptr;
        return find(obj, c) ? assoc(c)->attribute : nullptr;
    }

    // Removes the association on the cursor (the cursor moves back as with
    // UiList::delete_next) and frees its attribute.
    void delete_next(UiLink*& cursor) {
        if (!cursor) return;
        AttributedAssociation* a = assoc(cursor);
        list_.delete_next(cursor);
        delete a->attribute;
        delete a;
    }
    // Removes obj's association; false when obj is not in the list.
    bool remove(T* obj) {
        UiLink* c = nullptr;
        if (!find(obj, c)) return false;
        delete_next(c);
        return true;
    }

    // 1 when cursor is empty or is one of this list's links, else 0: a
    // cursor kept across changes of the list may only be used when it is.
    int verify_cursor(UiLink*& cursor) {
        if (!cursor) return 1;
        UiLink* c = nullptr;
        while (c != list_.tail()) {
            list_.next(c);
            if (c == cursor) return 1;
        }
        return 0;
    }

    void destroy() {
        while (AttributedAssociation* a = list_.delete_first()) {
            delete a->attribute;
            delete a;
        }
        list_.reset();
    }

private:
    static AttributedAssociation* assoc(UiLink* l) { return static_cast<AttributedAssociation*>(l->elem); }

    UiList<AttributedAssociation> list_;
};

// The same list used as a set of machines (one association per machine).
template <class T, class A>
using AttributedSet = AttributedList<T, A>;
