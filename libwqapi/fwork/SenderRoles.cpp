// Declared senders: the check of a command-table row's sender role, the
// refusal line, the registry of launched starters and the machine that is
// the central manager now (see trans/SenderRole.h).
#include "trans/SenderRole.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "config/ConfigSnapshot.h"
#include "fwork/NetProcess.h"
#include "log/Debug.h"
#include "net/RefusalLog.h"
#include "records/Machine.h"
#include "thread/Thread.h"
#include "xdr/WqStream.h"

namespace wq {

namespace {

// Both null and the failed-validation mark count as no machine, so a lookup that found nothing can
// be handed on without a test of its own.
bool configured(const Machine* m) {
    return m && !wq_validation_failed(m);
}

// Root passes, and so does the administrator's uid when one is known. With adminUid 500, uids 0
// and 500 pass and 501 does not; with a negative adminUid only root is left.
bool daemon_uid(const SenderFacts& f) {
    if (!f.id || !f.id->authenticated) return false;
    return f.id->uid == 0 || (f.adminUid >= 0 && static_cast<long>(f.id->uid) == f.adminUid);
}

// The one refusal line of the framework and of confirm_sender.
void log_refusal(const char* what, const char* name, int code, const char* peer, const PeerIdentity* id,
                 const String& role, const char* outcome) {
    NetProcess* p = NetProcess::theNetProcess;
    // A peer that did not authenticate is logged as uid -1, whatever uid its identity holds.
    const long uid = id && id->authenticated ? static_cast<long>(id->uid) : -1L;
    String who = id && id->pid > 0 ? String::format("uid %ld, pid %d", uid, static_cast<int>(id->pid))
                                   : String::format("uid %ld", uid);
    // The key holds the peer and uid but not the command, so refusals of two different codes from
    // one peer under uid 500 share one key.
    const String key = String::format("%s (uid %ld)", peer ? peer : "", uid);
    ::log_refusal(key.c_str(), "%s: %s %s (code %d) from %s (%s) refused: only %s may send it; %s.\n",
                  p ? p->myName() : "NetProcess", what, name, code, peer, who.c_str(), role.c_str(), outcome);
}

}  // namespace

// Each text completes the sentence "only ... may send it" in the refusal line, so it must stay a
// plural or definite noun phrase.
const char* sender_role_text(SenderRole role) {
    switch (role) {
        case SenderRole::User:
            return "authenticated users";
        case SenderRole::Daemon:
            return "daemons";
        case SenderRole::CentralManager:
            return "the central manager";
        case SenderRole::LocalMaster:
            return "the master of this machine";
        case SenderRole::CentralManagerOrLocalMaster:
            return "the central manager or the master of this machine";
        case SenderRole::StepDaemon:
            return "the step's own schedule or start daemons";
        case SenderRole::Starter:
            return "starters this daemon launched";
        case SenderRole::AnyMachine:
            return "configured machines";
        case SenderRole::Child:
            return "the processes this one started";
        case SenderRole::PeerCluster:
            return "the schedule daemons of a configured cluster, over TLS";
    }
    return "nobody";
}

// Two nulls, or two failed validations, are equal pointers but no match: a central manager that is
// unknown therefore never equals an unknown sender.
bool same_machine(const Machine* a, const Machine* b) {
    // Records of configured machines are unique in the registry: the same
    // record is the same machine, whatever name a peer used.
    return configured(a) && configured(b) && a == b;
}

// Decides from the given facts alone and looks nothing up. The caller must fill the facts its role
// reads, as admitSender does; a machine that is null or failed validation makes the role's test
// fail.
bool sender_admitted(SenderRole role, const SenderFacts& f) {
    // This holds for all roles, so even an authenticated user or root is refused from a machine
    // that is not configured.
    if (!configured(f.machine)) return false;
    // TLS and the PeerCluster role belong together in both directions. A TLS peer is refused on an
    // AnyMachine row, and root authenticated by another method is refused on a PeerCluster row.
    const bool tls = f.id && f.id->authenticated && f.id->method == PeerIdentity::kTls;
    if (tls || role == SenderRole::PeerCluster)
        return tls && role == SenderRole::PeerCluster && !f.id->cluster.empty() &&
               (f.id->inbound_host || f.id->outbound_host);
    switch (role) {
        case SenderRole::AnyMachine:
            return true;
        case SenderRole::User:
            return f.id && f.id->authenticated;
        case SenderRole::Daemon:
        // Here a step daemon only has to be some daemon. Which machines belong to the step is for
        // confirm_sender to compare, once the caller has the list.
        case SenderRole::StepDaemon:
            return daemon_uid(f);
        case SenderRole::CentralManager:
            return daemon_uid(f) && same_machine(f.machine, f.centralManager);
        case SenderRole::LocalMaster:
            return daemon_uid(f) && same_machine(f.machine, f.local);
        case SenderRole::CentralManagerOrLocalMaster:
            return daemon_uid(f) && (same_machine(f.machine, f.centralManager) || same_machine(f.machine, f.local));
        case SenderRole::Starter:
            // Only the kernel's word counts: the peer credentials of a Unix
            // socket on this machine.
            return f.id && f.id->authenticated && f.id->method == PeerIdentity::kPeerCred && f.id->pid > 0 &&
                   f.launched && same_machine(f.machine, f.local);
        // Like Starter, this needs the socket's peer credentials, but it rests on the parent pid
        // instead of the launch registry.
        case SenderRole::Child:
            return f.id && f.id->authenticated && f.id->method == PeerIdentity::kPeerCred && f.id->pid > 0 && f.child &&
                   same_machine(f.machine, f.local);
        case SenderRole::PeerCluster:
            return false;  // decided above
    }
    return false;
}

// Gives -1 when the process is gone or its line cannot be parsed, which equals no real pid and so
// matches no parent.
pid_t parent_of(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return -1;
    char buf[512];
    // The state and parent pid stand near the start of the line, so cutting it at 511 bytes loses
    // nothing needed here.
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The command name may hold any byte: the fields follow its last ')'.
    const char* close = std::strrchr(buf, ')');
    int ppid = -1;
    char state = 0;
    // For "812 (a) b) S 77 ..." the scan starts after the second parenthesis and reads state S and
    // parent 77.
    if (!close || std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) return -1;
    return static_cast<pid_t>(ppid);
}

// A pid of zero or below, such as a failed fork's -1, is not stored. Adding a pid twice keeps one
// entry, so one remove is enough.
void LaunchedPids::add(pid_t pid) {
    std::lock_guard<std::mutex> g(mutex_);
    if (pid > 0) pids_.insert(pid);
}

void LaunchedPids::remove(pid_t pid) {
    std::lock_guard<std::mutex> g(mutex_);
    pids_.erase(pid);
}

// Answers at once when the pid is known or no launch is under way; otherwise it may block for up
// to five seconds. Callers must not hold a lock that a launcher needs.
bool LaunchedPids::contains(pid_t pid) const {
    if (pid <= 0) return false;
    std::unique_lock<std::mutex> lk(mutex_);
    if (pids_.count(pid) != 0) return true;
    if (launching_ == 0) return false;
    // A launch under way may be this very child's: its launcher may need
    // the run control to finish, so the wait is made without it.
    lk.unlock();
    const bool had = Thread::loseControl() != 0;
    lk.lock();
    // The wait ends when this pid arrives, when the last launch ends or after five seconds. With
    // two launches open, endLaunch(700) lowers the count to 1: a waiter for 700 returns true while
    // one for 800 waits on.
    launched_.wait_for(lk, std::chrono::seconds(5), [&] { return launching_ == 0 || pids_.count(pid) != 0; });
    // The set is asked again because the wait can also end by timeout or with launches that
    // brought other pids.
    const bool in = pids_.count(pid) != 0;
    // The mutex goes before the run control is taken back. A launcher holding the control could
    // otherwise block in endLaunch on the mutex while this thread blocks on the control.
    lk.unlock();
    if (had) Thread::gainControl();
    return in;
}

// Call this before the child can connect, and pair it with one endLaunch even when the launch
// fails. A count left above zero makes each query for an unknown pid wait its full five seconds.
void LaunchedPids::beginLaunch() {
    std::lock_guard<std::mutex> g(mutex_);
    ++launching_;
}

void LaunchedPids::endLaunch(pid_t pid) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        // The pid goes in under the same lock that lowers the count, so no waiter can see the
        // launch finished and its pid still absent.
        if (pid > 0) pids_.insert(pid);
        if (launching_ > 0) --launching_;
    }
    // Waiters may be asking for different pids, so all of them are woken to test their own.
    launched_.notify_all();
}

