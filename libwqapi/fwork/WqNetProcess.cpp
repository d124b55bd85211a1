// The daemon framework: configuration and identity of the process, the
// sender directory, the log, signals, and the single-threaded variant.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/ConfigSnapshot.h"
#include "config/SemaphoreConfig.h"
#include "config/WqConfigRecords.h"
#include "fwork/NetProcess.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "net/Auth.h"
#include "records/Machine.h"
#include "thread/Thread.h"
#include "trans/MachineQueue.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

// The constructor sets this and the destructor clears it. Static callbacks, signalDispatch and
// unix_ready, reach the object through it.
WqNetProcess* WqNetProcess::theWqNetProcess = nullptr;

namespace {

// The configured machine this process is: $WAVEQ_MACHINE, else the host.
String chosen_machine_name() {
    // A value that is empty or longer than a machine name may be is passed over without a message,
    // and the host name is used.
    const char* env = std::getenv("WAVEQ_MACHINE");
    if (env && *env && std::strlen(env) <= static_cast<size_t>(Machine::kMaxNameLength)) return String(env);
    return local_host_name();
}

// Every address `name` resolves to, in text form.
std::vector<String> resolve_all(const String& name) {
    std::vector<String> out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for one socket type keeps the resolver from listing the same address once for each
    // type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // A name that does not resolve gives an empty list, so it adds no address and matches no peer.
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return out;
    for (addrinfo* a = res; a; a = a->ai_next) {
        String t = Socket::address_text(a->ai_addr, a->ai_addrlen);
        if (!t.empty()) out.push_back(t);
    }
    freeaddrinfo(res);
    return out;
}

// Looks a log keyword up in this machine's settings: the written value,
// else the table's default.
bool lookup_setting(const SettingSource* src, const char* keyword, String& value) {
    if (!src) return false;
    if (const ConfigValue* v = src->lookup(keyword)) {
        value = v->value;
        return true;
    }
    // A keyword the table does not know (a test program's log settings)
    // falls back to the configuration file as the table's machine-wide
    // keywords do.
    std::shared_ptr<const ConfigSnapshot> snap = ConfigStore::global().current();
    // Only keywords unknown at machine scope take this path. A known one that is not written goes
    // on to its default below.
    if (snap && !find_setting(keyword, kScopeMachine)) {
        if (const ConfigValue* v = snap->cluster().lookup(keyword)) {
            value = v->value;
            return true;
        }
    }
    if (const SettingDef* def = find_setting(keyword, src->scopes())) {
        // A known keyword without a default counts as not set, and value is left untouched.
        if (!def->dflt) return false;
        value = src->defaultText(*def);
        return true;
    }
    return false;
}

}  // namespace

WqNetProcess::WqNetProcess(int mode) : NetProcess(mode) {
    theWqNetProcess = this;
    // The record itself is made by the configuration step: a daemon
    // installs its machine factory in its own constructor, after this one.
    machine_name_ = chosen_machine_name();
}

WqNetProcess::~WqNetProcess() {
    // Another object may have taken the pointer over since; only the current holder clears it.
    if (theWqNetProcess == this) theWqNetProcess = nullptr;
}

void WqNetProcess::initialize(int argc, char** argv) {
    NetProcess::initialize(argc, argv);
}

// ---- configuration ---------------------------------------------------------

std::shared_ptr<const ConfigSnapshot> WqNetProcess::theConfig() const {
    return ConfigStore::global().current();
}

const SettingSource* WqNetProcess::machineSettings() const {
    // A transaction reads the snapshot it began with, which the framework
    // keeps for its length. Elsewhere the snapshot init_params took is kept
    // until the next init_params, which runs with "Configuration" held
    // exclusively: readers hold it shared, so none sees its settings freed.
    if (const ConfigSnapshot* pinned = transactionConfig()) return &pinned->machineSettings(machine_name_.c_str());
    std::shared_ptr<const ConfigSnapshot> snap = currentConfig();
    if (!snap) return nullptr;
    // The local shared pointer ends here, so the result stays valid through config_ and not
    // through this call. Don't keep it past the next init_params.
    return &snap->machineSettings(machine_name_.c_str());
}

