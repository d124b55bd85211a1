// Amounts of a consumable resource, now and across the virtual spaces of
// the scheduler's timeline (each space stands for one future moment).
//
// ResourceAmount<T> (T int or unsigned long long) keeps the real amount and
// one change per space: the value in space k is the real amount plus the
// changes of spaces 0..k; a space without a recorded change changes
// nothing. ResourceAmountEnh<S> (S a set such as BitArray) keeps each
// space's whole value instead; a space without a recorded value has the
// value of the space before it (the real set before space 0).
//
// The extreme selector decides what a range query returns: nonzero the
// largest value in the range, zero the smallest.
#pragma once

#include <vector>

#include "base/BitArray.h"
#include "base/SimpleVector.h"
#include "base/String.h"

// The timeline: which space is current, how many there are, and the system
// time each stands for. Owned by the scheduler's thread.
class ResourceAmountTime {
public:
    static int currentVirtualSpace;
    static int numberVirtualSpaces;

    // Starts a timeline of n spaces (current 0, no times known).
    static void reset(int n);
    // The system time of space k; 0 when none is known.
    static long long systemTime(int k);
    static void setSystemTime(int k, long long t);
};

namespace resource_detail {
// More spaces than any timeline uses; guards against a stray index.
inline constexpr int kMaxSpaces = 1 << 16;

template <class T>
String number(T v) {
    if constexpr (std::is_same_v<T, int>)
        return String(v);
    else if constexpr (std::is_signed_v<T>)
        return String(static_cast<long long>(v));
    else
        return String(static_cast<unsigned long long>(v));
}
}  // namespace resource_detail

template <class T>
class ResourceAmount {
public:
    explicit ResourceAmount(T real = T{}) : real_(real), changes_(0, 5), requirement_(T{}), marked_(0), extreme_(0) {}

    virtual int marked() const { return marked_; }

    T getReal() const { return real_; }
    void setReal(T v) { real_ = v; }
    T getRequirement() const { return requirement_; }
    void setRequirement(T v) { requirement_ = v; }
    void setMarked(int m) { marked_ = m; }
    int extreme() const { return extreme_; }
    void setExtreme(int e) { extreme_ = e; }

    // Spaces with a recorded change.
    int spaces() const { return changes_.size(); }
    // The change of space k (0 when none is recorded).
    T change(int k) const { return k >= 0 && k < changes_.size() ? changes_[k] : T{}; }
    // Sets or adds to the change of space k; -1 when k is not a space index.
    int setChange(int k, T delta) {
        if (k < 0 || k >= resource_detail::kMaxSpaces) return -1;
        fill_to(k);
        changes_[k] = delta;
        return 0;
    }
    int addChange(int k, T delta) {
        if (k < 0 || k >= resource_detail::kMaxSpaces) return -1;
        fill_to(k);
        changes_[k] += delta;
        return 0;
    }
    void clearChanges() { changes_.clear(); }

    // Raises the real amount by `by` for the plan up to space `last` (the
    // last interfering one): the change -by goes to space last+1 when that
    // is a space of the timeline, so the spaces after it keep their value.
    // Returns the space written, -1 when none; undoRaise(by, written) takes
    // exactly that back, whatever the timeline did in between. A negative
    // `by` lowers the same way.
    int raiseUntil(T by, int last) {
        real_ += by;
        const int k = last < resource_detail::kMaxSpaces ? last + 1 : -1;
        if (k < 0 || k >= ResourceAmountTime::numberVirtualSpaces || k >= resource_detail::kMaxSpaces) return -1;
        addChange(k, T{} - by);
        return k;
    }
    void undoRaise(T by, int written) {
        real_ -= by;
        if (written >= 0) addChange(written, by);
    }

    // The value in space k (the real amount for k below 0).
    T value(int k) const {
        T v = real_;
        const int last = k < changes_.size() ? k : changes_.size() - 1;
        for (int j = 0; j <= last; ++j) v += changes_[j];
        return v;
    }

    // The largest (selector nonzero) or smallest value in spaces from..to.
    T getVirtual(const int& from, const int& to) const {
        T v = value(from);
        T best = v;
        for (int k = from + 1; k <= to; ++k) {
            v += change(k);
            if (extreme_ ? best < v : v < best) best = v;
        }
        return best;
    }

