// The daemons an earlier master left running on this machine (it was
// killed with SIGKILL, so nothing stopped them): a new master finds each by
// the port it listens on, makes sure it is one of ours (root's, running the
// configured program, and no live master its parent), stops it in order
// (SIGTERM, then SIGKILL after a grace period) and then starts its own.
// A daemon that a live master supervises is left alone: the new master
// then refuses to start, as before.
//
// The process table is read under `procRoot` (normally "/"), so that the
// tests can give it a table of their own.
#pragma once

#include <sys/types.h>

#include <vector>

#include "base/String.h"

namespace master {

// The pids of the processes holding a socket that listens on TCP `port`
// (on `address`, or on every address), from procRoot/proc/net/tcp and tcp6
// and the processes' descriptors.
std::vector<pid_t> listener_pids(const String& procRoot, const String& address, int port);

// What the process table says of `pid`.
struct ProcessFacts {
    bool found = false;
    uid_t uid = static_cast<uid_t>(-1);  // real uid
    uid_t euid = static_cast<uid_t>(-1);
    pid_t ppid = 0;
    String exe;  // what procRoot/proc/<pid>/exe leads to
};
ProcessFacts process_facts(const String& procRoot, pid_t pid);

// Whether `pid` is a daemon an ended master left: it runs as `uid` (real
// and effective), its executable is `program` (both resolved), and its
// parent is not a process running `masterExe`. `why` says what failed.
bool left_by_ended_master(const String& procRoot, pid_t pid, const String& program, uid_t uid, const String& masterExe,
                          String* why = nullptr);

// SIGTERM, then up to `graceMs` for its end; SIGKILL to it and its process
// group after that, and up to `graceMs` more. True when it has ended.
bool stop_left_daemon(pid_t pid, int graceMs);

}  // namespace master