// Compares machines only; the uid is not looked at here. An empty list refuses everyone. On false
// the refusal is logged, and ending the connection is left to the caller.
bool confirm_sender(WqStream& stream, const Machine* sender, int code, const Machine* const* allowed, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (same_machine(sender, allowed[i])) return true;
    const PeerIdentity* id = stream.peer_identity();
    NetProcess* p = NetProcess::theNetProcess;
    const CommandTableEntry* e = p && p->commandTable() ? p->commandTable()->lookup(code) : nullptr;
    const char* peer = id && !id->address.empty() ? id->address.c_str() : "a local process";
    log_refusal("Transaction", e ? e->name.c_str() : trans_code_label(code), code, peer, id,
                String(sender_role_text(SenderRole::StepDaemon)), "the connection is closed");
    return false;
}

}  // namespace wq

// ---- the framework's side ----------------------------------------------------

bool NetProcess::daemonPeer(const PeerIdentity* id, const Machine* sender) {
    wq::SenderFacts f;
    f.id = id;
    f.machine = sender;
    f.adminUid = adminUid();
    return wq::sender_admitted(wq::SenderRole::Daemon, f);
}

// Gathers the facts the row's role needs, lets sender_admitted decide, and logs a refusal. The
// costlier facts, a wait for a launch or a read of /proc, are fetched only for the roles that use
// them.
bool NetProcess::admitSender(const CommandTableEntry& entry, int code, const PeerIdentity* id, const Machine* sender,
                             const char* peer, const char* what) {
    wq::SenderFacts f;
    f.id = id;
    f.machine = sender;
    f.adminUid = adminUid();
    switch (entry.role) {
        case wq::SenderRole::CentralManager:
            f.centralManager = activeCentralManagerMachine();
            break;
        case wq::SenderRole::LocalMaster:
            f.local = localMachine();
            break;
        case wq::SenderRole::CentralManagerOrLocalMaster:
            f.centralManager = activeCentralManagerMachine();
            f.local = localMachine();
            break;
        case wq::SenderRole::Starter:
            f.local = localMachine();
            // This may wait for a launch under way, so a starter that connects before its pid is
            // recorded is still admitted.
            f.launched = id && launched_pids_.contains(id->pid);
            break;
        case wq::SenderRole::Child:
            f.local = localMachine();
            // The parent is looked up only for a pid that came with socket credentials. It must be
            // this process itself: a grandchild does not pass.
            f.child =
                id && id->method == PeerIdentity::kPeerCred && id->pid > 0 && wq::parent_of(id->pid) == ::getpid();
            break;
        default:
            break;
    }
    if (wq::sender_admitted(entry.role, f)) return true;
    String role = wq::sender_role_text(entry.role);
    if (entry.role == wq::SenderRole::CentralManager) {
        auto* w = dynamic_cast<WqNetProcess*>(this);
        String cm = w ? w->activeCentralManager() : String();
        role += cm.empty() ? String(" (none is known)") : String::format(" (%s)", cm.c_str());
    }
    wq::log_refusal(what, entry.name.c_str(), code, peer, id, role,
                    std::strcmp(what, "Datagram") == 0 ? "it is dropped" : "the connection is closed");
    return false;
}

