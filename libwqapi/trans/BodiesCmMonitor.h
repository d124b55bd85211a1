// The bodies of the central manager's orders that come from its timers:
// a step's machines that may be down (MachineFailure 2, to the step's
// schedule daemon). A step's wall-clock limit (StepLimitCmd 90) is the
// start daemon's StepLimitBody (BodiesSchedd.h); VerifyStartdCmd (50)
// carries no body (EmptyBody). The wire form of each is listed in docs/protocol.md.
#pragma once

#include <vector>

#include "base/String.h"
#include "trans/TransBody.h"

namespace wq {

// The most machine names one MachineFailure carries.
inline constexpr int kMaxDownMachines = 4096;

// MachineFailure (2): the step identifier and the names of its machines
// that stopped reporting, a count first.
struct MachineDownBody : TransBody {
    String step;
    std::vector<String> machines;
    const char* name() const override;
    bool route(BodyRoute& r) override;
};

}  // namespace wq
