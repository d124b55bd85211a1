// Outbound queues. A MachineQueue holds the outbound transactions for one
// destination (a host and port, or a Unix-domain path; stream or datagram)
// and sends them in order. The sending is done by the process's shared pool
// of sender threads (at most setSenderThreads of them, made as work needs
// them), which serve every queue in turn: a queue with work is handed to a
// free thread for one exchange at a time, so a process with a thousand
// destinations does not have a thousand threads. With setLanes a queue may
// have that many exchanges under way at once, each on a connection of its
// own.
//
// Sending. A sender connects, runs the connection's opening (stream
// sockets only, docs/protocol.md) and then, for each transaction in turn,
// writes the header and runs its do_command on the connection
// (OutboundTransAction::executeCommand). The connection is kept for the
// next transaction; once the queue has been empty for the idle time
// (setIdleTime, 5 seconds unless set) a sender sends the end-of-
// transmission command and closes it. An idle connection the peer has
// closed meanwhile is noticed before it is reused and replaced, without
// counting as a failure. Datagram queues send each transaction as one
// datagram, with no opening and no end of transmission.
//
// Failures. When the connection, the opening or the exchange fails (status
// 0 after do_command), the connection is closed and the transaction's
// reInit(failures) decides: REINIT_RESEND puts it back at the head of the
// queue, and the queue waits before its next attempt, with a back-off that
// starts at the initial delay and doubles with each consecutive failure up
// to the cap (setRetryBackoff; 1 s and 60 s unless set; time is read
// through thread/Clock.h); REINIT_GIVE_UP drops it. A success resets the
// back-off.
//
// Hooks. enQueue takes a reference on the transaction and calls its
// enqueued(queue) once; when it leaves the queue for good (sent, given up,
// withdrawn, or dropped when the queue ends) its dequeued() runs once and
// the queue's reference is released, which deletes a transaction nobody
// else holds. start() runs before each attempt, requeue() when a failed one
// goes back, cancel() when it is withdrawn unsent (cancel, purge). The
// sender runs the hooks and reInit under the run control where it is on
// (thread/Thread.h).
//
// Lanes. setLanes(n) lets up to n exchanges run at once, each on a
// connection of its own, from as many sender threads of the pool (an extra
// lane is made when several transactions that could go wait while every
// lane is busy, and lasts as long as the queue; the first free lane sends,
// so a light traffic stays on one connection). A key's transactions stay on one lane while its
// traffic lasts (until it has been quiet for two seconds). A
// transaction's orderKey() says what it must keep its order with: those of
// one key are sent one after another in the order queued, those of
// different keys may pass each other, and one with an empty key is sent
// alone, after everything queued before it and before everything queued
// after it. With one lane (the default) the queue is strictly serial.
//
// Blocking. block() holds every transaction on the queue (enQueue still
// accepts them) until unblock(); a transaction being sent is finished.
//
// Modes. setSynchronous(true) makes the queues built afterwards run on the
// caller's thread instead, for single-threaded programs: enQueue (and
// unblock) sends what is due at once; a transaction whose retry time has
// not come stays queued for the next call or for drain(); the connection is
// closed (after the end of transmission) when the queue runs empty, unless
// setKeepIdleSynchronous(true) keeps it for the idle time: then the next
// transaction within that time goes on it, and closeIdleConnections (which
// the single-threaded dispatcher calls between its waits) or the next use
// after that time closes it. A connection a process got from its parent by
// fork is never used or ended by the child: it opens one of its own. A
// LocalMachineQueue runs transactions one after another without a socket
// (do_command with no stream) and never resends.
//
// Reference counts. A queue starts with count 1 (its creator's). The last
// rel_ref waits for the exchanges under way, sends the end of transmission
// on each open connection and deletes the queue (released from a hook on a
// sender, the sender does that once the queue's exchanges are over);
// transactions still queued get dequeued() and are released. The pool
// itself is never destroyed: its threads may still wait while the process
// exits.
//
// Registry. forTarget/forPath give the one queue of this process for a
// destination, so every sender to a daemon shares its connection. These
// are what the process framework's queueNegotiator, queueCollector and
// queueStreamMaster use: for instance
//   MachineQueue* q = MachineQueue::forTarget(cmHost, cmPort, WQ_STREAM_SOCKET);
//   int accepted = q->enQueue(t, cmMachine);
//   q->rel_ref(nullptr);
// or in one call MachineQueue::sendTo(cmHost, cmPort, WQ_STREAM_SOCKET, t, cmMachine).
//
// Locks: the queue's own mutex is taken after the run control where that
// is on (enQueue is called with it held there) and is never held while a
// transaction's hook, reInit or do_command runs. The registry mutex is
// taken before a queue's, and a queue's before the pool's; so is the list
// of synchronous queues that closeIdleConnections walks.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/String.h"
#include "log/RefCount.h"
#include "thread/Semaphore.h"
#include "thread/Timer.h"
#include "trans/TransAction.h"