std::shared_ptr<const ConfigSnapshot> WqNetProcess::currentConfig() const {
    std::lock_guard<std::mutex> g(config_mutex_);
    return config_;
}

// Runs at startup and at each reread. It reads the files, then publishes the snapshot, this
// machine's record and name, the administrator, the listen address, the sender directory,
// authentication, the log and the connection limits. The order matters: each later step reads what
// the earlier ones have set.
void WqNetProcess::init_params() {
    ReadOptions options;
    options.hostName = machine_name_;
    String path = default_config_path();
    // Only the first call counts as startup. The flag is set before reading, so a first call that
    // finds no file still makes the next one a reread.
    bool startup = !configured_once_;
    configured_once_ = true;
    last_read_kept_ = false;
    struct stat st;
    // Only a file that does not exist takes this branch. Another stat failure, such as a directory
    // that may not be searched, goes on to the read below.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        if (startup)
            dprintfx(D_ALWAYS, "%s: There is no configuration file %s; running on the defaults.\n", myName(),
                     path.c_str());
        else {
            dprintfx(D_ALWAYS, "%s: The configuration file %s is gone; the configuration read before is kept.\n",
                     myName(), path.c_str());
            last_read_kept_ = true;
        }
    } else {
        ConfigErrors errors;
        if (ConfigStore::global().reread(options, errors)) {
            // The records daemons read (cluster, stanzas, the machine
            // registry with every machine's address) follow the new files.
            WqConfigRecords::install(ConfigStore::global().current());
        } else {
            for (const ConfigError& e : errors) dprintfx(D_ALWAYS, "%s: %s\n", myName(), e.text().c_str());
            // Errors end the process only at startup, when there is no earlier configuration to
            // fall back on. A later bad edit leaves the daemon running on what it had.
            if (startup) {
                dprintfx(D_ALWAYS, "%s: The configuration file %s has errors; not starting.\n", myName(), path.c_str());
                std::fprintf(stderr, "%s: The configuration file %s has errors; not starting.\n", myName(),
                             path.c_str());
                this->exit(1);
            }
            dprintfx(D_ALWAYS, "%s: The configuration read before is kept.\n", myName());
            last_read_kept_ = true;
        }
    }

    std::shared_ptr<const ConfigSnapshot> snap = theConfig();
    {
        // This assignment can free the snapshot that pointers from machineSettings refer to, which
        // is why readers must be kept out meanwhile.
        std::lock_guard<std::mutex> g(config_mutex_);
        config_ = snap;
    }
    if (!my_machine_) my_machine_ = Machine::get_machine(machine_name_.c_str());
    if (snap) {
        // The configured name of this machine (an alias or a full name finds
        // its stanza's name).
        if (const Stanza* mine = snap->find_stanza(machine_name_.c_str(), StanzaType::Machine)) {
            // If the process was started under the alias n1 of the stanza node01, the name becomes
            // node01 here. The settings, directory and local machine lookups below then all use
            // the stanza's name.
            if (mine->name() != machine_name_) {
                machine_name_ = mine->name();
                if (WqMachine* m = Machine::get_machine(machine_name_.c_str())) my_machine_ = m;
            }
        }
        std::vector<String> admins = snap->cluster().getList(wq::setting::WAVEQ_ADMIN);
        // Only the first administrator listed is used. Without a list, or without an account for
        // that name, the uid is -1 and only root counts as a daemon.
        long uid = admins.empty() ? -1 : wq::lookup_uid(admins.front().c_str());
        if (!admins.empty() && uid < 0)
            dprintfx(D_ALWAYS, "%s: The administrator %s has no account here.\n", myName(), admins.front().c_str());
        // The sender checks and the authentication layer each keep this uid, so both must be set
        // together.
        setAdminUid(uid);
        wq::auth_set_daemon_uid(uid);
        process_uid_name_ = admins.empty() ? String() : admins.front();
    }
    // Listeners bind to this machine's address; a reread cannot move them.
    if (my_machine_ && !configured_once_listeners()) bind_address_ = my_machine_->address();
    MachineQueue::setLocalAddress(bind_address_);
    // This needs the records installed above and the final my_machine_ and machine_name_, so it
    // cannot move further up.
    rebuildSenderDirectory();

    const char* env = std::getenv("WAVEQ_MUNGE_SOCKET");
    // A non-empty environment value wins over the setting, at each reread too.
    if (env && *env) {
        wq::auth_set_munge_socket(String(env));
    } else if (const SettingSource* s = machineSettings()) {
        wq::auth_set_munge_socket(s->getString(wq::setting::MUNGE_SOCKET));
    }
    init_printer(1);
    String problems;
    // The limits come after init_printer, so a complaint about them goes to the log just
    // configured.
    setConnectionLimits(ConnectionLimits::from(machineSettings(), &problems));
    if (!problems.empty()) dprintfx(D_ALWAYS, "%s: %s.\n", myName(), problems.c_str());
}

