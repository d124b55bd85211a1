// JobStatus (63): a start daemon's report of a step's status on its
// machine, sent to the step's schedule daemon whenever that status
// changes. The schedule daemon applies it to the step's status record for
// the sending machine and runs its state machine. The wire form is listed
// in docs/protocol.md.
#pragma once

#include "base/String.h"
#include "trans/TransBody.h"

class Element;

namespace wq {

// The step identifier, its dispatch time as the start daemon knows it (0:
// any), then the machine's status (a Status record in element form). The
// receiver skips whatever follows in the record. Answered with one int in
// a record of its own (AckBody): 1 the report is applied, -1 it is
// ignored.
struct JobStatusBody : TransBody {
    String step;
    int dispatch_time = 0;
    Element* status = nullptr;
    const char* name() const override;
    bool route(BodyRoute& r) override;
};

}  // namespace wq
