// The process framework's core: the start-up sequence, the listeners, the
// serving of connections and datagrams, and the orderly end (see
// fwork/NetProcess.h).
#include "fwork/NetProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "config/ConfigSnapshot.h"
#include "config/SemaphoreConfig.h"
#include "config/SettingSource.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "net/Auth.h"
#include "net/RefusalLog.h"
#include "net/SslSecurity.h"
#include "net/Tls.h"
#include "records/Machine.h"
#include "thread/KeptThreads.h"
#include "thread/Thread.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

// Takes a process from its command line to serving and to its end. main reads the options,
// detaches, runs the configuration step under the write lock and starts the listeners, which run
// on threads of their own. A stream listener counts an accepted connection against its budget and
// hands it to a connection thread, which authenticates the peer and serves its transactions in
// turn; a datagram is served on the listener's own thread. Both ways end in run_entry, the gate
// that shutdown closes and then waits on. conn_mutex_ guards the limits, the budgets and the set
// of open sockets.
const char* const cmName = "Negotiator";
const char* const cmName_DCE = "waveq/negotiator";
const char* const scheddName = "Schedd";
const char* const scheddName_DCE = "waveq/schedd";
const char* const startdName = "Startd";
const char* const startdName_DCE = "waveq/startd";
const char* const starterName = "Starter";
const char* const starterName_DCE = "waveq/starter";
const char* const masterName = "Master";
const char* const masterName_DCE = "waveq/master";
const char* const kbddName = "Kbdd";
const char* const kbddName_DCE = "waveq/kbdd";
const char* const NegotiatorService = "waveq_negotiator";
const char* const NegotiatorCollectorService = "waveq_negotiator_collector";
const char* const ScheddService = "waveq_schedd";
const char* const ScheddStatusService = "waveq_schedd_status";
const char* const ScheddSslService = "waveq_schedd_ssl";
const char* const StartdService = "waveq_startd";
const char* const MasterService = "waveq_master";
const char* const NegotiatorUnixStreamFileName = "negotiator_sun";
const char* const StartdUnixStreamFileName = "startd_sun";
const char* const StartdUnixDgramFileName = "startd_dgram_sun";

// The constructor points this at the newest object, and the destructor clears it only if it still
// points to the object being destroyed. It can be null, which not_yet_handled allows for.
NetProcess* NetProcess::theNetProcess = nullptr;

namespace {

// The heap argument of a listener thread. The thread body deletes it; start_listener does so only
// when the thread could not be started.
struct ListenerStart {
    NetProcess* process;
    ListenInfo* info;
};

// Carries an accepted connection from the listener to its connection thread. `stranger` is decided
// once, at accept, and travels along: the counters raised with it must be lowered with the same
// value, even if the configuration changes meanwhile. `address` is empty for a Unix socket.
struct ConnectionStart {
    NetProcess* process;
    Socket* socket;
    ListenInfo* info;
    String address;
    bool stranger;
    bool unix;
};

const char* peer_or_local(const String& address) {
    return address.empty() ? "a local process" : address.c_str();
}

// The snapshot the transaction on this thread runs with (see
// transactionConfig).
thread_local std::shared_ptr<const ConfigSnapshot> t_transaction_config;
// Handlers running on this thread (one that ends the process runs on).
thread_local int t_handlers = 0;

// Keeps the configuration of one transaction alive for its length, however
// many rereads come meanwhile; nested transactions (a handler that serves
// another) keep the outer one.
class ConfigPin {
public:
    // outer_ is initialised before the body runs, so it tells whether a pin existed before this
    // one. A null snapshot leaves the thread's pointer null, and a nested pin then counts as the
    // outermost and installs its own.
    explicit ConfigPin(std::shared_ptr<const ConfigSnapshot> snap) : outer_(t_transaction_config != nullptr) {
        if (!outer_) t_transaction_config = std::move(snap);
    }
    ~ConfigPin() {
        if (!outer_) t_transaction_config.reset();
    }
    ConfigPin(const ConfigPin&) = delete;
    ConfigPin& operator=(const ConfigPin&) = delete;

private:
    bool outer_;
};

// One bound of ConnectionLimits from its setting: an int of at least `least`
// (else the default, named in `problems`).
int limit_setting(const SettingSource* s, const char* keyword, int dflt, int least, String* problems) {
    // A missing source or keyword yields the default silently; only a value that is present and
    // unusable is reported.
    if (!s || !s->has(keyword)) return dflt;
    ConfigErrors errors;
    int v = s->getInt(keyword, &errors);
    // With `least` 1, a setting of 0 parses without error and is still refused: the default is
    // returned and the message names both the bound and the value used.
    if (errors.empty() && v >= least) return v;
    if (problems) {
        if (!problems->empty()) *problems += "; ";
        *problems += String::format("%s must be at least %d; %d is used", keyword, least, dflt);
    }
    return dflt;
}

}  // namespace

// Thread bodies with access to the framework's private parts.
struct ListenerThreads {
    // Copies the fields out and frees the argument before entering the loop, which lasts as long
    // as the listener does.
    static void stream(void* arg) {
        auto* s = static_cast<ListenerStart*>(arg);
        NetProcess* p = s->process;
        ListenInfo* info = s->info;
        delete s;
        p->stream_listener_loop(info);
    }
    static void dgram(void* arg) {
        auto* s = static_cast<ListenerStart*>(arg);
        NetProcess* p = s->process;
        ListenInfo* info = s->info;
        delete s;
        p->dgram_listener_loop(info);
    }
    // The unique_ptr keeps the argument until serve_connection returns, because that call takes
    // the address by reference into it.
    static void connection(void* arg) {
        std::unique_ptr<ConnectionStart> c(static_cast<ConnectionStart*>(arg));
        c->process->serve_connection(c->socket, c->info, c->address, c->stranger, c->unix);
    }
};

namespace {

// The threads that serve accepted connections (thread/KeptThreads.h): at
// most 32 wait for the next connection, each a minute at most. How many run
// at once is bounded by what the listeners admit (ConnectionLimits): a
// connection is never left waiting for a busy thread. Never destroyed:
// threads may still wait while the process exits.
KeptThreads<ConnectionStart*>& connectionThreads() {
    static auto* t = new KeptThreads<ConnectionStart*>([](ConnectionStart* c) { ListenerThreads::connection(c); },
                                                       "connection", 32, 60);
    return *t;
}

// The receive buffer of a served connection: a submitter's fragments are
// 64 KiB long, and a buffer of one fragment takes each in one read instead
// of sixteen. The bytes on the wire do not depend on it.
constexpr unsigned kServedReceiveSize = 64 * 1024;

}  // namespace

NetProcess::NetProcess(int mode) : mode_(mode) {
    theNetProcess = this;
}

NetProcess::~NetProcess() {
    // Connection threads use this object until they end: after a shutdown
    // they end quickly. (A daemon never gets here; it ends with exit.)
    shutdown();
    // Waits at most 500 rounds of 10 ms, five seconds in all. Each path that ends an accepted
    // connection must lower active_connections_ once, or this wait runs its full length.
    for (int i = 0; i < 500 && active_connections_.load() > 0; ++i) ::poll(nullptr, 0, 10);
    for (ListenInfo* l : {static_cast<ListenInfo*>(&stream_listener_), static_cast<ListenInfo*>(&dgram_listener_),
                          static_cast<ListenInfo*>(&unix_listener_), static_cast<ListenInfo*>(&unix_dgram_listener_)})
        l->close();
    if (theNetProcess == this) theNetProcess = nullptr;
}