class FileDesc;
class WqStream;
class WqMachine;

class MachineQueue {
public:
    // Destination kinds: a Unix-domain path, a host and port, or none (a
    // local queue).
    enum DestinationKind { LOCAL_QUEUE = 0, UNIX_PATH = 1, HOST_PORT = 2 };

    // Runs the opening of a new stream connection; 1 accepted. The default
    // is wq::auth_client_open (net/Auth.h).
    using Opener = int (*)(WqStream& s, bool unixSocket);

    // ---- process-wide settings (read when a queue is built, unless said
    // otherwise) -------------------------------------------------------------
    // Back-off after failures: first delay and cap, in milliseconds (both at
    // least 1; the cap at least the first delay).
    static void setRetryBackoff(int initial_ms, int max_ms);
    // How long an unused connection stays open, in milliseconds (0 closes
    // it as soon as the queue is empty).
    static void setIdleTime(int ms);
    // Longest wait for a connection to be made, in milliseconds.
    static void setConnectTimeout(int ms);
    static void setSynchronous(bool on);
    static bool synchronous();
    // In synchronous mode, keeps an emptied queue's connection for the idle
    // time (off unless set; see Modes above). Whoever turns it on has
    // closeIdleConnections called now and then, so that no peer holds a
    // connection nobody uses.
    static void setKeepIdleSynchronous(bool on);
    // Closes (after the end of transmission) each synchronous queue's
    // connection that has been idle for the queue's idle time; a queue
    // that is sending at the moment is left alone.
    static void closeIdleConnections();
    // Most sender threads the process's pool runs at once (1..256; 64
    // unless set); a lower bound lets the threads above it end as they
    // come free. senderThreads() is how many there are now.
    static void setSenderThreads(int n);
    static int senderThreads();
    // Used for every new connection from now on; null restores the default.
    static void setOpener(Opener fn);
    // The address outgoing IP connections are made from (the machine this
    // process is); empty lets the system choose. Used from the next
    // connection on.
    static void setLocalAddress(const String& address);

    // A queue to a Unix-domain socket at `path`.
    MachineQueue(const char* path, SocketType type);
    // A queue to `host` (a machine name, resolved through the machine
    // registry when it names a configured machine, else a dotted address or
    // a resolvable name) at `port`.
    MachineQueue(const char* host, int port, SocketType type);
    MachineQueue(const MachineQueue&) = delete;
    MachineQueue& operator=(const MachineQueue&) = delete;

    // Accepts `t` for sending (see the top of this file); `m` is the machine
    // it is for (its counters count the exchange; may be null). 1 when
    // accepted. A queue that is ending refuses: it takes and releases a
    // reference, so a transaction nobody else holds is deleted, and
    // returns 0.
    int enQueue(OutboundTransAction* t, WqMachine* m);
    // Withdraws `t` when it is still queued (its cancel and dequeued run and
    // the queue's reference goes): 1. A transaction being sent is only
    // marked not to be sent again: 0; so is one not on this queue.
    int cancel(OutboundTransAction* t);
    // Withdraws every queued transaction as cancel does, and marks the one
    // being sent not to be sent again. Returns how many were withdrawn.
    int purge();
    void block();
    void unblock();
    void blockQueue() { block(); }
    void unBlockQueue() { unblock(); }
    bool blocked() const;

    // Reference count (see above); the label names the holder in the trace.
    int get_ref(const char* label);
    int rel_ref(const char* label);
    int refCount() const;

    // Transactions waiting (the one being sent not counted).
    int queued() const;
    // Waits until nothing is queued or being sent, at most timeout_ms of
    // real time (-1: no limit); in synchronous mode it sends what is queued
    // on the calling thread, waiting out back-off delays. 1 when the queue
    // became empty, 0 on time-out or while blocked.
    int drain(int timeout_ms);

    DestinationKind destinationKind() const { return kind_; }
    const String& path() const { return path_; }
    const String& host() const { return host_; }
    int port() const { return port_; }
    SocketType socketType() const { return type_; }
    // "path <path>", "port <port>" or "local <name>", as the traces tell it.
    String destination() const;
    bool isSynchronous() const { return sync_; }

