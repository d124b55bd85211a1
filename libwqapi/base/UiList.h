// Doubly linked list of element pointers. The list owns its links, never
// its elements. A cursor is a link pointer held by one walk (null: before
// the first element); every operation that takes a cursor also has a form
// that uses the list's own cursor. Lists carry no lock: their owner guards
// them, and two threads never share a cursor. Nothing virtual: records hold
// several lists each, so a list is its three pointers and its count.
#pragma once

#include <cstdint>

struct UiLink {
    UiLink* next;
    UiLink* previous;
    void* elem;
};

template <class T>
class UiList {
public:
    using cursor_t = UiLink*;

    UiList() : head_(nullptr), tail_(nullptr), cur_(nullptr), count_(0) {}
    UiList(const UiList&) = delete;
    UiList& operator=(const UiList&) = delete;
    ~UiList() { destroy(cur_); }

    UiLink*& get_cur() { return cur_; }

    int count() const { return count_; }
    bool empty() const { return count_ == 0; }
    UiLink* head() const { return head_; }
    UiLink* tail() const { return tail_; }
    T* first() const { return head_ ? elem(head_) : nullptr; }
    T* last() const { return tail_ ? elem(tail_) : nullptr; }
    static T* elem(const UiLink* l) { return static_cast<T*>(l->elem); }

    void reset(UiLink*& cursor) const { cursor = nullptr; }
    void reset() { cur_ = nullptr; }

    // The element after the cursor, moving the cursor onto it; null at the
    // tail (the cursor stays there) and on an empty list.
    T* next(UiLink*& cursor) {
        if (cursor == tail_) return nullptr;
        cursor = cursor ? cursor->next : head_;
        return elem(cursor);
    }
    T* next() { return next(get_cur()); }

    // The element before the cursor, moving the cursor onto it; null on the
    // head (the cursor stays there). A null cursor moves to the tail.
    T* prev(UiLink*& cursor) {
        if (!head_ || cursor == head_) return nullptr;
        cursor = cursor ? cursor->previous : tail_;
        return elem(cursor);
    }
    T* prev() { return prev(get_cur()); }

    void insert_first(T* e, UiLink*& cursor) {
        UiLink* l = new UiLink{head_, nullptr, e};
        if (head_)
            head_->previous = l;
        else
            tail_ = l;
        head_ = l;
        ++count_;
        cursor = l;
    }
    void insert_first(T* e) { insert_first(e, get_cur()); }

    void insert_last(T* e, UiLink*& cursor) {
        UiLink* l = new UiLink{nullptr, tail_, e};
        if (tail_)
            tail_->next = l;
        else
            head_ = l;
        tail_ = l;
        ++count_;
        cursor = l;
    }
    void insert_last(T* e) { insert_last(e, get_cur()); }

    // Before the cursor's link; a null cursor appends, the head prepends.
    void insert_before(T* e, UiLink*& cursor) {
        if (!cursor) return insert_last(e, cursor);
        if (cursor == head_) return insert_first(e, cursor);
        UiLink* at = cursor;
        UiLink* l = new UiLink{at, at->previous, e};
        at->previous->next = l;
        at->previous = l;
        ++count_;
        cursor = l;
    }
    void insert_before(T* e) { insert_before(e, get_cur()); }

    // Moves every link of other to the end of this list; other is left empty.
    void insert_last(UiList& other) {
        if (&other == this || !other.head_) return;
        if (tail_) {
            tail_->next = other.head_;
            other.head_->previous = tail_;
        } else {
            head_ = other.head_;
        }
        tail_ = other.tail_;
        count_ += other.count_;
        other.head_ = other.tail_ = nullptr;
        other.count_ = 0;
        other.cur_ = nullptr;
    }

    T* delete_first() {
        if (!head_) return nullptr;
        UiLink* l = head_;
        head_ = l->next;
        if (head_)
            head_->previous = nullptr;
        else
            tail_ = nullptr;
        --count_;
        if (cur_ == l) cur_ = nullptr;
        T* e = elem(l);
        delete l;
        return e;
    }

    T* delete_last() {
        if (!tail_) return nullptr;
        UiLink* l = tail_;
        tail_ = l->previous;
        if (tail_)
            tail_->next = nullptr;
        else
            head_ = nullptr;
        --count_;
        if (cur_ == l) cur_ = tail_;
        T* e = elem(l);
        delete l;
        return e;
    }

    // Removes the cursor's link and moves the cursor back onto its
    // predecessor (null for the head), so that the next `next` continues
    // with the element after the removed one.
    void delete_next(UiLink*& cursor) {
        if (!cursor) return;
        UiLink* l = cursor;
        UiLink* before = l->previous;
        if (before)
            before->next = l->next;
        else
            head_ = l->next;
        if (l->next)
            l->next->previous = before;
        else
            tail_ = before;
        --count_;
        if (cur_ == l && &cursor != &cur_) cur_ = before;
        cursor = before;
        delete l;
    }
    void delete_next() { delete_next(get_cur()); }

    // Removes the first link holding e (same pointer); null when absent.
    T* delete_elem(T* e, UiLink*& cursor) {
        cursor = nullptr;
        while (cursor != tail_) {
            next(cursor);
            if (cursor->elem == e) {
                delete_next(cursor);
                return e;
            }
        }
        return nullptr;
    }
    T* delete_elem(T* e) { return delete_elem(e, get_cur()); }

    // Empties this list and takes other's links, count and cursor.
    void transfer(UiList& other) {
        if (&other == this) return;
        destroy(cur_);
        head_ = other.head_;
        tail_ = other.tail_;
        count_ = other.count_;
        cur_ = other.cur_;
        other.head_ = other.tail_ = nullptr;
        other.count_ = 0;
        other.cur_ = nullptr;
    }

    // Frees every link; the elements are untouched.
    void destroy(UiLink*& cursor) {
        while (head_) delete_first();
        head_ = tail_ = nullptr;
        count_ = 0;
        cursor = nullptr;
        cur_ = nullptr;
    }
    void destroy() { destroy(get_cur()); }

protected:
    UiLink* head_;
    UiLink* tail_;
    UiLink* cur_;
    int count_;
};