// ---- start-up --------------------------------------------------------------

int NetProcess::main(int argc, char** argv) {
    // The options come first: foreground_ decides about the fork below, and core_dir_ is used by
    // setCoreDir.
    initialize(argc, argv);
    // Detaching has to come before startThreads, since fork copies only the calling thread and
    // listeners started earlier would be absent from the child.
    if (!foreground_) {
        // Detach: the parent ends at once, the child leads a new session.
        pid_t pid = fork();
        if (pid < 0) {
            dprintfx(D_ALWAYS, "%s: Cannot fork to detach: %s\n", myName(), strerror(errno));
            this->exit(1);
        }
        // _exit skips the exit handlers and the flushing of stdio, so output still buffered at the
        // fork is not written a second time by the parent.
        if (pid > 0) _exit(0);
        setsid();
        int nul = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (nul >= 0) {
            dup2(nul, 0);
            // If descriptor 0 was closed, open returns 0 itself and closing it would undo the
            // redirection; hence only a descriptor above 2 is closed. Standard output and error
            // are left as they were.
            if (nul > 2) ::close(nul);
        }
    }
    setCoreDir();
    // The configuration step installs new records: it holds the lock for
    // writing, as a reread does.
    SemaphoreConfig::global().p();
    config();
    // The security setup belongs to WqNetProcess only. It runs after config and still under the
    // write lock, before any listener exists.
    if (auto* w = dynamic_cast<WqNetProcess*>(this)) w->do_sec_setup();
    // Serving threads take the lock themselves, around each transaction.
    SemaphoreConfig::global().v();
    // The signals are arranged before startThreads because a new thread inherits the signal mask
    // of the thread that creates it.
    set_sigs();
    startThreads();
    // Serve: the other threads do the work. The process ends when one of
    // them calls exit (a daemon's shutdown may run long after the framework's
    // own shutdown, so the main thread never decides the end itself). The
    // registered signals are blocked here, so pause only returns for others.
    Thread::loseControl();
    for (;;) pause();
}

void NetProcess::parse_common_options(int argc, char** argv) {
    if (argc > 0 && argv && argv[0]) {
        program_path_ = argv[0];
        // "/usr/bin/prog" gives the name "prog"; an argv[0] without a slash is used whole.
        const char* slash = std::strrchr(argv[0], '/');
        program_name_ = slash ? slash + 1 : argv[0];
        dprintf_set_command(program_name_.c_str());
    }
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // Only options of a dash and one letter are looked at: "-f" passes, while "-", "-fc" and
        // "--f" are skipped. The tests stop at the terminating zero, so nothing beyond a short
        // argument is read. Letters not in the switch are passed over without a message.
        if (!a || a[0] != '-' || a[1] == '\0' || a[2] != '\0') continue;
        switch (a[1]) {
            case 'f':
                ++foreground_;
                break;
            case 'c':
                // ++i consumes the value, so that in "-c -f" the "-f" becomes the directory and
                // not the foreground option. A "-c" at the very end has no value and changes
                // nothing.
                if (i + 1 < argc) comm_dir_ = argv[++i];
                break;
            case 'C':
                if (i + 1 < argc) core_dir_ = argv[++i];
                break;
            default:
                break;
        }
    }
}

void NetProcess::initialize(int argc, char** argv) {
    parse_common_options(argc, argv);
    initCommandTable();
}

void NetProcess::usage() {
    dprintfx(D_ALWAYS, "%s: Usage: %s [-f] [-c <communication directory>] [-C <core directory>]\n",
             program_name_.c_str(), program_name_.c_str());
    this->exit(1);
}

// An empty core_dir_ means no -C was given, and the working directory stays. A failed change is
// logged and returned as -1; main goes on starting.
int NetProcess::setCoreDir() {
    if (core_dir_.empty()) return 0;
    if (::chdir(core_dir_.c_str()) != 0) {
        dprintfx(D_ALWAYS, "%s: Cannot change to the core directory %s: %s\n", myName(), core_dir_.c_str(),
                 strerror(errno));
        return -1;
    }
    return 0;
}

void NetProcess::set_sigs() {
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2}) WqNetProcess::registerSignal(sig);
    // A write to a peer that has closed its end must fail with EPIPE, which the connection code
    // can handle, instead of ending the process by SIGPIPE.
    if (Thread::origin_thread) Thread::origin_thread->ignore_signal(SIGPIPE);
}

// ---- the end ---------------------------------------------------------------

void NetProcess::shutdown() {
    // The first caller wins the exchange and does the work. Later callers return at once and do
    // not wait for it to finish, so the destructor may call this after an earlier shutdown.
    bool expected = false;
    if (!shutting_down_.compare_exchange_strong(expected, true)) return;
    dprintfx(D_ALWAYS, "%s: Shutting down.\n", myName());
    {
        std::lock_guard<std::mutex> g(listeners_mutex_);
        for (ListenInfo* l : listeners_) l->stop();
    }
    {
        // Idle connections wake and end; a handler that is running sees its
        // next read or write fail.
        std::lock_guard<std::mutex> g(conn_mutex_);
        // A connection whose thread adds itself to the set after this pass is not cut here;
        // serve_next finds shutting_down_ set and ends it before its first transaction.
        for (Socket* s : connections_) s->shutdown_io();
    }
    // No handler starts from now on; the running ones end soon. The run
    // control is given up meanwhile: a handler needs it to go on.
    const int own = t_handlers;
    int had = Thread::loseControl();
    int left;
    {
        // The flag also makes run_entry notify the condition variable. A handler that ended before
        // the flag was set sent no notice, but it had already lowered the count, which the
        // predicate reads before the first sleep.
        handlers_stopped_.store(true);
        std::unique_lock<std::mutex> g(handlers_mutex_);
        // Handlers on this very thread are allowed for, since waiting for them would only run into
        // the time limit. If one of three running handlers calls shutdown, own is 1: the wait ends
        // when the count is down to 1, and until then `left` would be 2.
        handlers_done_.wait_for(g, std::chrono::milliseconds(kHandlerDrainMs),
                                [&] { return running_handlers_.load() <= own; });
        left = running_handlers_.load() - own;
    }
    if (had) Thread::gainControl();
    if (left > 0)
        dprintfx(D_ALWAYS, "%s: %d transaction handlers still run after %d seconds; shutting down beside them.\n",
                 myName(), left, kHandlerDrainMs / 1000);
}

void NetProcess::exit(int code) {
    shutdown();
    dprintfx(D_ALWAYS, "%s: Exiting with status %d.\n", myName(), code);
    // _exit writes out neither the printer's buffer nor those of stdio. Both are flushed by hand,
    // after the last message, or that message could be lost.
    if (Printer* p = Printer::getDefPrinter()) p->flushPrint();
    std::fflush(nullptr);
    // Threads may still run: static destructors must not run under them.
    _exit(code);
}

// ---- command table ---------------------------------------------------------

