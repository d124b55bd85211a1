// The process framework. Every daemon is one object of a class derived from
// WqNetProcess; the starter and the commands derive from WqSingleNetProcess.
// A program's main creates the object and calls its virtual main, which
// drives the object's virtual operations in this order:
//
//   initialize(argc, argv)   options (-f, -c dir, -C dir) and the command table
//   [fork unless -f]         a daemon detaches; -f keeps it in the foreground
//   config()                 entered and left holding "Configuration" for
//                            writing; the default reads the configuration (init_params,
//                            which also opens the log) and logs a banner
//   do_sec_setup()           security set-up (MUNGE is checked when the first
//                            TCP listener opens)
//   set_sigs()               signals, handled on the signal thread
//   startThreads()           listeners and the daemon's own threads
//   serve                    the main thread waits for good; the process ends
//                            when a thread calls exit(code)
//
// Which configured machine a process is: the environment variable
// WAVEQ_MACHINE names it, else the host name. Listeners bind to that
// machine's configured address (every address when it has none), and
// outbound connections are sent from it, so that several machines can share
// one host and still tell each other apart.
//
// Listeners. Each listening socket has one thread. A stream listener runs
// each accepted connection on a thread of its own (with a small stack,
// kConnectionStack). Every listener has budgets of its own
// (ConnectionLimits, from the settings): connections still in their
// opening, connections that passed it, and connections from one address; a
// connection past a budget is closed at once with a log line. The opening
// (the authentication of docs/protocol.md) has one deadline for all its
// reads and writes; then transactions follow one another: header (route
// flag, protocol version), then the command table's entry for the code.
// Between transactions a connection may idle for the descriptor timeout
// (FileDesc::default_timeout); once a transaction's first bytes arrive, the
// whole transaction has a deadline, and each of its records a size bound.
// Code 0 or end of file ends the connection; an unknown code, a header
// that cannot be read, a deadline passed or a record past its bound is
// logged and ends it too. A datagram listener reads one transaction per
// datagram and accepts only the codes registered as datagram codes.
//
// Sender validation: the peer's address is matched against the configured
// machines (their configured addresses, else their resolved names). A
// transaction from an address that matches none gets the validation-failure
// marker WQ_VALIDATION_FAILED as its machine, never null, and so runs only
// its validateFailure. Each command-table row declares who may send its
// code (trans/SenderRole.h); a sender its role does not admit is logged and
// its connection closed before any handler object is made. The
// administrator is the first name of WAVEQ_ADMIN (the account the system's
// own processes run as); a Unix-domain peer is on this machine, which must
// itself be configured.
//
// Authentication: MUNGE through the munged at MUNGE_SOCKET ($WAVEQ_MUNGE_SOCKET
// overrides it; empty: the library's default). A daemon whose first TCP
// listener finds munged unreachable ends with status 1 and a message that
// names the socket.
//
// Signals reach handleSighup() and the others on the signal thread, an
// ordinary thread: in a daemon it runs beside the serving threads, so a
// handler guards what it touches with that state's own locks (in the
// single-threaded frame it runs under the run control, never inside one of
// the frame's callbacks). The defaults: SIGTERM and SIGINT end the process
// in order with status 0 (shutdown: listeners closed, connections told to
// stop), SIGHUP rereads the configuration; the others do nothing; SIGPIPE
// is ignored.
//
// Threads: a daemon serves each connection on a thread of its own, and the
// run control (thread/Thread.h) is off, so the handlers of different
// connections run at the same time whatever their set_thread_control does;
// what they share is guarded by the locks below and by each daemon's own.
//
// Locks: "Configuration" (SemaphoreConfig) is the outermost. No lock is
// held across a transaction's socket reads and writes, so a reread (which
// takes the lock for writing) never waits for a client. What a handler may
// read without it: theConfig() (a counted snapshot), machineSettings()
// (for the length of a transaction, the snapshot that was current when it
// began; the framework keeps a counted reference to it), machine records
// by name or address (a record is never freed while the process runs).
// A reread rewrites a machine record's configured values (features, pools,
// speed, limits) in place: a handler that reads them takes the lock for
// reading around that read only, never around its socket I/O. The framework's own mutexes (connections,
// budgets, sender directory) are innermost and never held while a handler
// runs.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/String.h"
#include "net/Listener.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"
#include "net/TransactionCodes.h"
#include "trans/CommandDriver.h"
#include "trans/TransBody.h"

class ConfigSnapshot;
class SettingSource;
class SslSecurity;
class WqStream;
class FileDesc;
class Machine;
class WqMachine;
class Step;
class OutboundTransAction;
class NetRecordStream;
class InboundProtocol;
class GangSchedulingMatrix;
class WqSwitchAdapter;
class WqConfig;

