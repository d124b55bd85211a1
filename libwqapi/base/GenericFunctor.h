// A member function of T, with its arguments bound, to call on the elements
// of a list: GenericFunctor<Step> f(&Step::refresh, now); f.apply(steps);
// An exception thrown by the member function leaves apply() at once.
#pragma once

#include <functional>
#include <tuple>
#include <utility>

#include "base/UiList.h"

template <class T>
class GenericFunctor {
public:
    template <class R, class... P, class... A>
    explicit GenericFunctor(R (T::*method)(P...), A&&... args)
        : call_([method, bound = std::make_tuple(std::forward<A>(args)...)](T* e) {
              std::apply([&](auto&... a) { (e->*method)(a...); }, bound);
          }) {}
    template <class R, class... P, class... A>
    explicit GenericFunctor(R (T::*method)(P...) const, A&&... args)
        : call_([method, bound = std::make_tuple(std::forward<A>(args)...)](T* e) {
              std::apply([&](auto&... a) { (e->*method)(a...); }, bound);
          }) {}
    virtual ~GenericFunctor() = default;

    void operator()(T* e) const {
        if (e) call_(e);
    }

    // Calls the member function on every element in list order; returns how
    // many elements it was called on.
    int apply(UiList<T>& list) const {
        int n = 0;
        UiLink* c = nullptr;
        while (c != list.tail()) {
            list.next(c);
            if (T* e = UiList<T>::elem(c)) {
                call_(e);
                ++n;
            }
        }
        return n;
    }

private:
    std::function<void(T*)> call_;
};