    operator String() const {
        return text([](T c) { return resource_detail::number(c); });
    }

protected:
    template <class F>
    String text(F change_text) const {
        String s("Current virtualSpace : ");
        s += ResourceAmountTime::currentVirtualSpace;
        s += "\nAmount Real : ";
        s += resource_detail::number(real_);
        s += "\nVirtual Space : ";
        for (int k = 0; k < changes_.size(); ++k) {
            s += change_text(changes_[k]);
            s += ' ';
        }
        s += "\namountRequirement";
        s += resource_detail::number(requirement_);
        s += '\n';
        return s;
    }

private:
    void fill_to(int k) {
        while (changes_.size() <= k) changes_.insert(T{});
    }

    T real_;
    SimpleVector<T> changes_;
    T requirement_;
    int marked_;
    int extreme_;
};

// An unsigned amount whose changes are given and shown as signed numbers S:
// they are stored modulo 2^64, so sums come out right as long as no value
// in a space falls below zero.
template <class T, class S>
class ResourceAmountUnsigned : public ResourceAmount<T> {
public:
    explicit ResourceAmountUnsigned(T real = T{}) : ResourceAmount<T>(real) {}

    int setChange(int k, S delta) { return ResourceAmount<T>::setChange(k, static_cast<T>(delta)); }
    int addChange(int k, S delta) { return ResourceAmount<T>::addChange(k, static_cast<T>(delta)); }
    S signedChange(int k) const { return static_cast<S>(this->change(k)); }

    operator String() const {
        return this->text([](T c) { return resource_detail::number(static_cast<S>(c)); });
    }
};

template <class S>
class ResourceAmountEnh {
public:
    explicit ResourceAmountEnh(const S& real = S())
        : real_(real), spaces_(0, 5), requirement_(), marked_(0), extreme_(0) {}

    virtual int marked() const { return marked_; }

    const S& getReal() const { return real_; }
    void setReal(const S& v) { real_ = v; }
    const S& getRequirement() const { return requirement_; }
    void setRequirement(const S& v) { requirement_ = v; }
    void setMarked(int m) { marked_ = m; }
    int extreme() const { return extreme_; }
    void setExtreme(int e) { extreme_ = e; }

    int spaces() const { return spaces_.size(); }
    // The set of space k (see the carry rule above).
    const S& value(int k) const {
        if (k < 0) return real_;
        if (k < spaces_.size()) return spaces_[k];
        return spaces_.size() > 0 ? spaces_[spaces_.size() - 1] : real_;
    }
    // Sets the value of space k, giving the spaces before it their carried
    // values first; -1 when k is not a space index.
    int setSpace(int k, const S& v) {
        if (k < 0 || k >= resource_detail::kMaxSpaces) return -1;
        while (spaces_.size() < k) {
            S carried = value(spaces_.size());
            spaces_.insert(std::move(carried));
        }
        spaces_[k] = v;
        return 0;
    }

    // The largest (selector nonzero) or smallest set of spaces from..to by
    // the set's ordering.
    S getVirtual(const int& from, const int& to) const {
        S best = value(from);
        for (int k = from + 1; k <= to; ++k) {
            const S& v = value(k);
            if (extreme_ ? best < v : v < best) best = v;
        }
        return best;
    }

    // Writes the set before space i (the real set for i = 0) into every
    // space from i to the last of the timeline.
    void resetVirtual(const int& i) {
        if (i < 0) return;
        const S before = i == 0 ? real_ : value(i - 1);
        for (int k = i; k < ResourceAmountTime::numberVirtualSpaces; ++k) setSpace(k, before);
    }

    operator String() const {
        String s("Current virtualSpace : ");
        s += ResourceAmountTime::currentVirtualSpace;
        s += "\nAmount Real : ";
        s += String(real_);
        s += "\nVirtual Space : ";
        for (int k = 0; k < spaces_.size(); ++k) {
            s += String(spaces_[k]);
            s += ' ';
        }
        s += "\namountRequirement";
        s += String(requirement_);
        s += '\n';
        return s;
    }

private:
    S real_;
    SimpleVector<S> spaces_;
    S requirement_;
    int marked_;
    int extreme_;
};