// Names the library keeps for the daemons: program names (log keyword
// stems in upper case), service names and Unix-domain socket file names
// (relative to the communication directory).
extern const char* const cmName;
extern const char* const cmName_DCE;
extern const char* const scheddName;
extern const char* const scheddName_DCE;
extern const char* const startdName;
extern const char* const startdName_DCE;
extern const char* const starterName;
extern const char* const starterName_DCE;
extern const char* const masterName;
extern const char* const masterName_DCE;
extern const char* const kbddName;
extern const char* const kbddName_DCE;
extern const char* const NegotiatorService;
extern const char* const NegotiatorCollectorService;
extern const char* const ScheddService;
extern const char* const ScheddStatusService;
extern const char* const ScheddSslService;
extern const char* const StartdService;
extern const char* const MasterService;
extern const char* const NegotiatorUnixStreamFileName;
extern const char* const StartdUnixStreamFileName;
extern const char* const StartdUnixDgramFileName;

// The bounds of the connections a daemon serves; each is a setting of
// docs/settings.md ("Connections"), read again at every configuration read.
// A bound applies to connections that begin after it was read.
struct ConnectionLimits {
    // Connections one listener serves at once once they passed their
    // opening (MAX_CONNECTIONS_PER_LISTENER).
    int per_listener = 1024;
    // Connections of one listener still in their opening
    // (MAX_CONNECTION_OPENINGS); those from addresses no configured machine
    // has may take half of them, so that strangers cannot keep the
    // machines out.
    int openings_per_listener = 128;
    // Connections from one IP address on one listener still in their
    // opening (MAX_CONNECTIONS_PER_ADDRESS); Unix-domain ones are not
    // counted. Once authenticated a connection counts for its user instead.
    int per_address = 64;
    // Authenticated connections of one uid on one listener
    // (MAX_CONNECTIONS_PER_USER). The daemons' own (root or the
    // administrator, from a configured machine or this one's Unix sockets)
    // count apart, with a share of per_listener of their own, so that no
    // user's connections take another user's or a daemon's place.
    int per_user = 64;
    // The deadline of a connection's whole opening (CONNECTION_OPENING_TIMEOUT).
    int opening_timeout_ms = 5 * 1000;
    // The deadline of a whole transaction, from its first bytes to the
    // handler's end (TRANSACTION_TIMEOUT).
    int transaction_timeout_ms = 300 * 1000;
    // Most bytes of one record a connection sends (MAX_RECORD_SIZE).
    unsigned long long max_record = 16ull << 20;

    // The bounds `settings` gives (the defaults above for what it does not
    // set, or for a value out of range, which `problems` then names).
    static ConnectionLimits from(const SettingSource* settings, String* problems = nullptr);
};

class NetProcess {
public:
    // The defaults of ConnectionLimits, for code that has no configuration.
    static constexpr int kOpeningTimeoutMs = 5 * 1000;
    // Stack of a connection thread: handlers decode records into the heap,
    // so a small stack (a sixteenth of the system's default; only what is
    // touched is resident) lets a daemon hold a thousand idle connections
    // and leaves room for the log's and the store's buffers below a handler.
    static constexpr size_t kConnectionStack = 512 * 1024;

    // `mode`: 1 for a daemon, 2 for a single-threaded process (the
    // starter); kept for the program, the framework does not depend on it.
    explicit NetProcess(int mode);
    virtual ~NetProcess();
    NetProcess(const NetProcess&) = delete;
    NetProcess& operator=(const NetProcess&) = delete;

    static NetProcess* theNetProcess;

    // ---- virtual operations, in table order -------------------------------

