// Growable array without a virtual table. It carries the four fields and
// the growth rules that SimpleVector shares:
//   capacity  slots allocated
//   count     slots in use
//   step      extra slots allocated when the array grows; 0 or less: never
//   data      the slots, null when the capacity is 0
// Out-of-range indexes never reach memory outside the slots: reads out of
// range give the first slot, a write that cannot grow gives the last one.
#pragma once

#include <climits>
#include <type_traits>
#include <utility>

#include "base/String.h"

template <class T>
class VectorArray {
public:
    using Compare = int (*)(const T&, const T&);

    explicit VectorArray(int capacity = 0, int step = 5) : capacity_(0), count_(0), step_(step), data_(nullptr) {
        if (capacity > 0) {
            data_ = new T[capacity]();
            capacity_ = capacity;
        }
    }
    VectorArray(const VectorArray& o) : capacity_(0), count_(0), step_(0), data_(nullptr) { copy_from(o); }
    VectorArray& operator=(const VectorArray& o) {
        if (this != &o) copy_from(o);
        return *this;
    }
    ~VectorArray() { clear(); }

    // n below 0: -1. n at or above the capacity: grows to n + step slots
    // (refused, -1, when the step is 0 or less). Then count becomes n, so a
    // smaller n truncates without freeing anything.
    int resize(int n) {
        if (n < 0) return -1;
        if (n >= capacity_) {
            if (step_ <= 0) return -1;
            long long want = static_cast<long long>(n) + step_;
            if (want > INT_MAX) return -1;
            T* fresh = new T[want]();
            for (int i = 0; i < count_; ++i) fresh[i] = std::move(data_[i]);
            delete[] data_;
            data_ = fresh;
            capacity_ = static_cast<int>(want);
        }
        count_ = n;
        return n;
    }

    // Writing access: grows the array to reach i and extends the count.
    T& operator[](int i) {
        if (i < 0) return capacity_ > 0 ? data_[0] : scratch();
        if (i >= capacity_ && resize(i) < 0) return capacity_ > 0 ? data_[capacity_ - 1] : scratch();
        if (i >= count_) count_ = i + 1;
        return data_[i];
    }
    // Reading access: never grows; out of range gives the first slot.
    const T& operator[](int i) const {
        if (i < 0 || i >= capacity_) return capacity_ > 0 ? data_[0] : empty_value();
        return data_[i];
    }

    // Appends value and returns its index; -1 when the array is full and
    // may not grow (the last element is not overwritten).
    int insert(T value) {
        int at = count_;
        if (at >= capacity_ && resize(at) < 0) return -1;
        data_[at] = std::move(value);
        count_ = at + 1;
        return at;
    }

    // Appends every element of other, growing at most once. When the
    // elements cannot all fit, nothing is appended.
    VectorArray& insert(const VectorArray& other) {
        const int n = other.count_;
        if (n <= 0) return *this;
        const int base = count_;
        long long last = static_cast<long long>(base) + n - 1;
        if (last > INT_MAX - 1) return *this;
        if (last >= capacity_ && resize(static_cast<int>(last)) < 0) return *this;
        // Backwards, so that appending a vector to itself reads only slots
        // that were there before.
        for (int k = n - 1; k >= 0; --k) data_[base + k] = other.data_[k];
        count_ = base + n;
        return *this;
    }

    // Removes slot i keeping the order of the rest; -1 when i is not in use.
    int remove(int i) {
        if (count_ == 0 || i < 0 || i >= count_) return -1;
        for (int j = i; j < count_ - 1; ++j) data_[j] = std::move(data_[j + 1]);
        --count_;
        return 0;
    }

    // Removes slot i by moving the last element into it.
    int fast_remove(int i) {
        if (count_ == 0 || i < 0 || i >= count_) return -1;
        --count_;
        if (i != count_) data_[i] = std::move(data_[count_]);
        return 0;
    }

    // First index at or after start whose element equals value (cmp returns
    // 0; without cmp, operator==, which for texts compares the text).
    int locate(const T& value, int start = 0, Compare cmp = nullptr) const {
        if (start < 0) start = 0;
        for (int i = start; i < count_; ++i)
            if (equal(data_[i], value, cmp)) return i;
        return -1;
    }
    int find(const T& value, Compare cmp = nullptr) const { return locate(value, 0, cmp) >= 0 ? 1 : 0; }
    // 1 when some element of this array is found in other.
    int find(const VectorArray& other, Compare cmp = nullptr) const {
        for (int i = 0; i < count_; ++i)
            if (other.find(data_[i], cmp)) return 1;
        return 0;
    }

    void clear() {
        delete[] data_;
        data_ = nullptr;
        capacity_ = 0;
        count_ = 0;
    }

    int size() const { return count_; }
    int capacity() const { return capacity_; }
    int step() const { return step_; }
    // The slots in use, for loops that need no bounds logic.
    T* begin() { return data_; }
    T* end() { return data_ + count_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + count_; }

protected:
    // Takes over from's slots; from is left empty.
    void take(VectorArray& from) {
        if (&from == this) return;
        clear();
        capacity_ = from.capacity_;
        count_ = from.count_;
        step_ = from.step_;
        data_ = from.data_;
        from.capacity_ = 0;
        from.count_ = 0;
        from.data_ = nullptr;
    }

    static bool equal(const T& a, const T& b, Compare cmp) {
        if (cmp) return cmp(a, b) == 0;
        if constexpr (std::is_same_v<T, char*> || std::is_same_v<T, const char*>)
            return strcmpx(a, b) == 0;
        else
            return a == b;
    }

    int capacity_;
    int count_;
    int step_;
    T* data_;

private:
    void copy_from(const VectorArray& o) {
        T* fresh = o.capacity_ > 0 ? new T[o.capacity_]() : nullptr;
        for (int i = 0; i < o.count_; ++i) fresh[i] = o.data_[i];
        delete[] data_;
        data_ = fresh;
        capacity_ = o.capacity_;
        count_ = o.count_;
        step_ = o.step_;
    }
    // An array without slots has no first or last slot to hand out: such
    // accesses get a per-thread scratch element, reset on every use.
    static T& scratch() {
        static thread_local T s{};
        s = T{};
        return s;
    }
    static const T& empty_value() {
        static const T s{};
        return s;
    }
};
