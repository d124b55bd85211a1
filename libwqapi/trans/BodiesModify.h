// The central manager's answer to a refused modify request (ModifyJob 35
// from a command): after an Ack of -1 in a record of its own, one record
// with the refusal's code (-10 to -21) and the name it concerns (the step,
// or the user or group whose class the step may not take). A request is
// refused for one reason at a time, so the record carries one pair. An
// accepted request is answered with an Ack of 0 alone. The request itself,
// and the order the central manager forwards to the step's schedule
// daemon, are JobModifyBody (BodiesStepData.h).
#pragma once

#include "base/String.h"
#include "trans/TransBody.h"

namespace wq {

struct ModifyRefusalBody : TransBody {
    int code = 0;
    String subject;
    const char* name() const override { return "ModifyRefusal"; }
    bool route(BodyRoute& r) override;
};

}  // namespace wq