    // The start-up sequence above, then serving; a daemon's main does not
    // return (WqSingleNetProcess's returns when startThreads does).
    virtual int main(int argc, char** argv);
    // Serve one accepted connection / one listener (the threads' bodies).
    virtual void acceptStreamConnection(InetListenInfo* info);
    virtual void acceptUnixConnection(UnixListenInfo* info);
    // Starts nothing unless overridden.
    virtual void startThreads() {}
    virtual void listen() {}
    // Orderly end: shutdown(), a last log line, then the process ends with
    // `code` (without running static destructors while threads still run).
    virtual void exit(int code);
    // Parses -f, -c dir, -C dir (other options are left to the program) and
    // prepares the command table.
    virtual void initialize(int argc, char** argv);
    virtual void config() {}
    // Registers SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1 and SIGUSR2 and
    // ignores SIGPIPE.
    virtual void set_sigs();
    // Logs a usage line and ends with status 1.
    virtual void usage();
    // The sending machine of a connection: its configured machine, or
    // WQ_VALIDATION_FAILED. Never null.
    virtual Machine* validate(WqStream& stream, Socket* socket);
    // The configured machine at a peer address, or WQ_VALIDATION_FAILED;
    // the machine of Unix-domain peers (this one, when it is configured).
    // Never null.
    virtual Machine* validateAddress(const String& address) { return WQ_VALIDATION_FAILED; }
    virtual Machine* localMachine() { return WQ_VALIDATION_FAILED; }
    // The sender of a connection on an SSL listener, whose TLS handshake
    // proved that it holds the key of cluster `id.cluster`: fills the role
    // bits of `id` and returns the machine record of the schedule daemon of
    // that cluster at `id.address`, or WQ_VALIDATION_FAILED when the address
    // is none of that cluster's configured schedule daemons (or the cluster
    // is not configured, or is this one). Never null.
    virtual Machine* validateClusterPeer(PeerIdentity& id) { return WQ_VALIDATION_FAILED; }
    virtual int protocol_recovery(NetRecordStream&, InboundProtocol&) { return 0; }
    virtual const char* netprocessService() { return ""; }
    // The stream port; 0 lets the system choose a free one.
    virtual int netprocessStreamPort() { return 0; }
    // 0: no datagram listener.
    virtual int netprocessDgramPort() { return 0; }
    // null: no Unix-domain listener of that kind.
    virtual const char* netprocessUnixPath() { return nullptr; }
    virtual const char* netprocessUnixDgramPath() { return nullptr; }
    virtual const char* myName() { return "NetProcess"; }
    virtual const char* myDebugName() { return "netprocess_debug"; }
    // Told when a listener has opened its socket (rc 0) or failed to.
    virtual void handleOpenReturn(int rc) {}

    // ---- listeners --------------------------------------------------------

    // Each opens the socket, reports to handleOpenReturn and starts the
    // listener's thread; 0 on success, -1 (logged) on failure. The
    // argument-less forms use the process's own listeners and the
    // netprocess* ports and paths.
    int startStreamConnectionThread();
    int startStreamConnectionThread(InetListenInfo& info);
    int startDgramConnectionThread();
    int startDgramConnectionThread(InetListenInfo& info);
    int startUnixConnectionThread();
    int startUnixConnectionThread(UnixListenInfo& info);
    int startUnixDgramConnectionThread();
    int startUnixDgramConnectionThread(UnixListenInfo& info);
    // The SSL security object that listeners of the SSL kind take their TLS
    // keys from (null: none; such a listener then refuses every connection).
    std::shared_ptr<SslSecurity> sslSecurity() const;
    void setSslSecurity(std::shared_ptr<SslSecurity> security);
    // Opens a Unix-domain listening socket without serving it (the caller
    // accepts); 0, or -1 with errno set.
    int openUnixSocket(UnixListenInfo& info);

    InetListenInfo& streamListener() { return stream_listener_; }
    InetListenInfo& dgramListener() { return dgram_listener_; }
    UnixListenInfo& unixListener() { return unix_listener_; }
    UnixListenInfo& unixDgramListener() { return unix_dgram_listener_; }

    // Serves the transactions of one connection until code 0, end of file,
    // an unknown code or a failed transaction; the stream's peer identity
    // must be set. `sender` is the validated machine (or the marker).
    void serveTransactions(WqStream& stream, Machine* sender, const char* peer);
    // The same with a table of the caller's (a listener of its own codes).
    void serveTransactions(WqStream& stream, Machine* sender, const char* peer, const CommandTable& table);
    // Serves the next transaction of the connection with `table`: its
    // header, the sender's role, the handler. False when the connection
    // ends (code 0, end of file, an unknown code, a refused sender or a
    // failed transaction). `lastVersion` starts at -1 for a connection. A
    // dispatcher calls it whenever the connection is readable, so that a
    // peer that keeps its connection open never holds the dispatcher.
    bool serveNextTransaction(WqStream& stream, Machine* sender, const char* peer, const CommandTable& table,
                              int& lastVersion);
    // Handles one datagram (header and contents in `bytes`).
    void serveDatagram(const char* bytes, size_t len, Machine* sender, const PeerIdentity& id, const char* peer);

    // ---- command table ----------------------------------------------------

    // Makes the command table when there is none (for the program
    // commandProgram() names).
    void initCommandTable();
    CommandTable* commandTable() { return command_table_.get(); }
    // Replaces the table (the framework owns it from now on).
    void setCommandTable(CommandTable* table);
    // The program whose code names the table takes.
    virtual wq::Program commandProgram();
    // Codes a datagram listener accepts.
    void setDatagramCode(int code, bool on = true);
    bool datagramCode(int code) const;
    // The context pointer handlers receive; null unless set.
    void setCommandContext(void* context) { command_context_ = context; }

