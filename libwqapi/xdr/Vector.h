// A SimpleVector that travels on a stream. Wire form: the count (XDR int),
// the growth step (XDR int), then each element in order.
#pragma once

#include "base/SimpleVector.h"
#include "xdr/WqStream.h"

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
            int members = 0;
            if (!route_size(s, &members)) return 0;
            if (s.decoding()) return decode_members(s, members);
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
    // Decoding leaves the vector empty and the count in *members.
    int route_size(WqStream& s, int* members) {
        int n = this->count_;
        // Nothing the peer would refuse goes out.
        if (s.encoding() && (n > WqStream::kMaxCount || this->step_ > WqStream::kMaxCount)) return 0;
        if (!s.route(n)) return 0;
        if (s.decoding()) {
            if (n < 0 || n > WqStream::kMaxCount) return 0;
            this->clear();
            *members = n;  // decode_members makes the slots
        }
        int st = this->step_;
        if (!s.route(st)) return 0;
        if (s.decoding()) {
            if (st > WqStream::kMaxCount) return 0;
            this->step_ = st;
        }
        return 1;
    }

private:
    // The members of a decoded header: the slots grow as members arrive
    // (doubling, up to the count), so a count that the record does not
    // carry allocates next to nothing. count_ is the members read.
    int decode_members(WqStream& s, int n) {
        for (int i = 0; i < n; ++i) {
            if (i == this->capacity_) {
                int want = this->capacity_ < 8 ? 8 : 2 * this->capacity_;
                if (want > n) want = n;
                T* fresh = new T[want]();
                for (int k = 0; k < i; ++k) fresh[k] = std::move(this->data_[k]);
                delete[] this->data_;
                this->data_ = fresh;
                this->capacity_ = want;
            }
            if (!s.route(this->data_[i])) return 0;
            this->count_ = i + 1;
        }
        return 1;
    }
};