    // Lets up to n (1..16) exchanges run at once (see the top); never
    // lowers what was set. No effect in synchronous mode.
    void setLanes(int n);
    int lanes() const;

    // This queue's own back-off (see setRetryBackoff).
    void setBackoff(int initial_ms, int max_ms);
    // Called on the sender thread (no queue lock held; under the run
    // control where it is on) after every failed exchange with how long,
    // in whole seconds, the exchanges have failed without a success
    // between; a success starts the count afresh. Set once: a later call leaves the first
    // hook in place (the queue is shared by all its senders).
    using FailureHook = void (*)(const String& host, int seconds);
    void setFailureHook(FailureHook hook);
    // The machine whose counters count exchanges of transactions queued
    // without one.
    void setMachine(WqMachine* m) { machine_ = m; }
    // Makes this queue's stream connections in place of the TCP connect
    // and the opening, for peers that prove who they are in another way
    // (TLS between clusters): given the destination's address, its port,
    // the local address to connect from and the time allowed, it returns a
    // connected descriptor (owned by the queue) or null with the reason.
    // No opening follows. Set once, like the failure hook.
    using Connector =
        std::function<FileDesc*(const String& address, int port, const String& local, int timeout_ms, String* why)>;
    void setConnector(Connector fn);

    // ---- registry ---------------------------------------------------------
    // The process's queue for a destination, made on first use; returned
    // with a reference taken for the caller (give it back with rel_ref).
    // Null for an empty host or path or a port outside 1..65535. A new
    // queue counts for `machine` when it is given (no registry search, so a
    // caller may hold a record's lock), else for the machine `host` names.
    static MachineQueue* forTarget(const char* host, int port, SocketType type, WqMachine* machine = nullptr);
    static MachineQueue* forPath(const char* path, SocketType type);
    // forTarget + enQueue + rel_ref; returns what enQueue returned (0, with
    // the transaction released, when no queue can be made).
    // `lanes` above 1 lets the queue run that many exchanges at once (setLanes).
    static int sendTo(const char* host, int port, SocketType type, OutboundTransAction* t, WqMachine* m, int lanes = 1);
    static int sendToPath(const char* path, SocketType type, OutboundTransAction* t, WqMachine* m);
    // Takes the destination's queue out of the registry and releases the
    // registry's reference (for a central manager that moved).
    static void dropTarget(const char* host, int port, SocketType type);
    static void dropPath(const char* path, SocketType type);
    // Releases every registered queue (at the end of a daemon).
    static void shutdownAll();

protected:
    struct LocalTag {};
    MachineQueue(LocalTag, const char* name);
    virtual ~MachineQueue();

    // Makes the first lane.
    void initQueue();

private:
    struct Entry {
        OutboundTransAction* t = nullptr;
        WqMachine* m = nullptr;
        int failures = 0;
        String key;  // the transaction's orderKey, read when queued
    };
    // One connection and the exchange on it. A sender takes the lane
    // (busy) for an exchange or to close the idle connection; only the
    // sender that holds it touches its connection.
    struct Lane {
        WqStream* conn = nullptr;
        EOTCmd* eot = nullptr;
        bool conn_open = false;  // mirrors conn != null for the choosing logic (under m_)
        pid_t conn_pid = 0;      // the process that opened conn
        int64_t idle_since_ns = 0;
        OutboundTransAction* in_flight = nullptr;  // under m_
        String key;                                // in_flight's key
        int index = 0;                             // its place in lanes_
        bool busy = false;                         // held by a sender (under m_)
    };
    class WakeEvent : public SynchronizationEvent {
    public:
        explicit WakeEvent(MachineQueue* q) : q_(q) {}
        void post_ready() override;

    private:
        MachineQueue* q_;
    };