    // Whether the peer is a daemon: an authenticated uid of 0 or the
    // administrator's, from a configured machine.
    virtual bool daemonPeer(const PeerIdentity* id, const Machine* sender);
    // Records the protocol version of the daemons on `machine` from a
    // transaction header that a daemon's connection sent (WqMachine's
    // current and last known version); other senders leave it alone.
    void notePeerVersion(const PeerIdentity* id, Machine* machine, int version);
    // Whether the sender may run the transaction of `entry` (its declared
    // role); a refusal is logged with `what` ("Transaction", "Datagram"),
    // the name, code, peer address and uid. `sender` is a validated machine.
    bool admitSender(const CommandTableEntry& entry, int code, const PeerIdentity* id, const Machine* sender,
                     const char* peer, const char* what);
    // The starters this daemon launched (the launcher fills it).
    wq::LaunchedPids& launchedPids() { return launched_pids_; }
    // The record of the machine that is the central manager now; none here.
    virtual const Machine* activeCentralManagerMachine() { return nullptr; }
    // The administrator's uid (-1 when unknown).
    long adminUid() const { return admin_uid_.load(); }
    void setAdminUid(long uid) { admin_uid_.store(uid); }

    // ---- process state ----------------------------------------------------

    // Closes every listener, tells connections to stop and waits (at most
    // kHandlerDrainMs) for the handlers that run to end: their connections
    // can no longer be read or written, so none waits for its client. No
    // handler starts afterwards, so a daemon may take its records apart
    // once this returns. Idempotent. Does not end the process.
    void shutdown();
    static constexpr int kHandlerDrainMs = 10 * 1000;
    bool shuttingDown() const { return shutting_down_.load(); }
    // Chdir to the core directory (-C) so that a core dump lands there.
    int setCoreDir();

    const String& programPath() const { return program_path_; }
    const String& programName() const { return program_name_; }
    int foreground() const { return foreground_; }
    const String& coreDirectory() const { return core_dir_; }
    void setCommDirectory(const String& dir) { comm_dir_ = dir; }
    // Connections being served now (in their opening or past it).
    int activeConnections() const { return active_connections_.load(); }

    // The connection bounds (see ConnectionLimits); the configuration step
    // sets them from the settings.
    ConnectionLimits connectionLimits() const;
    void setConnectionLimits(const ConnectionLimits& limits);
    // Connections of `info` now in their opening and past it.
    int openingConnections(const ListenInfo& info) const;
    int servedConnections(const ListenInfo& info) const;

    // The configuration snapshot the transaction running on this thread
    // began with (null outside a transaction, or without a configuration).
    static const ConfigSnapshot* transactionConfig();

protected:
    // Reads the options the framework shares; other letters are skipped.
    void parse_common_options(int argc, char** argv);
    // The configuration a transaction keeps for its length (see
    // transactionConfig); none unless a derived class has one.
    virtual std::shared_ptr<const ConfigSnapshot> currentConfig() const { return nullptr; }

    String program_path_;
    String program_name_;
    int foreground_ = 0;
    String comm_dir_;
    String core_dir_;
    int mode_;
    int exit_code_ = 0;

    InetListenInfo stream_listener_;
    InetListenInfo dgram_listener_;
    UnixListenInfo unix_listener_;
    UnixListenInfo unix_dgram_listener_;

    // The address listeners bind to and connections are sent from ("" for
    // every address); set by the configuration step.
    String bind_address_;

private:
    friend struct ListenerThreads;
    int start_listener(ListenInfo& info, bool unix, bool datagram);
    void stream_listener_loop(ListenInfo* info);
    void dgram_listener_loop(ListenInfo* info);
    void serve_connection(Socket* sock, ListenInfo* info, const String& address, bool stranger, bool unix);
    // A connection on an SSL listener: the TLS handshake and the peer
    // cluster's check come first, before any record is read.
    void serve_tls_connection(Socket* sock, ListenInfo* info, const String& address, bool stranger);
    // Before a TCP listener opens: MUNGE must answer, else the process ends.
    void require_munged();
    void track(Socket* s, bool add);
    // Budgets: admit a new connection's opening; move it to the served
    // ones once it authenticated; give its places back at its end. Each
    // refusal is logged.
    struct Budget {
        int openings = 0;
        int stranger_openings = 0;         // of them, from unconfigured addresses
        int served = 0;                    // users' authenticated connections
        int served_daemons = 0;            // the daemons' own
        std::map<String, int> by_address;  // openings
        std::map<long, int> by_uid;        // users' authenticated connections
    };
    // Where a served connection is counted.
    struct Served {
        bool daemon = false;
        long uid = -1;
    };
    bool admit_opening(ListenInfo* info, const String& address, bool stranger);
    // Moves a connection that authenticated as `uid` from the opening
    // budgets to the served ones; false (its places given back) when its
    // user's or the listener's budget is full.
    bool admit_served(ListenInfo* info, const String& address, bool stranger, const char* peer, long uid,
                      Served& where);
    void release_opening(ListenInfo* info, const String& address, bool stranger);
    void release_served(ListenInfo* info, const Served& where);
    bool serve_next(WqStream& stream, Machine* sender, const char* peer, const CommandTable& table, int& last_version,
                    const PeerIdentity* id, const ConnectionLimits& limits, FileDesc* fd);
    // Runs one handler with the configuration pinned for its length.
    int run_entry(const CommandTableEntry* entry, WqStream& stream, Machine* machine);