wq::Program NetProcess::commandProgram() {
    const char* n = myName();
    struct {
        const char* name;
        wq::Program program;
    } const known[] = {
        {cmName, wq::Program::Negotiator},   {scheddName, wq::Program::Schedd}, {startdName, wq::Program::Startd},
        {starterName, wq::Program::Starter}, {masterName, wq::Program::Master}, {kbddName, wq::Program::Kbdd},
    };
    for (const auto& k : known)
        if (n && std::strcmp(n, k.name) == 0) return k.program;
    // An unknown or null name is no error and gets this program. A caller that needs to know
    // whether the process really is a given daemon must compare the name too, as daemonSpec does.
    return wq::Program::PurgeSchedd;
}

void NetProcess::initCommandTable() {
    // A table installed earlier through setCommandTable is kept.
    if (!command_table_) command_table_ = std::make_unique<CommandTable>(commandProgram());
}

// Takes ownership of the table and destroys the former one. Serving threads hold a reference to
// the table for as long as their connection lasts, so it has to be installed before the listeners
// start. With null, serveTransactions returns at once and datagrams are dropped.
void NetProcess::setCommandTable(CommandTable* table) {
    command_table_.reset(table);
}

void NetProcess::setDatagramCode(int code, bool on) {
    // A code outside the table is ignored.
    if (code >= 0 && code < wq::kTransCodeCount) datagram_code_[code].store(on);
}

// The code may come straight from a datagram's header, where it can have any 24-bit value, so the
// range is tested before the array is indexed.
bool NetProcess::datagramCode(int code) const {
    return code >= 0 && code < wq::kTransCodeCount && datagram_code_[code].load();
}

// ---- connection bounds -----------------------------------------------------

ConnectionLimits ConnectionLimits::from(const SettingSource* s, String* problems) {
    // Starts from the defaults of the struct and replaces each one whose setting is usable. A null
    // source thus gives the plain defaults.
    ConnectionLimits l;
    l.per_listener = limit_setting(s, "MAX_CONNECTIONS_PER_LISTENER", l.per_listener, 1, problems);
    l.openings_per_listener = limit_setting(s, "MAX_CONNECTION_OPENINGS", l.openings_per_listener, 1, problems);
    l.per_address = limit_setting(s, "MAX_CONNECTIONS_PER_ADDRESS", l.per_address, 1, problems);
    l.per_user = limit_setting(s, "MAX_CONNECTIONS_PER_USER", l.per_user, 1, problems);
    // The setting is in seconds and the field in milliseconds: 30 becomes 30000. The default is
    // divided first so that it passes through the same scaling, and so must be a whole number of
    // seconds to come out unchanged.
    l.opening_timeout_ms =
        1000 * limit_setting(s, "CONNECTION_OPENING_TIMEOUT", l.opening_timeout_ms / 1000, 1, problems);
    l.transaction_timeout_ms =
        1000 * limit_setting(s, "TRANSACTION_TIMEOUT", l.transaction_timeout_ms / 1000, 1, problems);
    // Read as 64 bits and so not through limit_setting, but with the same rule: 65536 is taken,
    // while 65535 or an unreadable value leaves the default and is named in `problems`.
    if (s && s->has(wq::setting::MAX_RECORD_SIZE)) {
        ConfigErrors errors;
        long long v = s->getInt64(wq::setting::MAX_RECORD_SIZE, &errors);
        if (errors.empty() && v >= 65536)
            l.max_record = static_cast<unsigned long long>(v);
        else if (problems)
            *problems += String::format("%sMAX_RECORD_SIZE must be at least 65536; %llu is used",
                                        problems->empty() ? "" : "; ", l.max_record);
    }
    return l;
}

// Returns a copy taken under the lock, so a caller works with one consistent set of bounds even if
// they are replaced while it runs.
ConnectionLimits NetProcess::connectionLimits() const {
    std::lock_guard<std::mutex> g(conn_mutex_);
    return limits_;
}

void NetProcess::setConnectionLimits(const ConnectionLimits& limits) {
    std::lock_guard<std::mutex> g(conn_mutex_);
    // Lower bounds close nothing that is already open; they are compared only when a connection
    // asks for admission.
    limits_ = limits;
}

int NetProcess::openingConnections(const ListenInfo& info) const {
    std::lock_guard<std::mutex> g(conn_mutex_);
    // Uses find because a mere question must not create a budget for a listener that has had no
    // connection.
    auto it = budgets_.find(&info);
    return it == budgets_.end() ? 0 : it->second.openings;
}

int NetProcess::servedConnections(const ListenInfo& info) const {
    std::lock_guard<std::mutex> g(conn_mutex_);
    auto it = budgets_.find(&info);
    // Daemons and other users are counted apart, so the total is the sum of both.
    return it == budgets_.end() ? 0 : it->second.served + it->second.served_daemons;
}

// Counts a new connection among the listener's openings. The bounds are all tested before any
// counter is raised, so a refusal leaves nothing to give back. After true, the places must be
// returned exactly once, by admit_served or by release_opening.
bool NetProcess::admit_opening(ListenInfo* info, const String& address, bool stranger) {
    std::unique_lock<std::mutex> g(conn_mutex_);
    Budget& b = budgets_[info];
    const ConnectionLimits l = limits_;
    if (b.openings >= l.openings_per_listener) {
        // The lock is dropped before logging so that a slow log holds up no other connection. From
        // here on only the copied limits are read, not the budget.
        g.unlock();
        dprintfx(D_ALWAYS, "%s: %d connections on %s are in their opening; a new one from %s is closed.\n", myName(),
                 l.openings_per_listener, info->identity().c_str(), peer_or_local(address));
        return false;
    }
    if (!address.empty()) {
        auto it = b.by_address.find(address);
        // by_address counts connections in their opening only, because admit_served takes the
        // address off again. Local peers have no address and skip this bound.
        if (it != b.by_address.end() && it->second >= l.per_address) {
            g.unlock();
            dprintfx(D_ALWAYS, "%s: %s has %d connections on %s; a new one is closed.\n", myName(), address.c_str(),
                     l.per_address, info->identity().c_str());
            return false;
        }
    }
    // Unconfigured addresses may fill only half of the openings, which leaves the rest to
    // configured machines: of 64 openings they get 32, of 5 they get 2, and of 1 they get that
    // one.
    const int strangers = l.openings_per_listener > 1 ? l.openings_per_listener / 2 : 1;
    if (stranger && b.stranger_openings >= strangers) {
        g.unlock();
        dprintfx(D_ALWAYS,
                 "%s: %d connections from unconfigured addresses on %s are in their opening; a new one from %s is "
                 "closed.\n",
                 myName(), strangers, info->identity().c_str(), address.c_str());
        return false;
    }
    if (!address.empty()) ++b.by_address[address];
    ++b.openings;
    if (stranger) ++b.stranger_openings;
    return true;
}

