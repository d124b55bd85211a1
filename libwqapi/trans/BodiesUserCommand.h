// The bodies of the user commands that change steps at the central
// manager: Prio (38), Remove (39), OrderUser (41) and OrderJob (42) carry
// one parameter record each, as Hold (40) does (HoldBody); each is
// answered with one Ack (0 done, -1 refused for lack of rights) or, for a
// record the central manager refuses outright, not at all. The wire form is listed in
// docs/protocol.md.
#pragma once

#include "trans/TransBody.h"

class Element;

namespace wq {

// The record kind a user command's body carries (0 for a code that is no
// such command).
int user_command_parms_kind(int code);

struct UserCommandBody : TransBody {
    int code;
    Element* parms = nullptr;
    explicit UserCommandBody(int c) : code(c) {}
    const char* name() const override;
    bool route(BodyRoute& r) override;
};

}  // namespace wq
