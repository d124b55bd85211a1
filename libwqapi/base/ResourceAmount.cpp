/*
 * Keeps the timeline's shared counters and a process-wide table of system times. reset sizes the
 * table to the clamped number of spaces; setSystemTime may lengthen it without changing
 * numberVirtualSpaces.
 */
#include "base/ResourceAmount.h"

#include <vector>

int ResourceAmountTime::currentVirtualSpace = 0;
int ResourceAmountTime::numberVirtualSpaces = 0;

namespace {
using resource_detail::kMaxSpaces;

// Built on first use, so calls made during static initialisation find it ready.
std::vector<long long>& times() {
    static std::vector<long long> t;
    return t;
}
}  // namespace

void ResourceAmountTime::reset(int n) {
    numberVirtualSpaces = n < 0 ? 0 : (n > kMaxSpaces ? kMaxSpaces : n);
    currentVirtualSpace = 0;
    times().assign(static_cast<size_t>(numberVirtualSpaces), 0);
}

long long ResourceAmountTime::systemTime(int k) {
    return k >= 0 && static_cast<size_t>(k) < times().size() ? times()[static_cast<size_t>(k)] : 0;
}

void ResourceAmountTime::setSystemTime(int k, long long t) {
    if (k < 0 || k >= kMaxSpaces) return;
    if (static_cast<size_t>(k) >= times().size()) times().resize(static_cast<size_t>(k) + 1, 0);
    times()[static_cast<size_t>(k)] = t;
}
