// A vector that most records never fill: one pointer while empty, a
// std::vector on the heap from the first element on (and again nothing
// once cleared). It offers the part of std::vector's interface its users
// need.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

template <class T>
class OnDemandVector {
public:
    using iterator = typename std::vector<T>::iterator;
    using const_iterator = typename std::vector<T>::const_iterator;

    OnDemandVector() = default;
    OnDemandVector(const OnDemandVector& o) : v_(o.v_ ? std::make_unique<std::vector<T>>(*o.v_) : nullptr) {}
    OnDemandVector& operator=(const OnDemandVector& o) {
        if (this != &o) v_ = o.v_ ? std::make_unique<std::vector<T>>(*o.v_) : nullptr;
        return *this;
    }
    OnDemandVector(OnDemandVector&&) noexcept = default;
    OnDemandVector& operator=(OnDemandVector&&) noexcept = default;

    size_t size() const { return v_ ? v_->size() : 0; }
    bool empty() const { return !v_ || v_->empty(); }
    T& operator[](size_t i) { return (*v_)[i]; }
    const T& operator[](size_t i) const { return (*v_)[i]; }
    T& back() { return v_->back(); }
    const T& back() const { return v_->back(); }

    // Value-initialised iterators compare equal: an empty vector's range.
    iterator begin() { return v_ ? v_->begin() : iterator(); }
    iterator end() { return v_ ? v_->end() : iterator(); }
    const_iterator begin() const { return v_ ? const_iterator(v_->begin()) : const_iterator(); }
    const_iterator end() const { return v_ ? const_iterator(v_->end()) : const_iterator(); }

    void push_back(const T& t) { made().push_back(t); }
    void push_back(T&& t) { made().push_back(std::move(t)); }
    void pop_back() {
        v_->pop_back();
        if (v_->empty()) v_.reset();
    }
    iterator erase(iterator at) { return v_->erase(at); }
    void clear() { v_.reset(); }

private:
    std::vector<T>& made() {
        if (!v_) v_ = std::make_unique<std::vector<T>>();
        return *v_;
    }

    std::unique_ptr<std::vector<T>> v_;
};