    static constexpr int kMaxLanes = 16;
    friend class SenderPool;

public:
    // The lanes of the queues between a schedule daemon and its start
    // daemons, which carry the orders and reports of many steps at once.
    static constexpr int kStepLanes = 8;

private:
    void init_common();
    Lane* addLane_locked();
    void maybeAddLane_locked();
    // The first entry that `lane` may send now, given what is in flight and
    // where each key went last (end when none). With a null lane: how many
    // entries, up to `limit`, a new lane could send (`count`).
    std::deque<Entry>::iterator findNext_locked(const Lane* lane, int64_t now, int limit = 1, int* count = nullptr);
    // Whether `lane` may send `key` (one key stays on one connection while
    // its traffic lasts, so that a peer serving connections in parallel
    // sees each key's transactions on one).
    bool keyFitsLane_locked(const String& key, const Lane* lane, int64_t now) const;
    // Takes it for `lane`; a key that is not the lane's own is left to an
    // earlier free lane, so that the connections in use stay few.
    bool takeNext_locked(Lane& lane, Entry& e);
    void takeAt_locked(Lane& lane, std::deque<Entry>::iterator it, Entry& e, int64_t now);
    // The free lane that may send something now (null when none), with
    // the entry it would send.
    Lane* pick_locked(int64_t now, std::deque<Entry>::iterator* it);
    // A free lane whose connection has been idle for the idle time.
    Lane* idleLane_locked(int64_t now);
    bool keyInFlight_locked(const String& key) const;
    void armTimer_locked(int64_t deadline, int64_t now);
    // One visit of a pool thread: one exchange, or the close of an idle
    // connection.
    void serve();
    // Hands the queue to the pool when a sender has something to do now,
    // else arms the timer for the next time one will. `returning`: called
    // by a pool thread at the end of its visit (it takes the next queue
    // itself).
    void poke_locked(bool returning = false);
    // Whether nothing of the pool is on the queue or in it any more.
    bool quiet_locked() const { return !in_pool_ && active_ == 0; }
    void closeAll();
    // Sends what is due on the calling thread (synchronous mode).
    void runPending();
    // One attempt at sending e; then its fate (sent, requeued or dropped).
    void exchange(Lane& lane, Entry e);
    int attempt(Lane& lane, Entry& e);
    int runLocal(Entry& e);
    void finish(Lane& lane, Entry& e, bool ok);
    void leaveFlight_locked(Lane& lane);
    void release(Entry& e, bool withdrawn);
    // Connection handling (only the lane's thread touches its connection).
    int ensureConnection(Lane& lane, WqMachine* m);
    FileDesc* openSocket(const Connector& connector);
    void closeConnection(Lane& lane, bool sendEot);
    bool connectionStale(const Lane& lane) const;
    // Whether a synchronous queue's kept connection has been idle for the
    // idle time (under m_).
    bool idleExpired_locked(const Lane& lane, int64_t now) const;
    // Closes the first lane's connection when it has idled out, unless the
    // queue is sending or ending (synchronous mode). True when the queue
    // was released meanwhile and the caller is to delete it.
    bool closeIfIdle();
    int64_t backoffNs(int failures) const;
    void wake_locked() { poke_locked(); }
    void end();
    WqMachine* counterMachine(const Entry& e) const { return e.m ? e.m : machine_; }

    DestinationKind kind_;
    String path_;
    String host_;
    int port_ = 0;
    SocketType type_;
    bool sync_;
    WqMachine* machine_ = nullptr;

    mutable std::mutex m_;              // guards what follows
    std::condition_variable idle_cv_;   // drain waits here
    std::condition_variable quiet_cv_;  // the last rel_ref waits here for the senders
    std::deque<Entry> q_;
    std::vector<std::unique_ptr<Lane>> lanes_;  // grows only, under m_
    Lane* first_lane_ = nullptr;                // lanes_[0]: set before any thread runs
    int max_lanes_ = 1;
    struct KeyLane {
        int lane = 0;
        int64_t last_ns = 0;  // when its last exchange there began or ended
    };
    std::unordered_map<String, KeyLane> key_lanes_;  // only with more than one lane
    int in_flight_count_ = 0;
    bool barrier_in_flight_ = false;  // an exchange of an empty key runs
    bool in_pool_ = false;            // waits in the pool for a sender
    int active_ = 0;                  // senders serving the queue now
    int64_t timer_at_ns_ = 0;         // when the armed wake timer fires (0: none)
    bool blocked_ = false;
    bool stopping_ = false;
    bool running_sync_ = false;
    bool self_delete_ = false;
    int queue_failures_ = 0;        // consecutive failed exchanges
    int64_t first_failure_ns_ = 0;  // when the first of them failed
    FailureHook failure_hook_ = nullptr;
    Connector connector_;  // under m_
    int64_t retry_at_ns_ = 0;
    int backoff_initial_ms_;
    int backoff_max_ms_;
    int idle_ms_;
    int connect_timeout_ms_;

    RefCount refs_;

    WakeEvent wake_event_{this};
    Timer wake_timer_;  // after wake_event_: destroyed (and cancelled) first
};

// A queue without a destination: its thread runs each transaction's
// do_command (with no stream) in the order queued, and never resends.
class LocalMachineQueue : public MachineQueue {
public:
    explicit LocalMachineQueue(const char* name);

protected:
    ~LocalMachineQueue() override;
};