// Moves a connection from its opening to the served ones. The opening's places are given back even
// when the answer is false, so the caller must not call release_opening afterwards. `where`
// records the pool and uid that release_served needs later.
bool NetProcess::admit_served(ListenInfo* info, const String& address, bool stranger, const char* peer, long uid,
                              Served& where) {
    const long admin = adminUid();
    std::unique_lock<std::mutex> g(conn_mutex_);
    Budget& b = budgets_[info];
    // The opening is over: its places go back whatever comes next.
    --b.openings;
    if (stranger) --b.stranger_openings;
    if (!address.empty()) {
        auto it = b.by_address.find(address);
        // An address whose count falls to zero is erased, or the map would keep an entry for every
        // address ever seen.
        if (it != b.by_address.end() && --it->second <= 0) b.by_address.erase(it);
    }
    const ConnectionLimits l = limits_;
    where.uid = uid;
    where.daemon = !stranger && (uid == 0 || (admin >= 0 && uid == admin));
    // Root and the admin uid on a configured machine have a pool of their own, so that users who
    // fill the other cannot shut the daemons out. With per_listener 100, up to 100 of each are
    // served at once. A negative admin uid matches nobody; without that test, -1 would equal the
    // uid passed for TLS peers.
    if (where.daemon) {
        if (b.served_daemons >= l.per_listener) {
            g.unlock();
            dprintfx(D_ALWAYS, "%s: %d connections on %s are being served; the one from %s (uid %ld) is closed.\n",
                     myName(), l.per_listener, info->identity().c_str(), peer, uid);
            return false;
        }
        ++b.served_daemons;
        return true;
    }
    if (b.served >= l.per_listener) {
        g.unlock();
        dprintfx(D_ALWAYS, "%s: %d connections on %s are being served; the one from %s (uid %ld) is closed.\n",
                 myName(), l.per_listener, info->identity().c_str(), peer, uid);
        return false;
    }
    // The first connection of a uid creates its count at zero. Daemon connections have returned
    // above and are not held to per_user.
    int& mine = b.by_uid[uid];
    if (mine >= l.per_user) {
        g.unlock();
        dprintfx(D_ALWAYS, "%s: uid %ld has %d connections on %s; the one from %s is closed.\n", myName(), uid,
                 l.per_user, info->identity().c_str(), peer);
        return false;
    }
    ++mine;
    ++b.served;
    return true;
}

// Gives back the places of a connection that never reached admit_served: no thread could be
// started, or the opening failed. It must mirror the counters that admit_opening raised, with the
// same address and stranger flag.
void NetProcess::release_opening(ListenInfo* info, const String& address, bool stranger) {
    std::lock_guard<std::mutex> g(conn_mutex_);
    Budget& b = budgets_[info];
    --b.openings;
    if (stranger) --b.stranger_openings;
    if (!address.empty()) {
        auto it = b.by_address.find(address);
        if (it != b.by_address.end() && --it->second <= 0) b.by_address.erase(it);
    }
}

// Only for a connection to which admit_served said true, and with the `where` it filled in. The
// pool is read from there and not worked out again, so the counter lowered is the one that was
// raised.
void NetProcess::release_served(ListenInfo* info, const Served& where) {
    std::lock_guard<std::mutex> g(conn_mutex_);
    Budget& b = budgets_[info];
    if (where.daemon) {
        --b.served_daemons;
        return;
    }
    --b.served;
    auto it = b.by_uid.find(where.uid);
    if (it != b.by_uid.end() && --it->second <= 0) b.by_uid.erase(it);
}

// Null outside a handler, and also on a further thread that a handler starts, since the pin is per
// thread. The pointer holds only while the outermost handler on this thread runs.
const ConfigSnapshot* NetProcess::transactionConfig() {
    return t_transaction_config.get();
}

// Runs one handler, for streams and datagrams alike, with the current configuration pinned. Once
// shutdown has closed the gate the handler is not run and 0 is returned, which makes serve_next
// end the connection.
int NetProcess::run_entry(const CommandTableEntry* entry, WqStream& stream, Machine* machine) {
    // Counted before the look at the flag: a shutdown that set it either
    // sees this handler or this handler sees the flag.
    running_handlers_.fetch_add(1);
    auto end = [this] {
        running_handlers_.fetch_sub(1);
        if (handlers_stopped_.load()) {
            // Holding the mutex for the notice keeps it from falling between the waiter's look at
            // the count and its sleep, where it would be lost.
            std::lock_guard<std::mutex> g(handlers_mutex_);
            handlers_done_.notify_all();
        }
    };
    if (handlers_stopped_.load()) {
        end();
        return 0;
    }
    // Kept per thread so that a handler which itself calls shutdown is not waited for.
    ++t_handlers;
    int rc;
    {
        // The inner block drops the pin before end() reports the handler as gone, so the snapshot
        // is released while shutdown still counts this handler.
        ConfigPin pin(currentConfig());
        rc = entry->run(stream, machine, command_context_);
    }
    --t_handlers;
    end();
    return rc;
}

// ---- listeners -------------------------------------------------------------

void NetProcess::require_munged() {
    // One successful look is enough for the life of the process. A failure does not return to the
    // caller: it ends the process with status 1.
    if (munged_checked_.load()) return;
    String why;
    if (wq::auth_check_munged(&why) != 0) {
        dprintfx(D_ALWAYS, "%s: Not starting: %s. Connections are authenticated with MUNGE.\n", myName(), why.c_str());
        std::fprintf(stderr, "%s: Not starting: %s. Connections are authenticated with MUNGE.\n", myName(),
                     why.c_str());
        this->exit(1);
    }
    munged_checked_.store(true);
}

// The common start of all listeners: opens the socket, records the listener for shutdown and
// starts its loop. A listener that already serves gives 0, and a process that is shutting down
// gives -1, both without a call of handleOpenReturn. Otherwise that hook gets the result, be it
// the socket or the thread that failed.
int NetProcess::start_listener(ListenInfo& info, bool unix, bool datagram) {
    if (shutting_down_.load()) return -1;
    if (info.run_state.load() == ListenInfo::kServing) return 0;
    String why;
    Socket* sock = nullptr;
    if (unix) {
        // The flag alone decides the cast, so `unix` must be true exactly when info is a
        // UnixListenInfo. The typed overloads below see to that.
        auto& u = static_cast<UnixListenInfo&>(info);
        sock = Socket::listen_unix(datagram ? Socket::kUnixDgram : Socket::kUnixStream, u.path, u.owner_uid,
                                   u.owner_gid, u.mode, 128, &why);
    } else {
        auto& n = static_cast<InetListenInfo&>(info);
        // A TLS listener's peers prove themselves with their cluster keys.
        if (!datagram && info.kind != ListenInfo::kSsl) require_munged();
        String address = n.address.empty() ? bind_address_ : n.address;
        sock = Socket::listen_inet(datagram ? Socket::kUdp : Socket::kTcp, address, n.port, 128, &why);
        // Port 0 lets the system choose. The chosen port is written back into info, so that it can
        // be asked for and a later start of the same listener requests that port again.
        if (sock && n.port == 0) {
            n.port = sock->local_port();
            n.set_identity(String());  // "port N" again, with the real port
        }
        if (sock)
            dprintfx(D_ALWAYS, "%s: Listening on %s %s port %d.\n", myName(), address.empty() ? "*" : address.c_str(),
                     datagram ? "UDP" : "TCP", n.port);
    }
    if (!sock) {
        dprintfx(D_ALWAYS, "%s: Cannot listen on %s: %s\n", myName(), info.identity().c_str(), why.c_str());
        handleOpenReturn(-1);
        return -1;
    }
    if (unix) dprintfx(D_ALWAYS, "%s: Listening on %s.\n", myName(), info.identity().c_str());
    // A listener that is started again still holds the socket of its former run.
    delete info.socket;
    info.socket = sock;
    info.datagram = datagram;
    // Both flags must be set before the thread starts: the loop tests run_state first and would
    // end at once if it were not yet kServing.
    info.run_state.store(ListenInfo::kServing);
    info.loop_active.store(true);
    {
        std::lock_guard<std::mutex> g(listeners_mutex_);
        // A restarted listener is in the list already; a second entry would make shutdown stop it
        // twice.
        bool known = false;
        for (ListenInfo* l : listeners_) known = known || l == &info;
        if (!known) listeners_.push_back(&info);
    }
    auto* start = new ListenerStart{this, &info};
    String name = String::format("listener %s", info.identity().c_str());
    int rc = Thread::start(Thread::default_attrs, datagram ? &ListenerThreads::dgram : &ListenerThreads::stream, start,
                           0, name.c_str());
    if (rc < 0) {
        delete start;
        info.loop_active.store(false);
        // Without this step back, the next attempt would take the listener for a serving one and
        // return 0 without starting anything.
        info.run_state.store(ListenInfo::kIdle);
        dprintfx(D_ALWAYS, "%s: Cannot start the thread of listener %s.\n", myName(), info.identity().c_str());
        handleOpenReturn(-1);
        return -1;
    }
    handleOpenReturn(0);
    return 0;
}