// One serving listener, stream or datagram, is enough to fix the bind address.
bool WqNetProcess::configured_once_listeners() const {
    return stream_listener_.run_state.load() == ListenInfo::kServing ||
           dgram_listener_.run_state.load() == ListenInfo::kServing;
}

// Builds the address map aside and swaps it in at the end. Name resolution can be slow, and done
// this way it never holds up machineAt.
void WqNetProcess::rebuildSenderDirectory() {
    std::map<String, WqMachine*> dir;
    std::shared_ptr<const ConfigSnapshot> snap = theConfig();
    if (snap) {
        std::vector<std::pair<WqMachine*, String>> unaddressed;
        for (const String& name : snap->machineNames()) {
            WqMachine* m = Machine::find_machine(name.c_str());
            if (!m) continue;
            // Machines with a configured address are entered first, those without one wait until
            // the loop is done. Name resolution then can't claim an address that a later machine
            // in the list has configured.
            if (!m->address().empty())
                dir[m->address()] = m;
            else
                unaddressed.emplace_back(m, name);
        }
        // A configured address always wins over a resolved name: that is how
        // machines sharing one host stay apart.
        for (auto& [m, name] : unaddressed) {
            // emplace leaves an entry that exists, so among unaddressed machines that resolve to
            // one address the first in the list keeps it.
            for (const String& a : resolve_all(name)) dir.emplace(a, m);
            if (const Stanza* st = snap->find_stanza(name.c_str(), StanzaType::Machine))
                for (const String& alias : st->aliases())
                    for (const String& a : resolve_all(alias)) dir.emplace(a, m);
        }
    }
    // This machine without an address of its own is also the loopback
    // peer: local programs connect from there.
    if (my_machine_ && my_machine_->address().empty() && snap &&
        snap->find_stanza(machine_name_.c_str(), StanzaType::Machine)) {
        // emplace again: a machine already entered for a loopback address keeps it.
        dir.emplace(String("127.0.0.1"), my_machine_);
        dir.emplace(String("::1"), my_machine_);
    }
    // Only the swap is done under the exclusive lock. The old map, now in dir, is freed after the
    // lock is released, since dir was declared first.
    std::unique_lock<std::shared_mutex> g(directory_mutex_);
    by_address_.swap(dir);
}

WqMachine* WqNetProcess::machineAt(const String& address) const {
    std::shared_lock<std::shared_mutex> g(directory_mutex_);
    auto it = by_address_.find(address);
    return it == by_address_.end() ? nullptr : it->second;
}

// An unknown or empty address gives the failed-validation mark, not null; callers must test for it
// before they use the record.
Machine* WqNetProcess::validateAddress(const String& address) {
    WqMachine* m = address.empty() ? nullptr : machineAt(address);
    if (!m) {
        dprintfx(D_ALWAYS, "%s: %s is not the address of a configured machine; its transactions are not run.\n",
                 myName(), address.empty() ? "(unknown)" : address.c_str());
        return WQ_VALIDATION_FAILED;
    }
    return m;
}

