// A UiList kept in ascending order of its element pointers (compared as
// unsigned addresses) and free of duplicates: `find` leaves the cursor
// where `insert_before` puts a missing element.
//
// `locate` searches a set that its owner keeps in ascending order of the
// elements' identifiers instead (the start daemon's steps): it compares
// SetKey<T>::key(element), by default element.identifier(), with strcmpx.
#pragma once

#include <cstdint>

#include "base/String.h"
#include "base/UiList.h"

template <class T>
class Set : public UiList<T> {
public:
    // Walks from the start to the first element not below e. Returns it
    // when it is e (cursor on it); else null with the cursor on the first
    // greater element, or null with a null cursor when all are below.
    T* find(T* e, UiLink*& cursor) {
        const auto want = reinterpret_cast<uintptr_t>(e);
        cursor = nullptr;
        while (cursor != this->tail_) {
            UiLink* l = cursor ? cursor->next : this->head_;
            const auto have = reinterpret_cast<uintptr_t>(l->elem);
            if (have >= want) {
                cursor = l;
                return have == want ? e : nullptr;
            }
            cursor = l;
        }
        cursor = nullptr;
        return nullptr;
    }
    T* find(T* e) { return find(e, this->get_cur()); }

    // Adds e in its place; 0 when it is already there.
    int insert(T* e, UiLink*& cursor) {
        if (find(e, cursor)) return 0;
        this->insert_before(e, cursor);
        return 1;
    }
    int insert(T* e) { return insert(e, this->get_cur()); }
};

// How locate reads an element's identifier; specialise for types whose
// identifier has another name.
template <class T>
struct SetKey {
    static decltype(auto) key(const T& e) { return e.identifier(); }
};

namespace set_detail {
inline const char* text(const String& s) {
    return s.c_str();
}
inline const char* text(const char* s) {
    return s;
}
}  // namespace set_detail

// The element whose identifier equals id, or null. Skips the elements whose
// identifier is below id and stops at the first that is not, so a miss
// costs no more than the walk to the first greater identifier. The cursor
// is left on the last element visited.
template <class T, class S>
T* locate(Set<T>& set, const S& id, UiLink*& cursor) {
    const char* want = set_detail::text(id);
    cursor = nullptr;
    while (T* e = set.next(cursor)) {
        int c = strcmpx(set_detail::text(SetKey<T>::key(*e)), want);
        if (c < 0) continue;
        return c == 0 ? e : nullptr;
    }
    return nullptr;
}
