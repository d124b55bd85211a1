// Who may send a transaction. Every command-table row declares one sender
// role; the framework checks it against what the connection's opening
// proved (the uid, the peer pid on a Unix socket) and against the
// configured machine the peer's address matched, before any handler object
// is made. A refused sender gets one log line
//   "<daemon>: Transaction <name> (code <n>) from <address> (uid <u>) refused: only <role> may send it; ..."
// and its connection is closed.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>

#include "base/String.h"
#include "net/PeerIdentity.h"

class Machine;
class WqStream;

namespace wq {

enum class SenderRole : unsigned char {
    // Any authenticated user on a configured machine (the commands).
    User,
    // A daemon: uid 0 or the administrator's, on a configured machine.
    Daemon,
    // A daemon on the machine that is the central manager now (the first
    // configured one until a NewCM notice or a failover names another).
    CentralManager,
    // A daemon on this machine (the master of this machine).
    LocalMaster,
    // Either of the two above: an order that a master forwards where one
    // runs and the central manager sends itself where none does.
    CentralManagerOrLocalMaster,
    // A daemon; the handler then confirms that the machine is the step's own
    // schedule daemon or one of its start daemons (confirm_sender).
    StepDaemon,
    // A starter over the Unix socket whose pid this daemon launched.
    Starter,
    // Any configured machine, no credential needed: datagrams, which carry
    // none over UDP.
    AnyMachine,
    // A child of this process over a Unix socket on this machine (the
    // kernel's word: the peer's pid and its parent), such as a step's
    // process reporting to its starter.
    Child,
    // A schedule daemon of another cluster over the SSL listener: its
    // cluster key passed the TLS handshake and its address is one of that
    // cluster's configured inbound or outbound schedule daemons. No other
    // role admits such a peer, and this role admits no other.
    PeerCluster,
};

// The role in the refusal line: "only <text> may send it".
const char* sender_role_text(SenderRole role);

// What the framework knows of the sender of one transaction.
struct SenderFacts {
    const PeerIdentity* id = nullptr;
    // The configured machine the peer's address matched (null or the
    // validation-failure marker when none did).
    const Machine* machine = nullptr;
    // This daemon's own machine record (null when it is not configured).
    const Machine* local = nullptr;
    // The record of the machine that is the central manager now (null when
    // none is known or it is not a configured machine).
    const Machine* centralManager = nullptr;
    // The administrator's uid (-1 when unknown).
    long adminUid = -1;
    // Whether id->pid is a process this daemon launched.
    bool launched = false;
    // Whether id->pid is a child of this process.
    bool child = false;
};

// The parent of process `pid` (from the process table); -1 when unknown.
pid_t parent_of(pid_t pid);

// Whether `role` admits the sender.
bool sender_admitted(SenderRole role, const SenderFacts& facts);

// Whether two machine records are the same configured machine.
bool same_machine(const Machine* a, const Machine* b);

// The processes a daemon launched (its starters): the launcher adds a pid
// when the child starts and removes it when the child is reaped, so a reused
// pid is never taken for a starter. A launcher that learns the pid only once
// the child runs brackets the start with beginLaunch and endLaunch: a
// contains() meanwhile waits for the launches under way (at most a few
// seconds, without the run control), so the child's first words are not
// refused because its pid was not yet written down.
class LaunchedPids {
public:
    void add(pid_t pid);
    void remove(pid_t pid);
    bool contains(pid_t pid) const;
    void beginLaunch();
    // Adds `pid` when it is above 0 and ends one launch begun.
    void endLaunch(pid_t pid);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable launched_;
    std::set<pid_t> pids_;
    int launching_ = 0;
};

// For the handlers of StepDaemon rows, once they know the step: true when
// the sender is one of `allowed` (the step's schedule daemon, its start
// daemons); otherwise the refusal line is logged and false returned, and
// the handler ends with status 0, which closes the connection.
bool confirm_sender(WqStream& stream, const Machine* sender, int code, const Machine* const* allowed, size_t count);
inline bool confirm_sender(WqStream& stream, const Machine* sender, int code, const Machine* allowed) {
    return confirm_sender(stream, sender, code, &allowed, 1);
}

}  // namespace wq