Machine* WqNetProcess::validateClusterPeer(PeerIdentity& id) {
    // The bits are cleared first, so an early return can't leave rights from an earlier check in
    // id.
    id.inbound_host = id.outbound_host = false;
    std::shared_ptr<const ConfigSnapshot> snap = theConfig();
    // Without a snapshot, a cluster name or an address there is nothing to compare, and the peer
    // is refused.
    if (!snap || id.cluster.empty() || id.address.empty()) return WQ_VALIDATION_FAILED;
    const Stanza* st = snap->find_stanza(id.cluster.c_str(), StanzaType::Cluster);
    // This cluster's own key proves nothing about another cluster.
    if (!st || st->getBool(wq::setting::LOCAL)) return WQ_VALIDATION_FAILED;
    String host;
    // The search does not stop at the first hit, so each list sets its own bit. Only the first
    // host that matched is kept to name the machine.
    auto match = [&](const std::vector<String>& hosts, bool& bit) {
        for (const String& h : hosts)
            for (const String& a : resolve_all(h))
                if (a == id.address) {
                    bit = true;
                    if (host.empty()) host = h;
                }
    };
    // Inbound hosts are searched first. A peer found as in1 among them and as out1 among the
    // outbound hosts gets both bits and is known as in1.
    match(st->getList(wq::setting::INBOUND_HOSTS), id.inbound_host);
    match(st->getList(wq::setting::OUTBOUND_HOSTS), id.outbound_host);
    // The peer named a configured cluster, but its address belongs to none of that cluster's
    // listed hosts.
    if (host.empty()) return WQ_VALIDATION_FAILED;
    WqMachine* m = Machine::get_machine(host.c_str());
    return m ? static_cast<Machine*>(m) : WQ_VALIDATION_FAILED;
}

Machine* WqNetProcess::localMachine() {
    // A Unix-domain peer is on this machine, which must be a configured one
    // like any sender.
    std::shared_ptr<const ConfigSnapshot> snap = theConfig();
    if (!my_machine_ || !snap || !snap->find_stanza(machine_name_.c_str(), StanzaType::Machine))
        return WQ_VALIDATION_FAILED;
    return my_machine_;
}

const String& WqNetProcess::commDirectory() {
    // The directory is read once and then kept: after the first non-empty value, a reread of the
    // configuration does not change what this returns.
    if (comm_dir_.empty()) {
        if (const SettingSource* s = machineSettings()) comm_dir_ = s->getString(wq::setting::COMM);
    }
    return comm_dir_;
}

double WqNetProcess::getMachineFactor() const {
    // Without a record the factor is 1.0, which leaves a product unchanged.
    return my_machine_ ? my_machine_->speed() : 1.0;
}

WqConfig* WqNetProcess::allocateConfig() {
    return new WqConfig();
}

// Returns 0 when all required bits are set and no forbidden one is. With required 0700 and
// forbidden 0022, mode 0755 passes, while 0775 gives -1 because the group may write.
int WqNetProcess::check_path_permissions(const String& path, unsigned required, unsigned forbidden) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        dprintfx(D_ALWAYS, "%s: %s: %s\n", myName(), path.c_str(), strerror(errno));
        return -1;
    }
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those can be
    // required or forbidden too.
    unsigned mode = st.st_mode & 07777;
    if ((mode & required) != required || (mode & forbidden) != 0) {
        dprintfx(D_ALWAYS, "%s: %s has mode %04o; it needs %04o and must not have %04o.\n", myName(), path.c_str(),
                 mode, required, forbidden);
        return -1;
    }
    return 0;
}

// ---- queues ----------------------------------------------------------------

String WqNetProcess::centralManagerName() const {
    std::shared_ptr<const ConfigSnapshot> snap = theConfig();
    if (!snap) return String();
    std::vector<String> cms = snap->centralManagers();
    return cms.empty() ? String() : cms.front();
}

namespace {

// The port setting of `host` (the settings table's default when it is not
// written), or `dflt` without a configuration (see daemonPortOn).
int port_of(const ConfigSnapshot* snap, const String& host, const char* keyword, int dflt) {
    // Zero means no port. The senders below treat anything not above zero as undeliverable.
    if (host.empty() || !keyword) return 0;
    return snap ? snap->machineSettings(host.c_str()).getInt(keyword) : dflt;
}

}  // namespace