    std::unique_ptr<CommandTable> command_table_;
    mutable std::mutex ssl_mutex_;
    std::shared_ptr<SslSecurity> ssl_security_;
    void* command_context_ = nullptr;
    wq::LaunchedPids launched_pids_;
    std::atomic<bool> datagram_code_[wq::kTransCodeCount] = {};
    std::atomic<long> admin_uid_{-1};

    std::atomic<bool> shutting_down_{false};
    // Handlers running now, and whether new ones may start (shutdown).
    std::mutex handlers_mutex_;
    std::condition_variable handlers_done_;
    std::atomic<int> running_handlers_{0};
    std::atomic<bool> handlers_stopped_{false};
    std::atomic<int> active_connections_{0};
    std::atomic<bool> munged_checked_{false};
    mutable std::mutex conn_mutex_;
    std::set<Socket*> connections_;
    std::map<const ListenInfo*, Budget> budgets_;
    ConnectionLimits limits_;
    std::mutex listeners_mutex_;
    std::vector<ListenInfo*> listeners_;
};

// What the framework knows of each daemon that lives on the skeleton below:
// its name, the middle line of its start-up banner and its listening ports.
struct DaemonPortSpec {
    const char* keyword = nullptr;  // the setting that gives the port; null: no port
    const char* service = nullptr;  // the listener's service name
    int dflt = 0;                   // without a configuration, or when the setting is unset
    bool datagram = false;
};
struct DaemonSpec {
    wq::Program program;
    const char* name;    // myName()
    const char* banner;  // "**          WAVEQ_SCHEDD STARTING UP          **"
    // The star lines above and below it; 0: as wide as the banner.
    int bannerStars;
    // The first stream port is the main listener (netprocessStreamPort); a
    // datagram port is the datagram listener; further stream ports get
    // listeners of their own.
    DaemonPortSpec ports[2];
};
// The row of `program` (central manager, schedule daemon, start daemon,
// master, keyboard daemon); null for the others.
const DaemonSpec* daemon_spec(wq::Program program);
// Every row, in the order above.
const std::vector<DaemonSpec>& daemon_specs();

// The life of a daemon (DaemonLife.cpp). The framework's main drives it:
//
//   config()        init_params, "Starting up as machine ...", then
//                   daemonConfig() (stores, records), then the banner; entered
//                   holding "Configuration" for writing
//   startThreads()  the listeners of the daemon's ports (and its Unix paths),
//                   then daemonStartup() (threads, timers, first messages).
//                   Outbound transactions queued before the listeners serve
//                   are held and sent once they do, so a peer's answer always
//                   finds the daemon listening.
//   SIGTERM/SIGINT  requestShutdown: the orderly end on a thread of its own,
//                   so the signal thread stays free; a second request ends the
//                   process at once. The sequence: daemonShutdownBegin() (notices
//                   while handlers may still run), "Configuration" for writing
//                   (held to the end), the framework's shutdown (listeners
//                   closed), daemonShutdown(), "Exiting with status N.". A
//                   sequence that has not ended by shutdownDeadline() ends the
//                   process anyway, with a log line.
//   SIGHUP          requestReconfig: on a thread of its own (never the signal
//                   thread, which must stay free for a SIGTERM while a reread
//                   waits), init_params under "Configuration" for writing, then
//                   daemonReconfig(); requests during a reread coalesce into
//                   one more.
// A daemon on the skeleton overrides the hooks, not config or startThreads.
// WqSingleNetProcess keeps everything on its one thread.
class WqNetProcess : public NetProcess {
public:
    explicit WqNetProcess(int mode);
    ~WqNetProcess() override;

    static WqNetProcess* theWqNetProcess;

    // How long the orderly end may take unless the daemon sets otherwise.
    static constexpr std::chrono::milliseconds kDefaultShutdownDeadline{90000};

    // ---- virtual operations, continued ------------------------------------