int NetProcess::startStreamConnectionThread() {
    int port = netprocessStreamPort();
    // Negative means no stream port. 0 is passed on and becomes a port chosen by the system,
    // unlike the datagram case below.
    if (port < 0) return -1;
    stream_listener_.port = port;
    stream_listener_.service_name = netprocessService();
    return startStreamConnectionThread(stream_listener_);
}

int NetProcess::startStreamConnectionThread(InetListenInfo& info) {
    return start_listener(info, false, false);
}

int NetProcess::startDgramConnectionThread() {
    int port = netprocessDgramPort();
    // A datagram port must be given explicitly: 0 is refused as well as a negative value.
    if (port <= 0) return -1;
    dgram_listener_.port = port;
    dgram_listener_.service_name = netprocessService();
    return startDgramConnectionThread(dgram_listener_);
}

int NetProcess::startDgramConnectionThread(InetListenInfo& info) {
    return start_listener(info, false, true);
}

int NetProcess::startUnixConnectionThread() {
    const char* path = netprocessUnixPath();
    // A null or empty path means the process has no such socket, and the call fails without a
    // message.
    if (!path || !*path) return -1;
    unix_listener_.path = path;
    return startUnixConnectionThread(unix_listener_);
}

int NetProcess::startUnixConnectionThread(UnixListenInfo& info) {
    return start_listener(info, true, false);
}

int NetProcess::startUnixDgramConnectionThread() {
    const char* path = netprocessUnixDgramPath();
    if (!path || !*path) return -1;
    unix_dgram_listener_.path = path;
    return startUnixDgramConnectionThread(unix_dgram_listener_);
}

int NetProcess::startUnixDgramConnectionThread(UnixListenInfo& info) {
    return start_listener(info, true, true);
}

// Opens the socket but starts no thread and leaves run_state alone. The former socket is replaced
// only after the new one is open, so a failure keeps it.
int NetProcess::openUnixSocket(UnixListenInfo& info) {
    String why;
    Socket* sock =
        Socket::listen_unix(Socket::kUnixStream, info.path, info.owner_uid, info.owner_gid, info.mode, 128, &why);
    if (!sock) {
        // errno is saved because logging may change it, and restored for the caller. A zero
        // becomes EINVAL so that -1 never comes with an errno that says success.
        int err = errno;
        dprintfx(D_ALWAYS, "%s: Cannot listen on %s: %s\n", myName(), info.path.c_str(), why.c_str());
        errno = err ? err : EINVAL;
        return -1;
    }
    delete info.socket;
    info.socket = sock;
    return 0;
}

// Runs the loop on the caller's thread and returns when the listener ends, which is at once if
// run_state is not kServing.
void NetProcess::acceptStreamConnection(InetListenInfo* info) {
    stream_listener_loop(info);
}

void NetProcess::acceptUnixConnection(UnixListenInfo* info) {
    stream_listener_loop(info);
}

// The set is what shutdown walks to cut connections. A socket must be taken out before it is
// deleted, or shutdown could reach a dead object.
void NetProcess::track(Socket* s, bool add) {
    std::lock_guard<std::mutex> g(conn_mutex_);
    if (add)
        connections_.insert(s);
    else
        connections_.erase(s);
}

void NetProcess::stream_listener_loop(ListenInfo* info) {
    info->thread = pthread_self();
    info->has_thread = true;
    bool unix = info->socket && info->socket->is_unix();
    while (info->run_state.load() == ListenInfo::kServing && !shutting_down_.load()) {
        Socket* c = info->socket->accept(-1);
        if (!c) {
            // errno is saved before other calls can change it. A failure after the listener was
            // stopped is its normal end and is not logged.
            int err = errno;
            if (info->run_state.load() != ListenInfo::kServing || shutting_down_.load()) break;
            // Such shortages pass, and the waiting connection stays in the queue, so accept would
            // fail again immediately; the pause keeps the loop from spinning. Any other error ends
            // this listener.
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                dprintfx(D_ALWAYS, "%s: Accept on %s failed: %s; retrying.\n", myName(), info->identity().c_str(),
                         strerror(err));
                ::poll(nullptr, 0, 100);  // let descriptors come free
                continue;
            }
            dprintfx(D_ALWAYS, "%s: Accept on %s failed: %s; the listener ends.\n", myName(), info->identity().c_str(),
                     strerror(err));
            break;
        }
        String address = unix ? String() : c->peer_address();
        // An unconfigured address is not turned away here. It is only marked, and counts against
        // the smaller share of openings in admit_opening.
        const bool stranger = !unix && wq_validation_failed(validateAddress(address));
        if (!admit_opening(info, address, stranger)) {
            delete c;
            continue;
        }
        // Counted before the hand-over, so that the destructor also waits for a connection whose
        // thread has not begun yet.
        active_connections_.fetch_add(1);
        auto* start = new ConnectionStart{this, c, info, address, stranger, unix};
        ThreadAttrs attrs = Thread::default_attrs;
        attrs.stack_size = kConnectionStack;
        // On success the argument, the socket, the opening's places and the count all pass to the
        // connection thread. On failure nobody has taken them, and all four are undone here.
        if (connectionThreads().run(start, attrs) < 0) {
            dprintfx(D_ALWAYS, "%s: Cannot start a thread for a connection on %s; it is closed.\n", myName(),
                     info->identity().c_str());
            delete start;
            delete c;
            release_opening(info, address, stranger);
            active_connections_.fetch_sub(1);
        }
    }
    info->loop_active.store(false);
}