// Returns a copy, since the name may change as soon as the mutex is released.
String WqNetProcess::activeCentralManager() const {
    {
        std::lock_guard<std::mutex> g(active_cm_mutex_);
        if (!active_cm_.empty()) return active_cm_;
    }
    return centralManagerName();
}

void WqNetProcess::setActiveCentralManager(const String& name) {
    {
        // The lock ends with this block because activeCentralManager, called next, takes the same
        // mutex and would deadlock.
        std::lock_guard<std::mutex> g(active_cm_mutex_);
        active_cm_ = name;
    }
    // An empty name goes back to the first configured one.
    String now = activeCentralManager();
    dprintfx(D_ALWAYS, "%s: The central manager is now %s.\n", myName(), now.empty() ? "unknown" : now.c_str());
}

const Machine* WqNetProcess::activeCentralManagerMachine() {
    String name = activeCentralManager();
    // Holding the snapshot keeps the stanza found in it alive until its name has been used.
    std::shared_ptr<const ConfigSnapshot> snap = theConfig();
    if (name.empty() || !snap) return nullptr;
    // An alias finds its stanza; a name the configuration does not hold is
    // no machine at all, so nobody passes.
    const Stanza* st = snap->find_stanza(name.c_str(), StanzaType::Machine);
    return st ? Machine::find_machine(st->name().c_str()) : nullptr;
}