int WqNetProcess::daemonPortOn(const String& host, wq::Program program, int index) const {
    const DaemonSpec* row = daemon_spec(program);
    // An unknown program or an index outside the row's port array gives 0, the same answer as no
    // port.
    if (!row || index < 0 || index >= static_cast<int>(sizeof row->ports / sizeof row->ports[0])) return 0;
    const DaemonPortSpec& p = row->ports[index];
    // The temporary shared pointer lives until the end of this statement, so the raw pointer is
    // valid throughout port_of.
    return port_of(theConfig().get(), host, p.keyword, p.dflt);
}

int WqNetProcess::queueToDaemon(OutboundTransAction* t, WqMachine* m, wq::Program program, const char* what, int index,
                                int lanes) {
    // Nothing to send is no error and is not logged.
    if (!t) return 0;
    // A null machine leaves the host empty. That gives port 0, so the transaction is dropped below
    // with "(no machine)" in the line.
    const String host = m ? m->name() : String();
    const int port = daemonPortOn(host, program, index);
    if (port <= 0) {
        const DaemonSpec* row = daemon_spec(program);
        dprintfx(D_ALWAYS, "%s: No %s port on %s for %s; it is not sent.\n", myName(), row ? row->name : "daemon",
                 host.empty() ? "(no machine)" : host.c_str(), what ? what : wq::trans_code_label(t->code()));
        // The transaction is given up here, so after a return of 0 the caller must not send it
        // again or go on using it.
        wq::drop_unsent(t);
        return 0;
    }
    return MachineQueue::sendTo(host.c_str(), port, t->socketType(), t, m, lanes);
}

int WqNetProcess::send_to(OutboundTransAction* t, const String& host, const char* portKeyword, int dflt) {
    const int port = port_of(theConfig().get(), host, portKeyword, dflt);
    if (port <= 0) {
        dprintfx(D_ALWAYS, "%s: No destination for a transaction of code %d (%s); it is given up.\n", myName(),
                 t->code(), portKeyword);
        wq::drop_unsent(t);
        return 0;
    }
    // The record may be null for a host that is not configured; the host and port alone still name
    // the target.
    WqMachine* m = Machine::find_machine(host.c_str());
    return MachineQueue::sendTo(host.c_str(), port, t->socketType(), t, m);
}

// Both go to the central manager that runs now (after a failover, the
// alternate), the same one whose orders the sender check admits.
int WqNetProcess::queueNegotiator(OutboundTransAction* t) {
    const DaemonPortSpec& p = daemon_spec(wq::Program::Negotiator)->ports[0];
    // The hook is set before the transaction is queued, so a failure of this very exchange is
    // reported as well.
    watchCentralManagerQueue(activeCentralManager(), p.keyword, p.dflt, t->socketType());
    return queue_to(t, activeCentralManager(), p.keyword, p.dflt);
}

int WqNetProcess::queueCollector(OutboundTransAction* t) {
    // The collector has no row of its own: it is the second port of the negotiator's row.
    const DaemonPortSpec& p = daemon_spec(wq::Program::Negotiator)->ports[1];
    watchCentralManagerQueue(activeCentralManager(), p.keyword, p.dflt, t->socketType());
    return queue_to(t, activeCentralManager(), p.keyword, p.dflt);
}

// Failed exchanges with the central manager reach the process's recovery
// (cmRecovery) with how long they have failed; the process there is the
// one alive when they fail.
void WqNetProcess::watchCentralManagerQueue(const String& host, const char* portKeyword, int dflt, SocketType type) {
    const int port = port_of(theConfig().get(), host, portKeyword, dflt);
    if (port <= 0) return;
    // The queue is chosen by host, port and socket type, the same values the send uses, so the
    // hook lands on the queue that carries the transaction.
    MachineQueue* q = MachineQueue::forTarget(host.c_str(), port, type);
    if (!q) return;
    q->setFailureHook([](const String& cm, int seconds) {
        if (auto* p = dynamic_cast<WqNetProcess*>(NetProcess::theNetProcess)) p->cmRecovery(cm, seconds);
    });
    // Gives back the reference from forTarget; q must not be used after this.
    q->rel_ref(nullptr);
}

