// The class query's answer (trans/BodiesClassQuery.h).
#include "trans/BodiesClassQuery.h"

namespace wq {

namespace {

// A count within bounds, then the entries; a decode sizes the list by the count.
template <class T, class Item>
bool route_list(BodyRoute& r, const char* count_name, std::vector<T>& v, Item item) {
    int n = static_cast<int>(v.size());
    if (!r.item(count_name, n) || n < 0 || n > kClassSlotsMaxClasses) return false;
    v.resize(static_cast<size_t>(n));
    for (T& e : v)
        if (!item(e)) return false;
    return true;
}

}  // namespace

bool ClassSlotsAnswer::route(BodyRoute& r) {
    return route_list(r, "class_count", names,
                      [&](String& s) { return r.item("class_name", s, kMaxBodyNameLength); }) &&
           route_list(r, "maximum_count", maximum, [&](int& v) { return r.item("maximum_slots", v); }) &&
           route_list(r, "free_count", free, [&](int& v) { return r.item("free_slots", v); }) &&
           route_list(r, "constraint_count", constraints, [&](int& v) { return r.item("constraints", v); }) &&
           r.item("ending", ending);
}

}  // namespace wq
