// Who is at the other end of a connection, as the connection's opening
// proved it. Permission checks use these ids, never a name in a record.
#pragma once

#include <sys/types.h>

#include "base/String.h"

struct PeerIdentity {
    // kTls: a gateway of another cluster, proved by its cluster key in the
    // TLS handshake of the SSL listener; it has no uid of this cluster.
    enum Method { kNone = 0, kMunge = 1, kPeerCred = 2, kTls = 3 };

    bool authenticated = false;
    Method method = kNone;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    String address;  // the peer's IP address in text form; empty on Unix sockets
    pid_t pid = 0;   // the peer's process on Unix sockets (SO_PEERCRED); 0 elsewhere
    // kTls only: the cluster whose key the peer holds, and whether its
    // address is one of that cluster's configured inbound or outbound
    // schedule daemons (the role comes from here, never from a record).
    String cluster;
    bool inbound_host = false;
    bool outbound_host = false;
};
