// One authenticated connection from a command to a daemon: the central
// manager (its configured machine), or the schedule daemon or master of a
// host (this machine when none is named), from this machine's address. Shared by the
// query objects and the command objects.
#pragma once

#include "base/String.h"

class WqStream;

namespace wq {

// The stream of an authenticated connection, or null with the reason in
// `error` (the daemon is not configured, does not answer, or refused the
// connection's authentication). The caller deletes the stream.
WqStream* connect_daemon(int daemon, const char* host, String& error);

}  // namespace wq