// The returned reference keeps the environment alive for a connection in its handshake, even if
// setSslSecurity replaces it meanwhile.
std::shared_ptr<SslSecurity> NetProcess::sslSecurity() const {
    std::lock_guard<std::mutex> g(ssl_mutex_);
    return ssl_security_;
}

void NetProcess::setSslSecurity(std::shared_ptr<SslSecurity> security) {
    std::lock_guard<std::mutex> g(ssl_mutex_);
    ssl_security_ = std::move(security);
}

// Serves a connection on a TLS listener. The peer is identified by the cluster key it proves and
// by its address, and both must fit a configured schedule daemon. This is settled before a
// WqStream exists, so a refused peer has had no record read.
void NetProcess::serve_tls_connection(Socket* sock, ListenInfo* info, const String& address, bool stranger) {
    track(sock, true);
    const ConnectionLimits limits = connectionLimits();
    const char* peer = peer_or_local(address);
    std::shared_ptr<SslSecurity> security = sslSecurity();
    std::shared_ptr<const wq::tls::Context> ctx = security ? security->context() : nullptr;
    // One deadline covers the whole handshake.
    sock->set_deadline(limits.opening_timeout_ms);
    String why("no SSL security environment");
    wq::tls::TlsDesc* tls = ctx ? wq::tls::TlsDesc::accept(ctx, sock, &why) : nullptr;
    PeerIdentity id;
    // Starting from the failure value lets a missing environment, a failed handshake and an
    // unfitting cluster share the refusal below, with `why` telling them apart.
    Machine* sender = WQ_VALIDATION_FAILED;
    if (tls) {
        id.authenticated = true;
        id.method = PeerIdentity::kTls;
        id.address = address;
        id.cluster = tls->peer_cluster();
        sender = validateClusterPeer(id);
        if (wq_validation_failed(sender))
            why = String::format(
                "it holds the key of cluster %s, but %s is none of that cluster's configured "
                "schedule daemons",
                id.cluster.c_str(), peer);
    }
    if (wq_validation_failed(sender)) {
        dprintfx(D_ALWAYS, "%s: TLS connection from %s on %s refused before any record was read: %s.\n", myName(), peer,
                 info->identity().c_str(), why.c_str());
        // Out of the set first, then deleted. After a failed handshake the socket still belongs to
        // this method; after a successful one it belongs to `tls`.
        track(sock, false);
        if (tls)
            delete tls;  // owns the socket
        else
            delete sock;
        release_opening(info, address, stranger);
        active_connections_.fetch_sub(1);
        return;
    }
    dprintfx(D_FULLDEBUG, "%s: TLS connection from %s: schedule daemon of cluster %s.\n", myName(), peer,
             id.cluster.c_str());
    Served where;
    // A peer cluster's schedule daemon has no uid here; its connections are
    // counted as one user's.
    const bool served = admit_served(info, address, stranger, peer, -1L, where);
    {
        // Made even when the connection was not admitted, because its destructor is what closes
        // the connection then.
        WqStream stream(tls);  // owns the connection and the socket
        if (served) {
            sock->clear_deadline();
            sock->set_timeout(FileDesc::default_timeout());
            tls->set_timeout(FileDesc::default_timeout());
            stream.set_record_limit(limits.max_record);
            stream.set_peer_identity(&id);
            serveTransactions(stream, sender, peer);
            stream.set_peer_identity(nullptr);
        }
        track(sock, false);
    }
    // The place is freed after the block has closed the socket, so the count never runs ahead of
    // the descriptors really released.
    if (served) release_served(info, where);
    active_connections_.fetch_sub(1);
}

// Runs the life of one accepted connection on its own thread: authenticate within the opening
// deadline, move to the served budget, serve until the peer or an error ends it, then give back
// what is still held. Listeners of kind kSsl take the TLS way instead, which does its own
// accounting.
void NetProcess::serve_connection(Socket* sock, ListenInfo* info, const String& address, bool stranger, bool unix) {
    if (info && info->kind == ListenInfo::kSsl && !unix) {
        serve_tls_connection(sock, info, address, stranger);
        return;
    }
    track(sock, true);
    const ConnectionLimits limits = connectionLimits();
    bool served = false;
    bool opening = true;  // its opening places are still held
    Served where;
    {
        WqStream stream(sock, WqStream::kBufferSize, kServedReceiveSize);  // owns the socket from here on
        stream.set_record_limit(limits.max_record);
        // One deadline for the whole opening: a peer that trickles its
        // credential a byte at a time is cut off as one that sends nothing.
        sock->set_deadline(limits.opening_timeout_ms);
        Machine* sender = validate(stream, sock);
        // A sender that is no configured machine has no counters, so the pointer may be null.
        TransActionCounter* counter = wq_validation_failed(sender) ? nullptr : TransActionCounter::of(sender);
        if (counter) counter->incrData(TransActionCounter::CONNECTIONS);
        PeerIdentity id;
        wq::auth_set_server_kind(commandProgram());
        if (!wq::auth_server_accept(stream, sock->fd(), unix, id, wq_validation_failed(sender))) {
            if (sock->deadline_passed())
                dprintfx(D_ALWAYS, "%s: Connection from %s did not complete its opening within %d seconds; closed.\n",
                         myName(), peer_or_local(address), limits.opening_timeout_ms / 1000);
            if (counter) counter->incrData(TransActionCounter::FAILED_CONNECTIONS);
        } else {
            // admit_served gives the opening's places back, whatever it says.
            opening = false;
            served = admit_served(info, address, stranger, peer_or_local(address), static_cast<long>(id.uid), where);
            if (served) {
                // The opening deadline would otherwise cut the connection in mid-service. From
                // here the default timeout applies to single reads and writes, and serve_next sets
                // a deadline for each transaction.
                sock->clear_deadline();
                stream.set_peer_identity(&id);
                sock->set_timeout(FileDesc::default_timeout());
                serveTransactions(stream, sender, peer_or_local(address));
            }
        }
        track(sock, false);
        // `id` was declared after the stream and is destroyed before it, so the stream must not
        // keep the pointer.
        stream.set_peer_identity(nullptr);
    }
    // Three outcomes: a failed opening still holds its opening places, a served connection holds a
    // served one, and a connection that admit_served refused holds nothing.
    if (opening)
        release_opening(info, address, stranger);
    else if (served)
        release_served(info, where);
    active_connections_.fetch_sub(1);
}

void NetProcess::notePeerVersion(const PeerIdentity* id, Machine* machine, int version) {
    // The machine's protocol version is its daemons' word: a user's command
    // from there (another library, perhaps) says nothing about them.
    if (wq_validation_failed(machine) || version <= 0 || !daemonPeer(id, machine)) return;
    if (machine->getVersion() == version) return;
    machine->setVersion(version);
    dprintfx(D_FULLDEBUG, "%s: Machine %s speaks protocol version %d.\n", myName(), machine->name().c_str(), version);
}