    void initialize(int argc, char** argv) override;
    // See the life above.
    void config() override;
    void startThreads() override;
    // Ends the process through the orderly end with `code` (at once during
    // it); does not return.
    void exit(int code) override;
    // The daemon's ports from its row: the first stream port, its service,
    // the datagram port (0 without one).
    const char* netprocessService() override;
    int netprocessStreamPort() override;
    int netprocessDgramPort() override;
    Machine* validateAddress(const String& address) override;
    Machine* localMachine() override;
    // From the cluster stanza of `id.cluster` (another cluster's): its
    // inbound_hosts and outbound_hosts, each name resolved.
    Machine* validateClusterPeer(PeerIdentity& id) override;
    virtual void init_printer(int kind);
    // The log settings of the daemon: the four keywords "<NAME>_LOG",
    // "<NAME>_DEBUG", "MAX_<NAME>_LOG" and "TRUNC_<NAME>_LOG_ON_OPEN" of
    // this machine, NAME being logName().
    virtual void form_logfilename(String& name);
    virtual String get_debugflags();
    virtual long long get_max_log_size();
    virtual int get_trunc_on_open();
    // Opens (or at a reconfiguration reopens) the log; standard error when
    // the daemon has no log setting.
    virtual void init_log();
    virtual void init_spool() {}
    virtual void init_execute() {}
    // 0 when `path` exists and its mode has every bit of `required` and no
    // bit of `forbidden`; -1 (logged) otherwise.
    virtual int check_path_permissions(const String& path, unsigned required, unsigned forbidden);
    virtual void init_userid() {}
    virtual void reinit_userid() {}
    virtual void init_accounting() {}
    virtual void init_cm() {}
    virtual void init_cm_recovery() {}
    // Reads (or rereads) the configuration: the machine registry with the
    // configured addresses, the sender directory, the administrator's uid,
    // the munged socket, then the log. At start-up a configuration file
    // with errors ends the process with status 1; a missing one leaves the
    // process on its defaults. A reread that fails keeps the old one.
    virtual void init_params();
    virtual void do_init_params() {}
    virtual void do_sec_setup() {}
    virtual void init_queues() {}
    virtual void set_daemon_port_numbers() {}
    virtual int minNCSVinstalled() { return 1; }
    // Queue a transaction for the central manager / its collector port.
    // 1 when queued; 0 (the transaction is given up) while no queue exists.
    virtual int queueNegotiator(OutboundTransAction* t);
    virtual int queueCollector(OutboundTransAction* t);
    // Queue a transaction for the master of machine `m` (this one when
    // null), on its configured master stream port.
    int queueStreamMaster(OutboundTransAction* t, WqMachine* m = nullptr);
    // The port of listener `index` of daemon `program` on machine `host`:
    // its setting for that machine (the settings table's default when it is
    // not written), the daemon table's default without a configuration; 0
    // for an empty host or a listener the daemon does not have. A port of 0
    // or less means the transaction is not sent.
    int daemonPortOn(const String& host, wq::Program program, int index = 0) const;
    // Queues `t` for that listener of daemon `program` on machine `m`,
    // counted for `m`. Without a machine or a port the transaction is
    // logged with `what` (its code's name when null) and dropped
    // (wq::drop_unsent). 1 when queued. `lanes` as MachineQueue::sendTo.
    int queueToDaemon(OutboundTransAction* t, WqMachine* m, wq::Program program, const char* what = nullptr,
                      int index = 0, int lanes = 1);
    // The primary central manager of the configuration ("" without one).
    String centralManagerName() const;
    // The machine that is the central manager now: the first configured one
    // until setActiveCentralManager names another (the NewCM notice, the
    // master's failover); "" without one. Orders of the central manager are
    // taken from that machine only.
    String activeCentralManager() const;
    void setActiveCentralManager(const String& name);
    // Its configured machine record (null when it names no configured machine).
    const Machine* activeCentralManagerMachine() override;
    virtual int transactionOrigin() { return 0; }
    virtual void cmRecovery(String cm, int seconds) {}
    virtual void check_orphan() {}
    virtual int statusUpdateAck(int status, Step*) { return status; }
    virtual const String& getProcessUidName() { return process_uid_name_; }
    virtual const char* myDCEName() { return ""; }
    virtual void newGangSchedulingMatrix(GangSchedulingMatrix*) {}
    virtual void failedToSendGangSchedulingMatrix(long) {}
    virtual void cancelGangSchedulingMatrix(long) {}
    // The communication directory: -c when given, else this machine's
    // configured "COMM".
    virtual const String& commDirectory();
    virtual void adapterFailure(WqSwitchAdapter*) {}
    virtual void adapterRecovery(WqSwitchAdapter*) {}
    virtual WqConfig* allocateConfig();
    virtual void set_reconfig_adapters() {}
    virtual int get_reconfig_adapters() { return 0; }
    virtual void clear_reconfig_adapters() {}
    virtual void set_dynamic_adapters() {}
    virtual int get_dynamic_adapters() { return 0; }
    virtual void clear_dynamic_adapters() {}
    virtual int switchTableIndex() { return 0; }
    virtual void sendRemoteMail(String&, String&, String&, String&, String*) {}
    virtual void sendLocalMailAdmin(String&, String&, String&, String&, String&) {}
    virtual void handleSigquit() {}
    virtual void handleSigint();
    virtual void handleSigterm();
    virtual void handleSighup();
    virtual void handleSigtstp() {}
    virtual void handleSigusr1() {}
    virtual void handleSigusr2() {}
    virtual void handleSigcont() {}
    virtual void handleSigpipe() {}