int WqNetProcess::queueStreamMaster(OutboundTransAction* t, WqMachine* m) {
    // Null means the master of this machine. If that record is missing too, the host is empty and
    // has no port.
    WqMachine* target = m ? m : my_machine_;
    const DaemonPortSpec& p = daemon_spec(wq::Program::Master)->ports[0];
    return queue_to(t, target ? target->name() : String(), p.keyword, p.dflt);
}

// ---- the log ---------------------------------------------------------------

String WqNetProcess::logName() {
    String n = myName() ? myName() : "";
    String up;
    for (int i = 0; i < n.length(); ++i) {
        // toupper is undefined for negative values, so the byte is made unsigned first. A process
        // named startd gets the stem STARTD, and from it the keywords STARTD_LOG and
        // MAX_STARTD_LOG.
        char c[2] = {static_cast<char>(std::toupper(static_cast<unsigned char>(n.c_str()[i]))), 0};
        up += c;
    }
    return up;
}

// An empty name tells init_log that no log file is set.
void WqNetProcess::form_logfilename(String& name) {
    String v;
    name = lookup_setting(machineSettings(), (logName() + "_LOG").c_str(), v) ? v : String();
}

String WqNetProcess::get_debugflags() {
    String v;
    return lookup_setting(machineSettings(), (logName() + "_DEBUG").c_str(), v) ? v : String();
}

long long WqNetProcess::get_max_log_size() {
    String v;
    long long bytes = DaemonLog::kDefaultMaxSize;
    if (lookup_setting(machineSettings(), ("MAX_" + logName() + "_LOG").c_str(), v)) parseLogSize(v.c_str(), &bytes);
    return bytes;
}

int WqNetProcess::get_trunc_on_open() {
    String v;
    if (!lookup_setting(machineSettings(), ("TRUNC_" + logName() + "_LOG_ON_OPEN").c_str(), v)) return 0;
    bool on = false;
    String why;
    // A value that does not parse as a boolean counts as off, so a typing error never truncates
    // the log.
    return parse_bool_value(v, on, why) && on ? 1 : 0;
}

void WqNetProcess::init_printer(int kind) {
    init_log();
}

// Runs at startup and at each reread. The settings are gathered into a DaemonLog first, and the
// printer is touched only when they describe a usable log.
void WqNetProcess::init_log() {
    String stem = logName();
    const SettingSource* src = machineSettings();
    DaemonLog log;
    String problems;
    // The four settings go through the daemon's overridable getters.
    auto lookup = [&](const char* keyword, String& value) -> bool {
        String k(keyword);
        if (k == stem + "_LOG") {
            form_logfilename(value);
            // An empty name is reported as not set, in contrast to the flags below, which count as
            // set even when empty.
            return !value.empty();
        }
        if (k == stem + "_DEBUG") {
            value = get_debugflags();
            return true;
        }
        if (k == "MAX_" + stem + "_LOG") {
            // A written size is passed on as text, as it stands. The getter supplies a number only
            // when nothing is written.
            if (!lookup_setting(src, keyword, value)) value = String(get_max_log_size());
            return true;
        }
        if (k == "TRUNC_" + stem + "_LOG_ON_OPEN") {
            value = get_trunc_on_open() ? "true" : "false";
            return true;
        }
        return lookup_setting(src, keyword, value);
    };
    if (!log.configure(stem.c_str(), lookup, &problems)) {
        // No log file: lines go to standard error.
        log_file_ = String();
        return;
    }
    log.program = programName().empty() ? String(myName()) : programName();
    // A reread finds the printer already installed and configures it again in place; only the
    // first call makes one.
    auto* printer = dynamic_cast<WqPrinter*>(Printer::getDefPrinter());
    bool fresh = printer == nullptr;
    if (fresh) printer = new WqPrinter();
    // On failure only a printer made here is deleted. One already installed stays the default, and
    // others may be using it.
    if (printer->initialize(1, log) != 0) {
        dprintfx(D_ALWAYS, "%s: Cannot open the log file %s: %s\n", myName(), log.fileName().c_str(), strerror(errno));
        if (fresh) delete printer;
        return;
    }
    // The new printer becomes the default only once it has opened its file, so no line goes to one
    // that is not ready.
    if (fresh) Printer::setDefPrinter(printer);
    log_file_ = log.fileName();
    if (!problems.empty()) dprintfx(D_ALWAYS, "%s: %s\n", myName(), problems.c_str());
}

