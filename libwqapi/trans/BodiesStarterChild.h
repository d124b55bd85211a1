// The bodies of the codes a step's own processes send to their starter on
// its step listener (".<step id>_child_sun" in the communication
// directory): a forked child's start-up failure and the process ids of the
// tasks. The wire form of each is listed in docs/protocol.md.
#pragma once

#include <vector>

#include "base/String.h"
#include "trans/TransBody.h"

namespace wq {

// Longest failure text a starter reads from its child.
inline constexpr int kMaxStartupFailureText = 64 * 1024;
// Most task process ids one update may carry.
inline constexpr int kMaxTaskPids = 65536;

// StarterFailure (87): the child's process id and why its program could
// not be started. Answered with one int (1, not examined).
struct StarterFailureBody : TransBody {
    int pid = 0;
    String message;
    const char* name() const override;
    bool route(BodyRoute& r) override {
        return r.item("pid", pid) && r.item("message", message, kMaxStartupFailureText);
    }
};

// TaskInstancePidsUpdateCmd (122): the process ids of the step's task
// instances in task order, as a counted list. Answered with one int (1).
struct TaskPidsBody : TransBody {
    std::vector<int> pids;
    const char* name() const override;
    bool route(BodyRoute& r) override;
};

}  // namespace wq
