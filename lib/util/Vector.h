// A SimpleVector that travels on a stream. Wire form: the count (XDR int),
// the growth step (XDR int), then each element in order.
#pragma once

#include "util/SimpleVector.h"
#include "util/WqStream.h"

template <class T>
class Vector : public SimpleVector<T> {
    using Base = SimpleVector<T>;

public:
    explicit Vector(int capacity = 0, int step = 5) : Base(capacity, step) {}
    Vector(const Vector&) = default;
    Vector& operator=(const Vector&) = default;
    ~Vector() override = default;

    // 1 on success, 0 on the first failure. A vector of elements the stream
    // has no route for (pointers, for instance) refuses to travel.
    int route(WqStream& s) override {
        if constexpr (requires(T & e) { s.route(e); }) {
            if (!route_size(s)) return 0;
            for (int i = 0; i < this->count_; ++i)
                if (!s.route(this->data_[i])) return 0;
            return 1;
        } else {
            return 0;
        }
    }

protected:
    // The header: count and growth step. Decoding refuses a negative or
    // oversized count before allocating, and an oversized step (it would
    // make the next growth allocate that many slots); encoding refuses
    // what the decoder would.
    int route_size(WqStream& s) {
        int n = this->count_;
        // Nothing the peer would refuse goes out.
        if (s.encoding() && (n > WqStream::kMaxCount || this->step_ > WqStream::kMaxCount)) return 0;
        if (!s.route(n)) return 0;
        if (s.decoding()) {
            if (n < 0 || n > WqStream::kMaxCount) return 0;
            this->clear();
            if (n > 0) {
                this->data_ = new T[n]();
                this->capacity_ = n;
                this->count_ = n;
            }
        }
        int st = this->step_;
        if (!s.route(st)) return 0;
        if (s.decoding()) {
            if (st > WqStream::kMaxCount) return 0;
            this->step_ = st;
        }
        return 1;
    }
};
