/*
 * Stores a set of small integers in 64-bit words: member i is bit i % 64 of word i / 64. Every
 * change of size goes through resize, which zeroes the bits at or above the new size; count, last
 * and the comparisons read whole words and depend on that. Intersection, difference and comparison
 * read a shorter operand through word(), which yields 0 past its end.
 */
#include "base/BitArray.h"

#include <algorithm>
#include <bit>

namespace {
constexpr int kWordBits = 64;
// Rounds up: 64 bits need one word, 65 need two, 0 need none.
size_t words_for(int bits) {
    return static_cast<size_t>((bits + kWordBits - 1) / kWordBits);
}
}  // namespace

BitVector::BitVector(int bits) : bits_(0) {
    resize(bits);
}

int BitVector::resize(int bits) {
    if (bits < 0 || bits > kMaxBits) return -1;
    // Added words start at zero. For 70 bits there are two words and extra is 6, so the last word
    // keeps its low 6 bits.
    words_.resize(words_for(bits), 0);
    // Drop members at or above the new size.
    if (int extra = bits % kWordBits; extra != 0) words_.back() &= (uint64_t{1} << extra) - 1;
    bits_ = bits;
    return bits;
}

int BitVector::set(int i) {
    if (i < 0 || i >= kMaxBits) return -1;
    if (i >= bits_) resize(i + 1);
    words_[static_cast<size_t>(i / kWordBits)] |= uint64_t{1} << (i % kWordBits);
    return 0;
}

void BitVector::clear(int i) {
    if (i < 0 || i >= bits_) return;
    words_[static_cast<size_t>(i / kWordBits)] &= ~(uint64_t{1} << (i % kWordBits));
}

bool BitVector::test(int i) const {
    if (i < 0 || i >= bits_) return false;
    return (words_[static_cast<size_t>(i / kWordBits)] >> (i % kWordBits)) & 1;
}

int BitVector::set_range(int from, int to) {
    if (from < 0 || to < from || to >= kMaxBits) return -1;
    // Growing once up front makes every word index in the loop valid.
    if (to >= bits_) resize(to + 1);
    for (int i = from; i <= to; ++i) words_[static_cast<size_t>(i / kWordBits)] |= uint64_t{1} << (i % kWordBits);
    return 0;
}

void BitVector::clear_all() {
    std::fill(words_.begin(), words_.end(), 0);
}

int BitVector::count() const {
    int n = 0;
    for (uint64_t w : words_) n += std::popcount(w);
    return n;
}

int BitVector::next(int after) const {
    int i = after < 0 ? 0 : after + 1;
    if (i >= bits_) return -1;
    size_t wi = static_cast<size_t>(i / kWordBits);
    // Masks off the bits below i. For {0-3,7} and after = 3, i is 4, the masked word is 0x80 and
    // the result 7.
    uint64_t w = words_[wi] & (~uint64_t{0} << (i % kWordBits));
    while (true) {
        if (w) return static_cast<int>(wi) * kWordBits + std::countr_zero(w);
        if (++wi >= words_.size()) return -1;
        w = words_[wi];
    }
}

int BitVector::last() const {
    for (size_t wi = words_.size(); wi-- > 0;)
        if (words_[wi]) return static_cast<int>(wi) * kWordBits + kWordBits - 1 - std::countl_zero(words_[wi]);
    return -1;
}

BitVector& BitVector::operator|=(const BitVector& o) {
    if (o.bits_ > bits_) resize(o.bits_);
    for (size_t i = 0; i < o.words_.size(); ++i) words_[i] |= o.words_[i];
    return *this;
}

BitVector& BitVector::operator&=(const BitVector& o) {
    // Words that o lacks read as 0, so members beyond its size are removed; this set's own size
    // stays.
    for (size_t i = 0; i < words_.size(); ++i) words_[i] &= o.word(i);
    return *this;
}

BitVector& BitVector::operator-=(const BitVector& o) {
    for (size_t i = 0; i < words_.size(); ++i) words_[i] &= ~o.word(i);
    return *this;
}

bool BitVector::contains(const BitVector& o) const {
    for (size_t i = 0; i < o.words_.size(); ++i)
        if (o.words_[i] & ~word(i)) return false;
    return true;
}

bool operator==(const BitVector& a, const BitVector& b) {
    const size_t n = std::max(a.words_.size(), b.words_.size());
    for (size_t i = 0; i < n; ++i)
        if (a.word(i) != b.word(i)) return false;
    return true;
}

BitVector::operator String() const {
    String out("<");
    bool first = true;
    // Each pass writes one run i..j and resumes after j. test() is false past the size, which ends
    // a run reaching the last bit.
    for (int i = next(-1); i >= 0;) {
        int j = i;
        while (test(j + 1)) ++j;
        if (!first) out += ',';
        first = false;
        out += i;
        if (j > i) {
            out += '-';
            out += j;
        }
        i = next(j);
    }
    out += '>';
    return out;
}

int BitArray::compare(const BitArray& a, const BitArray& b) {
    const int ca = a.count(), cb = b.count();
    if (ca != cb) return ca < cb ? -1 : 1;
    // With equal counts, the highest differing word decides, and within it the highest differing
    // bit: {1,2} is 6 and {0,3} is 9, so {0,3} is larger.
    for (size_t i = std::max(a.words_.size(), b.words_.size()); i-- > 0;) {
        const uint64_t wa = a.word(i), wb = b.word(i);
        if (wa != wb) return wa < wb ? -1 : 1;
    }
    return 0;
}