    // The keyword stem of the log settings: myName() in upper case.
    virtual String logName();

    // ---- the daemon's hooks (see the life above) -----------------------------
    virtual void daemonConfig() {}
    virtual void daemonStartup() {}
    virtual void daemonShutdownBegin() {}
    virtual void daemonShutdown() {}
    virtual void daemonReconfig() {}
    // This daemon's row; by default the table's row of commandProgram().
    virtual const DaemonSpec* daemonSpec();
    // The name the shutdown's lock trace lines carry.
    virtual const char* shutdownName() { return "void WqNetProcess::shutdown()"; }

    // ---- the life ------------------------------------------------------------
    // The orderly end with `code` on the shutdown thread; returns at once. A
    // second request while one runs ends the process at once with `code`.
    void requestShutdown(int code);
    // A configuration reread on the reread thread; returns at once.
    void requestReconfig();
    // True from the first shutdown request on.
    bool shutdownRequested() const { return shutdown_requested_.load(); }
    std::chrono::milliseconds shutdownDeadline() const { return shutdown_deadline_.load(); }
    void setShutdownDeadline(std::chrono::milliseconds d) { shutdown_deadline_.store(d); }
    // The port of `p`: its keyword in this machine's settings when set and
    // positive, else its default.
    int daemonPort(const DaemonPortSpec& p) const;
    // The listener of the row's port `index` (null when it has none or it
    // is not a further stream port).
    InetListenInfo* portListener(int index);
    // Logs the banner of the daemon's row (nothing without one).
    void logBanner();
    // True once startThreads has its listeners serving.
    bool listenersReady() const { return listeners_ready_.load(); }
    // Rereads completed since start (for tests and logs).
    int rereads() const { return rereads_.load(); }
    // Whether a reread runs now (its thread still uses this object).
    bool reconfigRunning() {
        std::lock_guard<std::mutex> g(reconfig_mutex_);
        return reconfig_running_;
    }
    // Flushes the log and ends the process with `code` at once.
    [[noreturn]] static void end_now(int code);

    // ---- framework services -----------------------------------------------

    // Registers `sig` so that the matching handle operation runs on the
    // signal thread. 0, or -1 for a signal that cannot be handled so.
    static int registerSignal(int sig);

    // The configured machine this process is, its record (made by the
    // configuration step; null before it) and its configured address (""
    // for none).
    const String& machineName() const { return machine_name_; }
    WqMachine* myMachine() const { return my_machine_; }
    const String& myAddress() const { return bind_address_; }
    // The configuration read by init_params (null before, or when the
    // process runs without a configuration file).
    std::shared_ptr<const ConfigSnapshot> theConfig() const;
    // This machine's settings (null without a configuration); inside a
    // transaction, those of the snapshot the transaction began with.
    const SettingSource* machineSettings() const;

    // The configured machine at `address` (a dotted address); null when
    // none matches.
    WqMachine* machineAt(const String& address) const;
    // Rebuilds the sender directory from the configuration (init_params
    // calls it).
    void rebuildSenderDirectory();

    // This machine's CPU-speed factor (its configured speed; 1.0 unless set).
    double getMachineFactor() const;

    // The log file now written ("" for standard error).
    const String& logFile() const { return log_file_; }

protected:
    static void signalDispatch(int sig);
    std::shared_ptr<const ConfigSnapshot> currentConfig() const override;

    String machine_name_;
    WqMachine* my_machine_ = nullptr;
    String process_uid_name_;
    String log_file_;
    bool configured_once_ = false;
    // The last read of init_params kept the configuration read before
    // (the files had errors or were gone): a reread then changed nothing.
    bool last_read_kept_ = false;
    // The configuration init_params read (see machineSettings), under
    // config_mutex_ (a plain mutex rather than the library's atomic
    // shared_ptr operations, whose lock pool the thread checker cannot see).
    std::shared_ptr<const ConfigSnapshot> config_;
    mutable std::mutex config_mutex_;

    // Set by WqSingleNetProcess: signals end and reread on the one thread.
    bool single_threaded_ = false;

private:
    // True once a listener serves (its address can no longer change).
    bool configured_once_listeners() const;
    int queue_to(OutboundTransAction* t, const String& host, const char* portKeyword, int dflt);
    void watchCentralManagerQueue(const String& host, const char* portKeyword, int dflt, SocketType type);
    int send_to(OutboundTransAction* t, const String& host, const char* portKeyword, int dflt);
    static void shutdown_body(void* self);
    static void reconfig_body(void* self);
    void run_shutdown();
    void run_reconfig();

    void release_held_outbound();

