// The central manager's answer to QueryClasses (119; the request is a
// QueryRequestBody): per job class the slots the cluster offers and the
// slots free now, with the limits that constrain them. Four lists of one
// length, each its count and then its entries, in the order class names,
// maximum slots, free slots, constraints; then the ending integer (1 for an
// administrator); one record. Constraint bits: 1 free slots limited by the
// machines' MAX_STARTERS, 2 maximum slots limited by MAX_STARTERS, 4 free
// slots limited by the class's MAXJOBS. The wire form is listed in
// docs/protocol.md.
#pragma once

#include <vector>

#include "base/String.h"
#include "trans/TransBody.h"

namespace wq {

inline constexpr unsigned kQueryClassesRouteFlag = 0x38000077u;  // 119
// Most classes an answer carries.
inline constexpr int kClassSlotsMaxClasses = 65536;

enum ClassSlotsConstraint : int {
    CLASS_FREE_BY_MAX_STARTERS = 1,
    CLASS_MAX_BY_MAX_STARTERS = 2,
    CLASS_FREE_BY_MAXJOBS = 4,
};

struct ClassSlotsAnswer : TransBody {
    std::vector<String> names;
    std::vector<int> maximum;
    std::vector<int> free;
    std::vector<int> constraints;
    int ending = 0;
    const char* name() const override { return "ClassSlotsAnswer"; }
    bool route(BodyRoute& r) override;
};

}  // namespace wq