// ---- signals ---------------------------------------------------------------

int WqNetProcess::registerSignal(int sig) {
    // One static function serves all signals, as a handler has no object of its own.
    return Thread::register_signal_handler(sig, &WqNetProcess::signalDispatch);
}

void WqNetProcess::signalDispatch(int sig) {
    WqNetProcess* p = theWqNetProcess;
    // A signal can arrive before the process object is made or after it is destroyed; it is then
    // ignored.
    if (!p) return;
    switch (sig) {
        case SIGQUIT:
            p->handleSigquit();
            break;
        case SIGINT:
            p->handleSigint();
            break;
        case SIGTERM:
            p->handleSigterm();
            break;
        case SIGHUP:
            p->handleSighup();
            break;
        case SIGTSTP:
            p->handleSigtstp();
            break;
        case SIGUSR1:
            p->handleSigusr1();
            break;
        case SIGUSR2:
            p->handleSigusr2();
            break;
        case SIGCONT:
            p->handleSigcont();
            break;
        case SIGPIPE:
            p->handleSigpipe();
            break;
        // A signal registered without a case here is swallowed without a trace. Add its case
        // together with the registerSignal call.
        default:
            break;
    }
}

void WqNetProcess::handleSigterm() {
    dprintfx(D_ALWAYS, "%s: Received SIGTERM, shutting down.\n", myName());
    requestShutdown(0);
}

void WqNetProcess::handleSigint() {
    dprintfx(D_ALWAYS, "%s: Received SIGINT, shutting down.\n", myName());
    requestShutdown(0);
}

void WqNetProcess::handleSighup() {
    // The handler only logs and asks for the reread; it does not read the files itself.
    dprintfx(D_ALWAYS, "%s: Received SIGHUP, rereading the configuration.\n", myName());
    requestReconfig();
}

// ---- single-threaded processes ---------------------------------------------

WqSingleNetProcess::WqSingleNetProcess(int mode) : WqNetProcess(mode) {
    single_threaded_ = true;
}

void WqSingleNetProcess::exit(int code) {
    NetProcess::exit(code);
}

WqSingleNetProcess::~WqSingleNetProcess() = default;

// Runs the whole life of the process in this thread: set up, then startThreads, then the exit
// code. The run control is gained before initialize and given up only at the end, so code that
// waits in between must release it, as dispatcher does.
int WqSingleNetProcess::main(int argc, char** argv) {
    // One thread of work: the run control, held here except while the
    // dispatcher waits, keeps signal handlers out of its callbacks. Only
    // this frame turns it on; the daemons' threads never take it.
    Thread::enableControl(true);
    Thread::gainControl();
    // Set before initialize, so that transactions queued during startup already follow the
    // synchronous mode.
    MachineQueue::setSynchronous(true);
    initialize(argc, argv);
    setCoreDir();
    // The configuration semaphore covers both reading the settings and the security setup that
    // follows, and is released before signals and work start.
    SemaphoreConfig::global().pr();
    config();
    do_sec_setup();
    SemaphoreConfig::global().v();
    set_sigs();
    startThreads();
    Thread::loseControl();
    return exit_code_;
}

// Registering a descriptor again replaces its callback. The argument is kept as a bare pointer and
// must stay valid until the descriptor is unregistered.
void WqSingleNetProcess::registerFd(int fd, void (*cb)(void*), void* arg) {
    std::lock_guard<std::mutex> g(fds_mutex_);
    fds_[fd] = Callback{cb, arg};
}

void WqSingleNetProcess::unregisterFd(int fd) {
    std::lock_guard<std::mutex> g(fds_mutex_);
    fds_.erase(fd);
}