    std::atomic<bool> shutdown_requested_{false};
    std::atomic<int> life_exit_code_{0};
    std::atomic<std::chrono::milliseconds> shutdown_deadline_{kDefaultShutdownDeadline};
    // True while the start-up holds "Configuration" for writing on
    // startup_thread_ (config to startThreads). An exit there leaves the
    // lock held for good, so its shutdown must not wait for it
    // (exit_holds_config_).
    std::atomic<bool> startup_holds_config_{false};
    pthread_t startup_thread_{};
    std::atomic<bool> exit_holds_config_{false};
    std::atomic<bool> listeners_ready_{false};
    std::atomic<int> rereads_{0};
    std::mutex reconfig_mutex_;
    bool reconfig_running_ = false;
    bool reconfig_again_ = false;
    // Outbound transactions queued before the listeners serve.
    std::mutex held_mutex_;
    bool hold_outbound_ = false;
    struct HeldOutbound {
        OutboundTransAction* t;
        String host;
        const char* keyword;
        int dflt;
    };
    std::vector<HeldOutbound> held_;
    // The listeners of further stream ports (index: the row's port).
    std::unique_ptr<InetListenInfo> port_listeners_[2];

    mutable std::shared_mutex directory_mutex_;
    std::map<String, WqMachine*> by_address_;
    mutable std::mutex active_cm_mutex_;
    String active_cm_;  // "" until set: the first configured one
};

// The starter and the commands: no listener threads, everything on the
// calling thread. Descriptors registered with registerFd are served by
// dispatcher(), one callback at a time; signals are delivered through the
// framework under the run control, which the dispatcher holds except while
// it waits, so they never interleave with a callback.
class WqSingleNetProcess : public WqNetProcess {
public:
    explicit WqSingleNetProcess(int mode);
    ~WqSingleNetProcess() override;

    int main(int argc, char** argv) override;
    // Everything stays on the calling thread: no listeners of a row, and
    // exit ends the process where it is called.
    void startThreads() override {}
    void exit(int code) override;

    // Opens a Unix-domain listener and serves its connections from the
    // dispatcher, one at a time, with the command table. 0, or -1.
    int enableUnixConnection();
    int enableUnixConnection(UnixListenInfo& info);

    // Calls cb(arg) from the dispatcher whenever fd is readable; replaces an
    // earlier registration of fd. unregisterFd removes it.
    void registerFd(int fd, void (*cb)(void*), void* arg);
    void unregisterFd(int fd);
    // Serves the registered descriptors until stopDispatcher() or until
    // none is registered. Returns the number of callbacks run.
    long dispatcher();
    void stopDispatcher() { dispatch_stop_.store(true); }

private:
    static void unix_ready(void* info);
    struct Callback {
        void (*cb)(void*);
        void* arg;
    };
    std::mutex fds_mutex_;
    std::map<int, Callback> fds_;
    std::atomic<bool> dispatch_stop_{false};
};

// What a command-table row runs for a code whose handler is not built yet:
// it logs "<daemon>: Transaction <name> (code <n>) is not handled by this
// daemon yet.", skips the rest of the record, writes nothing back (so that
// no answer can read as accepted) and fails the transaction, which closes
// the connection at once. One class per code, so that each driver names
// its own code.
namespace wq {
int not_yet_handled(WqStream* s, int code);
}  // namespace wq

template <int Code>
class NotYetHandledInboundTransaction : public InboundTransAction {
public:
    NotYetHandledInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override { status_ = wq::not_yet_handled(stream(), Code); }
};

template <int Code>
constexpr CommandRow pendingCommandRow(wq::SenderRole role) {
    return {Code, role, &CommandDriver<NotYetHandledInboundTransaction<Code>>::run};
}

namespace wq {

template <size_t... Codes>
bool placeholder_run_of(CommandRun run, std::index_sequence<Codes...>) {
    return ((run == &CommandDriver<NotYetHandledInboundTransaction<static_cast<int>(Codes)>>::run) || ...);
}

// Whether a row runs the placeholder of some code (for the tests over the
// daemons' tables). It names every code's placeholder, so it is a template:
// instantiated only where it is called, beside the tables it looks at.
template <size_t Count = CommandTable::kSize>
bool is_placeholder_run(CommandRun run) {
    return run && placeholder_run_of(run, std::make_index_sequence<Count>{});
}

// The codes a table handles (with a handler, not the placeholder) for
// which the body catalogue declares no request body: every handled code
// has one, so this is empty for each daemon's table.
template <size_t Count = CommandTable::kSize>
std::vector<int> handled_codes_without_body(const CommandTable& table) {
    std::vector<int> out;
    for (int code = 0; code < static_cast<int>(Count); ++code) {
        const CommandTableEntry* e = table.lookup(code);
        if (e && !is_placeholder_run<Count>(e->run) && !make_body(code)) out.push_back(code);
    }
    return out;
}

}  // namespace wq
