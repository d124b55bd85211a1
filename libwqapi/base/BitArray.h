// Growable sets of small non-negative integers (CPU numbers, for instance).
//
// BitVector holds the bits; it grows when a bit beyond its size is set, up
// to kMaxBits. Two vectors are equal when they hold the same members,
// whatever their sizes. Text form: the members in ascending order with
// runs written as ranges, "<0-3,7>"; the empty set is "<>".
//
// BitArray adds the ordering the resource amounts use to pick the larger
// or smaller of two sets: a set with more members is the larger; between
// sets with as many members, the one holding the highest member that is in
// only one of them is the larger. Equal sets compare equal.
#pragma once

#include <cstdint>
#include <vector>

#include "base/String.h"

class BitVector {
public:
    static constexpr int kMaxBits = 1 << 24;

    explicit BitVector(int bits = 0);
    virtual ~BitVector() = default;
    BitVector(const BitVector&) = default;
    BitVector& operator=(const BitVector&) = default;
    BitVector(BitVector&&) = default;
    BitVector& operator=(BitVector&&) = default;

    // Bits addressable without growing.
    int size() const { return bits_; }
    // New size in bits; bits at or above it are dropped. -1 when out of range.
    int resize(int bits);

    // 0, or -1 (nothing changed) when i is negative or not below kMaxBits.
    int set(int i);
    void clear(int i);
    bool test(int i) const;
    bool operator[](int i) const { return test(i); }
    // Sets bits from..to inclusive; -1 when the range is not valid.
    int set_range(int from, int to);
    void clear_all();

    int count() const;
    bool empty() const { return count() == 0; }
    // The lowest member above `after` (-1 starts at 0); -1 when none.
    int next(int after = -1) const;
    // The highest member; -1 when empty.
    int last() const;

    BitVector& operator|=(const BitVector& o);
    BitVector& operator&=(const BitVector& o);
    // Removes the members of o.
    BitVector& operator-=(const BitVector& o);
    // True when every member of o is a member of this set.
    bool contains(const BitVector& o) const;

    friend bool operator==(const BitVector& a, const BitVector& b);
    friend bool operator!=(const BitVector& a, const BitVector& b) { return !(a == b); }

    explicit operator String() const;
    String to_string() const { return static_cast<String>(*this); }

protected:
    uint64_t word(size_t i) const { return i < words_.size() ? words_[i] : 0; }

    std::vector<uint64_t> words_;
    int bits_;
};

class BitArray : public BitVector {
public:
    using BitVector::BitVector;
    BitArray() = default;
    BitArray(const BitVector& v) : BitVector(v) {}  // NOLINT: same value

    // Negative, zero or positive by the ordering above.
    static int compare(const BitArray& a, const BitArray& b);

    friend bool operator<(const BitArray& a, const BitArray& b) { return compare(a, b) < 0; }
    friend bool operator>(const BitArray& a, const BitArray& b) { return compare(a, b) > 0; }
    friend bool operator<=(const BitArray& a, const BitArray& b) { return compare(a, b) <= 0; }
    friend bool operator>=(const BitArray& a, const BitArray& b) { return compare(a, b) >= 0; }

    friend BitArray operator|(BitArray a, const BitArray& b) { return static_cast<BitArray&&>(a |= b); }
    friend BitArray operator&(BitArray a, const BitArray& b) { return static_cast<BitArray&&>(a &= b); }
    friend BitArray operator-(BitArray a, const BitArray& b) { return static_cast<BitArray&&>(a -= b); }
};
