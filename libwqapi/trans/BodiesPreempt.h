// The bodies of the central manager's preemption and termination orders to
// a schedule daemon: PreemptJob (95) suspends a step, JobTerminate (133)
// removes or vacates one. Both are answered with one Ack (1 accepted);
// their wire form is listed in docs/protocol.md.
#pragma once

#include "base/String.h"
#include "trans/TransBody.h"

namespace wq {

// PreemptJob (95), central manager → schedule daemon: the step to preempt
// and the step it makes room for ("" when a user ordered the preemption).
struct PreemptJobBody : TransBody {
    String step;
    String preempting_step;
    const char* name() const override;
    bool route(BodyRoute& r) override {
        return r.item("step", step, kMaxBodyNameLength) &&
               r.item("preempting_step", preempting_step, kMaxBodyNameLength);
    }
};

// JobTerminate (133), central manager → schedule daemon: the step, the
// user who asked for it, and the kind (0 remove; 1 vacate, 2 vacate and
// user hold, 3 vacate and system hold).
// The JobTerminate types: 0 remove, 1 vacate, 2 vacate and user hold, 3
// vacate and system hold, 4 the step was purged from the central manager
// while its schedule daemon was away (removed with no report and no mail).
inline constexpr int kTerminatePurged = 4;

struct JobTerminateBody : TransBody {
    String step;
    String user;
    int type = 0;
    const char* name() const override;
    bool route(BodyRoute& r) override {
        return r.item("step", step, kMaxBodyNameLength) && r.item("user", user, kMaxBodyNameLength) &&
               r.item("type", type);
    }
};

}  // namespace wq