// Waits for the registered descriptors and runs their callbacks one after another, until a stop, a
// shutdown or an empty table. Returns how many callbacks ran. A slow callback holds up all the
// others.
long WqSingleNetProcess::dispatcher() {
    long ran = 0;
    // Clears a stop left from an earlier run, so the dispatcher can be entered again. A stop asked
    // for before this line has no effect.
    dispatch_stop_.store(false);
    while (!dispatch_stop_.load() && !shuttingDown()) {
        std::vector<pollfd> polls;
        {
            std::lock_guard<std::mutex> g(fds_mutex_);
            // The list is built anew each round, so descriptors that a callback adds or removes
            // count from the next poll on.
            for (auto& [fd, cb] : fds_) polls.push_back(pollfd{fd, POLLIN, 0});
        }
        // With nothing registered no event could ever come, so the loop ends instead of waiting
        // forever.
        if (polls.empty()) break;
        // Giving up the control here is what lets signal handlers run. Their requests are seen
        // when the loop tests its condition again.
        int had = Thread::loseControl();
        // The limit of 250 ms means that a quiet process still closes idle connections and notices
        // a stop about four times a second.
        int r = ::poll(polls.data(), polls.size(), 250);
        if (had) Thread::gainControl();
        // Kept connections are this loop's to end once they idle out.
        MachineQueue::closeIdleConnections();
        // Covers a timeout (0) as well as a failed poll (-1), for instance one interrupted by a
        // signal.
        if (r <= 0) continue;
        for (const pollfd& p : polls) {
            // Hangups and errors go to the callback too, since it is the reader that finds the
            // connection ended.
            if (!(p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
            Callback cb{nullptr, nullptr};
            {
                std::lock_guard<std::mutex> g(fds_mutex_);
                auto it = fds_.find(p.fd);
                // A callback earlier in this round may have unregistered this descriptor; its
                // event is then dropped.
                if (it == fds_.end()) continue;
                // The callback is copied and run after the lock is released, so it may call
                // registerFd or unregisterFd itself without a deadlock.
                cb = it->second;
                // A descriptor closed without unregisterFd is removed here. Left in, it would make
                // each poll return at once and the loop would spin.
                if (p.revents & POLLNVAL) fds_.erase(it);
            }
            if (p.revents & POLLNVAL) continue;
            cb.cb(cb.arg);
            ++ran;
        }
    }
    return ran;
}

int WqSingleNetProcess::enableUnixConnection() {
    const char* path = netprocessUnixPath();
    // No path means this process offers no local socket, which the caller sees as -1.
    if (!path || !*path) return -1;
    unix_listener_.path = path;
    return enableUnixConnection(unix_listener_);
}

int WqSingleNetProcess::enableUnixConnection(UnixListenInfo& info) {
    if (openUnixSocket(info) != 0) return -1;
    info.run_state.store(ListenInfo::kServing);
    // The address of info becomes the callback's argument, so info must outlive the registration.
    registerFd(info.socket->fd(), &WqSingleNetProcess::unix_ready, &info);
    return 0;
}

// Serves one local connection from start to finish inside the dispatcher: accept, authenticate,
// run its transactions.
void WqSingleNetProcess::unix_ready(void* arg) {
    auto* info = static_cast<UnixListenInfo*>(arg);
    // The cast holds because only enableUnixConnection of this class registers the function.
    auto* self = static_cast<WqSingleNetProcess*>(theWqNetProcess);
    if (!self || !info->socket) return;
    Socket* c = info->socket->accept(0);
    if (!c) return;
    WqStream stream(c);
    // One deadline for the whole opening: the dispatcher serves nothing else
    // meanwhile.
    c->set_deadline(self->connectionLimits().opening_timeout_ms);
    PeerIdentity id;
    if (wq::auth_server_accept(stream, c->fd(), true, id)) {
        // The deadline covers only the opening; left set, it would also cut off the transactions
        // that follow.
        c->clear_deadline();
        stream.set_peer_identity(&id);
        self->serveTransactions(stream, self->localMachine(), "a local process");
        // The stream holds a pointer to the local id, which is destroyed before the stream is, so
        // the pointer is taken back first.
        stream.set_peer_identity(nullptr);
    }
}
