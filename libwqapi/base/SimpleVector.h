// The system's growable arrays. GenericVector is the common base that lets
// records route any vector on a stream; SimpleVector<T> has the indexing,
// growth and search operations (see VectorArray.h for the rules).
#pragma once

#include <vector>

#include "base/String.h"
#include "base/VectorArray.h"

class WqStream;

class GenericVector {
public:
    virtual ~GenericVector() = default;
    virtual int size() const = 0;
    // The wire form; a vector that cannot travel routes nothing.
    virtual int route(WqStream&) { return 1; }
    // Hands this vector's slots to target (see SimpleVector::assign).
    virtual void* assign(GenericVector* target) = 0;
};

template <class T>
class SimpleVector : public GenericVector, protected VectorArray<T> {
    using Base = VectorArray<T>;

public:
    using typename Base::Compare;

    explicit SimpleVector(int capacity = 0, int step = 5) : Base(capacity, step) {}
    SimpleVector(const SimpleVector& o) : GenericVector(), Base(o) {}
    // Copies capacity, count and step, and the elements in use into fresh slots.
    SimpleVector& operator=(const SimpleVector& o) {
        Base::operator=(o);
        return *this;
    }
    ~SimpleVector() override = default;

    using Base::capacity;
    using Base::clear;
    using Base::fast_remove;
    using Base::locate;
    using Base::remove;
    using Base::resize;
    using Base::step;
    using Base::operator[];
    using Base::begin;
    using Base::end;

    int size() const override { return Base::count_; }

    int insert(T value) { return Base::insert(std::move(value)); }
    SimpleVector& insert(const SimpleVector& other) {
        Base::insert(static_cast<const Base&>(other));
        return *this;
    }

    int find(const T& value, Compare cmp = nullptr) const { return Base::find(value, cmp); }
    int find(const SimpleVector& other, Compare cmp = nullptr) const {
        return Base::find(static_cast<const Base&>(other), cmp);
    }

    // Target (a vector of the same element type) gives up its own slots and
    // takes capacity, count, step and the slots of this vector, which is
    // left empty. Returns the slots handed over; null, changing nothing,
    // when target is of another type or this vector itself.
    void* assign(GenericVector* target) override {
        auto* t = dynamic_cast<SimpleVector*>(target);
        if (!t || t == this) return nullptr;
        t->take(*this);
        return t->data_;
    }
};

// The elements as decimal text, each followed by one blank.
String cntr_string(const std::vector<int>& v);
// The same with each element's text form (its conversion to String, as
// for a CpuUsage), each followed by one blank.
template <class T>
String cntr_ptr_string(const std::vector<T*>& v) {
    String out;
    for (T* p : v) {
        if (p) out += String(*p);
        out += ' ';
    }
    return out;
}