namespace {

// Whose refusals are counted together: the peer and its uid.
std::string refusal_key(const char* peer, const PeerIdentity* id) {
    // A local peer with uid 1000 gives "a local process (uid 1000)". Without an identity the uid
    // is written as -1.
    return std::string(peer ? peer : "") + " (uid " + std::to_string(id ? static_cast<long>(id->uid) : -1L) + ")";
}

// The sender of a record past the bound learns why before the connection
// closes: an answer of -1 and the reason. What it still sends is read and
// dropped for a short while, since closing with unread input would reset
// the connection and lose the answer.
// Ends the sending half and reads what the peer still sends, for at most
// `ms` and `bytes`, so that the answer already written is not lost to a
// reset.
void drain_before_close(FileDesc* fd, int ms, size_t bytes) {
    if (!fd || fd->fd() < 0) return;
    ::shutdown(fd->fd(), SHUT_WR);
    // The connection's own deadline gives way to the end time computed next, which bounds all the
    // reads together.
    fd->clear_deadline();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_ptr<char[]> buf(new char[65536]);
    size_t drained = 0;
    // The time bound stops a peer that goes quiet, and the byte bound one that sends quickly. The
    // latter is tested between reads, so it can be passed by less than one buffer.
    while (drained < bytes) {
        // The time left is worked out anew for each read; a peer that sends a little at a time
        // does not extend the wait.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        const ssize_t n = fd->read(buf.get(), 65536, static_cast<int>(left));
        if (n <= 0) break;
        drained += static_cast<size_t>(n);
    }
}

void answer_oversized(WqStream& stream, FileDesc* fd) {
    // The rest of the record is given up, not read through, before the stream turns to sending.
    stream.abandon_input();
    stream.encode();
    int refused = -1;
    String why = String::format("the record is more than %llu bytes long; it is refused", stream.record_limit());
    // If the answer cannot be written there is nothing to protect, and the drain is left out.
    if (!stream.route(refused) || !stream.route(why) || !stream.endofrecord(true)) return;
    drain_before_close(fd, 2000, 64u << 20);
}

}  // namespace

void NetProcess::serveTransactions(WqStream& stream, Machine* sender, const char* peer) {
    if (!command_table_) return;
    serveTransactions(stream, sender, peer, *command_table_);
}

void NetProcess::serveTransactions(WqStream& stream, Machine* sender, const char* peer, const CommandTable& table) {
    // Starts at -1 so that a version of 0 or more counts as new on the first transaction.
    int last_version = -1;
    while (serveNextTransaction(stream, sender, peer, table, last_version)) {
    }
}

// Serves one transaction and tells whether another may follow. It is a shell around serve_next,
// whose many early returns all come back through here and so leave no deadline set.
bool NetProcess::serveNextTransaction(WqStream& stream, Machine* sender, const char* peer, const CommandTable& table,
                                      int& lastVersion) {
    const PeerIdentity* id = stream.peer_identity();
    const ConnectionLimits limits = connectionLimits();
    // 0 means that the stream has no bound yet; a bound set by the caller is kept.
    if (stream.record_limit() == 0) stream.set_record_limit(limits.max_record);
    FileDesc* fd = stream.fileDesc();
    const bool more = serve_next(stream, sender, peer, table, lastVersion, id, limits, fd);
    if (fd) fd->clear_deadline();
    return more;
}

// Reads a header, finds the entry for its code, admits the sender and runs the handler. False
// means that the connection is to be closed; the reason has been logged where there is one to
// tell.
bool NetProcess::serve_next(WqStream& stream, Machine* sender, const char* peer, const CommandTable& table,
                            int& last_version, const PeerIdentity* id, const ConnectionLimits& limits, FileDesc* fd) {
    if (shutting_down_.load()) return false;
    // The peer may idle before a transaction; once its first bytes
    // come, the whole transaction has to be done by the deadline.
    if (fd) fd->arm_deadline(limits.transaction_timeout_ms);
    // A transaction starts a record: drop what its predecessor left.
    stream.decode();
    stream.skiprecord();
    unsigned flag = 0;
    int version = 0;
    if (!wq::route_trans_header(stream, flag, version)) {
        // errno is saved before the calls below can change it. The causes are tried from the
        // particular to the general, and the last one stays silent during a shutdown, which cuts
        // the connections itself.
        int err = errno;
        if (stream.record_too_large()) {
            log_refusal(refusal_key(peer, id).c_str(),
                        "%s: A record of more than %llu bytes from %s (uid %ld) is refused; closing the "
                        "connection.\n",
                        myName(), stream.record_limit(), peer, id ? static_cast<long>(id->uid) : -1L);
            answer_oversized(stream, fd);
        } else if (fd && fd->deadline_passed())
            dprintfx(D_ALWAYS,
                     "%s: Connection from %s did not send its transaction within %d seconds; closing "
                     "it.\n",
                     myName(), peer, limits.transaction_timeout_ms / 1000);
        else if (stream.at_eof())
            dprintfx(D_STREAM, "%s: Connection from %s ended.\n", myName(), peer);
        else if (err == ETIMEDOUT)
            dprintfx(D_ALWAYS, "%s: Connection from %s sent nothing in time; closing it.\n", myName(), peer);
        else if (!shutting_down_.load())
            dprintfx(D_ALWAYS, "%s: Cannot read a transaction header from %s; closing the connection.\n", myName(),
                     peer);
        return false;
    }
    // The code is in the low 24 bits: a flag of 0x01000005 gives code 5. The top byte plays no
    // part in the lookup, but the whole flag is handed to the stream below.
    int code = static_cast<int>(flag & 0x00FFFFFFu);
    if (code == wq::TC_EOT) {
        dprintfx(D_STREAM, "%s: End of transmission from %s.\n", myName(), peer);
        return false;
    }
    // The header may have come in one read with the end of the last
    // transaction: the deadline starts now at the latest.
    if (fd && !fd->deadline_set()) fd->set_deadline(limits.transaction_timeout_ms);
    const CommandTableEntry* entry = table.lookup(code);
    if (!entry) {
        log_refusal(refusal_key(peer, id).c_str(),
                    "%s: Unknown transaction code %d (route flag 0x%08x) from %s; closing the connection.\n", myName(),
                    code, flag, peer);
        return false;
    }
    stream.set_route_flag(flag);
    stream.set_protocol_level(version);
    // A null sender is treated like a failed validation, so one test covers both from here on.
    Machine* machine = sender ? sender : WQ_VALIDATION_FAILED;
    // The sender's version is stored only when it differs from the last one on this connection,
    // not for each transaction.
    if (!wq_validation_failed(machine) && version != last_version) {
        machine->setSenderVersion(version);
        last_version = version;
    }
    if (!wq_validation_failed(machine) && !admitSender(*entry, code, id, machine, peer, "Transaction")) return false;
    notePeerVersion(id, machine, version);
    dprintfx(D_FULLDEBUG, "%s: Running transaction %s (code %d) from %s.\n", myName(), entry->name.c_str(), code, peer);
    // No lock is held across the handler: it reads from its peer, which
    // may stall, and a reread must not wait for it.
    int rc = run_entry(entry, stream, machine);
    if (wq_validation_failed(machine)) {
        // Nothing of this peer's will run: the connection ends with its
        // refusal instead of waiting for a further transaction while the
        // peer waits for an answer.
        log_refusal(refusal_key(peer, id).c_str(),
                    "%s: Transaction %s (code %d) from %s (uid %ld) refused: %s is not the address of a configured "
                    "machine; the connection is closed.\n",
                    myName(), entry->name.c_str(), code, peer, id ? static_cast<long>(id->uid) : -1L, peer);
        // A shorter and smaller drain than for an oversized record: 200 ms and 1 MiB against 2 s
        // and 64 MiB.
        drain_before_close(fd, 200, 1u << 20);
        return false;
    }
    // Looked at after the handler, because the bound may be passed while the handler reads the
    // body, whatever it returned.
    if (stream.record_too_large()) {
        log_refusal(refusal_key(peer, id).c_str(),
                    "%s: Transaction %s (code %d) from %s (uid %ld) sent a record of more than %llu bytes; it is "
                    "refused and the connection closed.\n",
                    myName(), entry->name.c_str(), code, peer, id ? static_cast<long>(id->uid) : -1L,
                    stream.record_limit());
        answer_oversized(stream, fd);
        return false;
    }
    if (fd && fd->deadline_passed()) {
        dprintfx(D_ALWAYS,
                 "%s: Transaction %s (code %d) from %s did not complete within %d seconds; closing the "
                 "connection.\n",
                 myName(), entry->name.c_str(), code, peer, limits.transaction_timeout_ms / 1000);
        return false;
    }
    if (fd) fd->clear_deadline();
    // The handler's result decides: 0 closes the connection, anything else lets the next
    // transaction come.
    return rc != 0;
}

