// The bodies of the start daemon's own codes: the schedd purge program's
// order (PurgeJob 16) and the start daemon's performance data (its answer
// to DaemonInfo 82, whose request is the query parameters,
// QueryRequestBody). The wire form of each is listed in docs/protocol.md.
#pragma once

#include "base/String.h"
#include "trans/TransBody.h"

class Element;

namespace wq {

// PurgeJob (16), from the schedd purge program standing in for a dead
// schedule daemon: the step, and the port of the program's own listener
// at the sending machine, where the step's status reports go from then
// on. Answered with one int (Ack): 1 the step is here, 0 it is not.
struct PurgeJobBody : TransBody {
    String step;
    int port = 0;
    const char* name() const override;
    bool route(BodyRoute& r) override { return r.item("step", step, kMaxBodyNameLength) && r.item("port", port); }
};

// The answer to DaemonInfo (82) at a start daemon: one StartdPerfData
// record, sent only when the request asks for it (the performance bit
// 0x80).
struct StartdPerfDataBody : TransBody {
    Element* record = nullptr;
    const char* name() const override { return "StartdPerfData"; }
    bool route(BodyRoute& r) override;
};

}  // namespace wq
