// Who is at the other end of a connection, as the connection's opening
// proved it. Permission checks use these ids, never a name in a record.
#pragma once

#include <sys/types.h>

#include "util/String.h"

struct PeerIdentity {
    enum Method { kNone = 0, kMunge = 1, kPeerCred = 2 };

    bool authenticated = false;
    Method method = kNone;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    String address;  // the peer's IP address in text form; empty on Unix sockets
    pid_t pid = 0;   // the peer's process on Unix sockets (SO_PEERCRED); 0 elsewhere
};