// ---- datagrams -------------------------------------------------------------

void NetProcess::serveDatagram(const char* bytes, size_t len, Machine* sender, const PeerIdentity& id,
                               const char* peer) {
    datum d;
    d.size = static_cast<unsigned>(len);
    d.bytes = const_cast<char*>(bytes);  // read only
    // The stream works on the received bytes in memory. There is no connection behind it, so
    // whatever is wrong with a datagram ends in dropping it.
    WqStream s(d);
    s.set_peer_identity(&id);
    s.decode();
    unsigned flag = 0;
    int version = 0;
    if (!wq::route_trans_header(s, flag, version)) {
        dprintfx(D_ALWAYS, "%s: Datagram of %zu bytes from %s has no readable header; dropped.\n", myName(), len, peer);
        return;
    }
    int code = static_cast<int>(flag & 0x00FFFFFFu);
    const CommandTableEntry* entry = command_table_ ? command_table_->lookup(code) : nullptr;
    // Being in the command table is not enough: the code must also have been enabled by
    // setDatagramCode, so a transaction meant for streams does not run from a datagram.
    if (!entry || !datagramCode(code)) {
        dprintfx(D_ALWAYS, "%s: Datagram with code %d from %s is not accepted; dropped.\n", myName(), code, peer);
        return;
    }
    s.set_route_flag(flag);
    s.set_protocol_level(version);
    Machine* machine = sender ? sender : WQ_VALIDATION_FAILED;
    if (!wq_validation_failed(machine) && !admitSender(*entry, code, &id, machine, peer, "Datagram")) return;
    notePeerVersion(&id, machine, version);
    // The result is not used, as there is no connection to keep or close.
    run_entry(entry, s, machine);
    s.set_peer_identity(nullptr);
}

// Receives and serves on one thread: the next datagram waits until the handler of the present one
// returns, which is why a single buffer can be reused for all of them.
void NetProcess::dgram_listener_loop(ListenInfo* info) {
    info->thread = pthread_self();
    info->has_thread = true;
    Socket* sock = info->socket;
    bool unix = sock->is_unix();
    std::unique_ptr<char[]> buf(new char[Socket::kMaxDatagram + 1]);
    // Aligned because the CMSG macros read it as cmsghdr structures; it has room for one set of
    // credentials.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    while (info->run_state.load() == ListenInfo::kServing && !shutting_down_.load()) {
        // A datagram socket is not woken by shutdown: look at the run state
        // between bounded waits.
        pollfd p{sock->fd(), POLLIN, 0};
        // Run control is given up for the wait so that other threads can go on, and taken back
        // only if this thread held it.
        int had = Thread::loseControl();
        int r = ::poll(&p, 1, 250);
        if (had) Thread::gainControl();
        if (r <= 0) continue;
        sockaddr_storage from{};
        iovec iov{buf.get(), static_cast<size_t>(Socket::kMaxDatagram)};
        // Filled in anew for each datagram, since recvmsg overwrites the lengths and flags with
        // those of the message received.
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // A readable socket may still have nothing to deliver by the time of the call.
        // MSG_DONTWAIT turns that into EAGAIN and a new poll, where a blocking call would no
        // longer look at the run state.
        ssize_t n = ::recvmsg(sock->fd(), &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            if (info->run_state.load() != ListenInfo::kServing) break;
            dprintfx(D_ALWAYS, "%s: Receive on %s failed: %s\n", myName(), info->identity().c_str(), strerror(errno));
            ::poll(nullptr, 0, 100);
            continue;
        }
        // The kernel has discarded what did not fit, so the remainder cannot be fetched and the
        // datagram is unusable.
        if (msg.msg_flags & MSG_TRUNC) {
            dprintfx(D_ALWAYS, "%s: Oversized datagram on %s dropped.\n", myName(), info->identity().c_str());
            continue;
        }
        PeerIdentity id;
        Machine* sender;
        String peer;
        if (unix) {
            // The sender's uid, gid and pid come from the kernel's control message, not from the
            // datagram's text. They are copied out with memcpy because CMSG_DATA need not be
            // aligned for a ucred.
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                    c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                    ucred uc;
                    std::memcpy(&uc, CMSG_DATA(c), sizeof uc);
                    id.authenticated = true;
                    id.method = PeerIdentity::kPeerCred;
                    id.uid = uc.uid;
                    id.gid = uc.gid;
                    id.pid = uc.pid;
                }
            }
            sender = localMachine();
        } else {
            peer = Socket::address_text(reinterpret_cast<sockaddr*>(&from), msg.msg_namelen);
            id.address = peer;
            sender = validateAddress(peer);
        }
        serveDatagram(buf.get(), static_cast<size_t>(n), sender, id, peer_or_local(peer));
    }
    info->loop_active.store(false);
}

// ---- sender validation -----------------------------------------------------

Machine* NetProcess::validate(WqStream& stream, Socket* socket) {
    // A missing socket or a null machine becomes WQ_VALIDATION_FAILED, so callers have a single
    // value to test.
    if (!socket) return WQ_VALIDATION_FAILED;
    Machine* m = socket->is_unix() ? localMachine() : validateAddress(socket->peer_address());
    return m ? m : WQ_VALIDATION_FAILED;
}

int wq::not_yet_handled(WqStream* s, int code) {
    const char* name = wq::trans_code_label(code);
    const char* program = "";
    // The name in the running process's own table is preferred to the general label. Without a
    // process or an entry the label stays.
    if (NetProcess* p = NetProcess::theNetProcess) {
        program = p->myName();
        if (CommandTable* t = p->commandTable())
            if (const CommandTableEntry* e = t->lookup(code)) name = e->name.c_str();
    }
    dprintfx(D_ALWAYS, "%s: Transaction %s (code %d) is not handled by this daemon yet.\n", program, name, code);
    if (s) s->skiprecord();
    // A failed transaction: the serve loop closes the connection now, so
    // the sender learns at once that no answer comes instead of waiting
    // for its own timeout.
    return 0;
}
