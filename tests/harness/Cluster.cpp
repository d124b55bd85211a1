// The integration-test cluster: its directory, files, ports, munged,
// processes and failure report.
#include "Cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "fwork/NetProcess.h"

#ifdef WQ_HARNESS_HAVE_MUNGE
#include <munge.h>
#endif

namespace wqtest {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Unix socket paths (sun_path, 108 bytes) are made under the directory:
// "<parent>/wq.XXXXXX/machines/<name>/comm/<pid>_startd_sun" must fit.
constexpr size_t kMaxParentLength = 40;

// An unset or empty variable and the exact text "0" count as off. Other text counts as on, so "no"
// or "false" turns the flag on too.
bool env_flag(const char* name) {
    const char* v = std::getenv(name);
    return v && *v && std::strcmp(v, "0") != 0;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 127.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Sets keyword = value in an ordered list, replacing an earlier line of
// the same keyword (keywords are matched without case).
void put(Keywords& list, const std::string& key, const std::string& value) {
    // A replaced keyword keeps its first spelling and its place in the list, and just the value
    // changes: put(k, "log", "/x") on a list holding LOG = /y leaves LOG = /x. This is how a
    // test's own settings, put last, override the harness's defaults without writing a second
    // line.
    for (auto& kv : list)
        if (lower(kv.first) == lower(key)) {
            kv.second = value;
            return;
        }
    list.emplace_back(key, value);
}

// A letter, then up to 62 letters, digits, '_', '.' or '-'.
bool is_host_name(const std::string& n) {
    // Names become directory names under machines/ and stanza heads in the administration file, so
    // these rules also keep out '/', blanks, ':' and a leading '.'. The length is tested first, so
    // n[0] is not read from an empty name.
    if (n.empty() || n.size() > 63 || !std::isalpha(static_cast<unsigned char>(n[0]))) return false;
    for (char c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') return false;
    return true;
}

// googletest gives a null test info while no test is running, for example during suite set-up, so
// a cluster made there is still given a printable name.
std::string current_test_name() {
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    return t ? std::string(t->test_suite_name()) + "." + t->name() : std::string("(no test)");
}

// Ports handed out by this process, so that two clusters of one test
// binary never share one.
std::mutex g_portMutex;
// A number is noted without its protocol, so a stream port and a datagram port of the same number
// count as the same port. Entries are added by pickPorts() under g_portMutex and stay after the
// cluster is gone, so a later cluster in this process gets other numbers.
std::set<int> g_portsGiven;

// Returns a socket that merely occupies the port, since it never listens, or -1 when the socket or
// the bind fails; callers take -1 as "this port is not free here". Port 0 lets the kernel choose,
// and bound_port() then tells which port it was. The caller closes the descriptor.
int bound_socket(const std::string& address, int port, bool datagram) {
    // Close-on-exec keeps a program spawned meanwhile from inheriting the socket, which would hold
    // the port after this process has closed it.
    int fd = ::socket(AF_INET, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The way to learn the number after a bind to port 0. It returns -1 on failure, which pickPorts()
// rejects through its port > 0 test.
int bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0) return -1;
    return ntohs(a.sin_port);
}

// ---- port reservations ----------------------------------------------------
// One byte of the reservation file per port, locked with an open file
// description lock (F_OFD_SETLK): it excludes every other cluster, in this
// process or another, goes when the cluster closes the file, and goes with a
// process that dies.

struct flock port_byte(short type, int port) {
    // The braces also zero l_pid, which the kernel requires to be 0 for the F_OFD commands. The
    // byte's offset is the port number itself, so port 20000 is byte 20000; locks may lie beyond
    // the end of a file, so nothing has to be written to it.
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = port;
    l.l_len = 1;
    return l;
}

// The reservation file, opened for locking; -1 when it cannot be (the ports
// are then still outside the kernel's range, only not reserved).
int open_reservations() {
    std::string path = port_reservation_path();
    // A write lock needs a descriptor open for writing, hence O_RDWR. O_CLOEXEC matters for the
    // release: the locks belong to the open file description, so a child that inherited it would
    // keep the ports reserved after the cluster closed its own descriptor.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    // Every user's tests share it.
    struct stat st {};
    // The umask usually removes write bits from the mode given to open(), so they are put back
    // here. Only the file's owner may do that (or root), so other users leave the file as they
    // find it.
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0666) != 0666) ::fchmod(fd, 0666);
    return fd;
}

// True when `port` is now this cluster's (or nothing can be reserved).
bool reserve_port(int fd, int port) {
    if (fd < 0) return true;
    // F_OFD_SETLK does not wait: a port held by another cluster fails at once and the caller goes
    // on to the next. Locking a byte that this same descriptor already holds succeeds, so a
    // cluster's own earlier ports must be ruled out through g_portsGiven first.
    struct flock l = port_byte(F_WRLCK, port);
    return ::fcntl(fd, F_OFD_SETLK, &l) == 0;
}

// An unlock touches just the locks of this descriptor, so calling it after a refused
// reserve_port() leaves the other cluster's reservation in place.
void release_port(int fd, int port) {
    if (fd < 0) return;
    struct flock l = port_byte(F_UNLCK, port);
    ::fcntl(fd, F_OFD_SETLK, &l);
}

std::string find_program(const char* name) {
    std::string path;
    if (const char* p = std::getenv("PATH")) path = p;
    // munged is often installed in an sbin directory, which the PATH of an ordinary user may lack.
    // These are appended, so a program found through the caller's PATH wins.
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        // An empty PATH entry traditionally means the current directory; it is skipped, so the
        // result does not depend on where the tests are started.
        if (dir.empty()) continue;
        std::string full = dir + "/" + name;
        if (::access(full.c_str(), X_OK) == 0) return full;
    }
    return std::string();
}

// Tells whether the munged behind this socket can be used yet, and is called repeatedly by
// startMunge() until it can. On failure the reason goes to *why, so why must not be null; on
// success *why is left alone and may still hold the reason of an earlier try.
bool munge_answers(const std::string& socket, std::string* why) {
#ifdef WQ_HARNESS_HAVE_MUNGE
    munge_ctx_t ctx = munge_ctx_create();
    if (!ctx) {
        *why = "munge_ctx_create failed";
        return false;
    }
    munge_ctx_set(ctx, MUNGE_OPT_SOCKET, socket.c_str());
    char* cred = nullptr;
    // A credential without payload is enough: encoding and then decoding it makes munged use its
    // key in both directions, which a mere connection would not show.
    munge_err_t e = munge_encode(&cred, ctx, nullptr, 0);
    if (e == EMUNGE_SUCCESS) {
        uid_t uid;
        gid_t gid;
        e = munge_decode(cred, ctx, nullptr, nullptr, &uid, &gid);
        // A decode can succeed and still name another user. This case returns by itself because e
        // is EMUNGE_SUCCESS here and the common exit below would report success.
        if (e == EMUNGE_SUCCESS && uid != ::geteuid()) {
            *why = "munged decoded uid " + std::to_string(uid) + ", not ours";
            std::free(cred);
            munge_ctx_destroy(ctx);
            return false;
        }
    }
    // The context's own message is preferred because it can carry details of this call; the
    // general text for the error code is used when the context has none.
    if (e != EMUNGE_SUCCESS) *why = munge_ctx_strerror(ctx) ? munge_ctx_strerror(ctx) : munge_strerror(e);
    std::free(cred);
    munge_ctx_destroy(ctx);
    return e == EMUNGE_SUCCESS;
#else
    // Without libmunge the harness can only see that munged listens.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure was zeroed and at most its size minus one byte is copied, so the path stays
    // terminated even when it is cut.
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) *why = "munged does not listen on " + socket;
    return ok;
#endif
}

}  // namespace

// ---- names ------------------------------------------------------------------

const char* daemon_keyword(Daemon d) {
    // The switch has no default label, so a compiler that checks enum switches can point at a
    // missing Daemon. The keyword is also the prefix of the _LOG and _COREDIR settings in
    // adminText() and, in lower case, the label of the process in startDaemon().
    switch (d) {
        case Daemon::Master:
            return "MASTER";
        case Daemon::Negotiator:
            return "NEGOTIATOR";
        case Daemon::Schedd:
            return "SCHEDD";
        case Daemon::Startd:
            return "STARTD";
        case Daemon::Starter:
            return "STARTER";
        case Daemon::Kbdd:
            return "KBDD";
    }
    return "?";
}

const char* daemon_program(Daemon d) {
    switch (d) {
        case Daemon::Master:
            return "Waveq_master";
        case Daemon::Negotiator:
            return "Waveq_negotiator";
        case Daemon::Schedd:
            return "Waveq_schedd";
        case Daemon::Startd:
            return "Waveq_startd";
        case Daemon::Starter:
            return "Waveq_starter";
        case Daemon::Kbdd:
            return "Waveq_kbdd";
    }
    return "?";
}

const char* daemon_log_name(Daemon d) {
    // adminText() writes these names into each machine's settings and logPath() looks for the same
    // names, so both the daemons and the tests get the file name from here.
    switch (d) {
        case Daemon::Master:
            return "MasterLog";
        case Daemon::Negotiator:
            return "NegotiatorLog";
        case Daemon::Schedd:
            return "ScheddLog";
        case Daemon::Startd:
            return "StartLog";
        case Daemon::Starter:
            return "StarterLog";
        case Daemon::Kbdd:
            return "KbdLog";
    }
    return "?";
}

const char* port_keyword(Port p) {
    // Serves two purposes: configText() writes the chosen port under this keyword, and
    // make_traits() compares it with the keywords of the daemon's own specification. A changed
    // spelling would drop the port from the daemon's traits, and startAndWait() would no longer
    // wait for it.
    switch (p) {
        case Port::NegotiatorStream:
            return "NEGOTIATOR_STREAM_PORT";
        case Port::NegotiatorCollector:
            return "NEGOTIATOR_COLLECTOR_PORT";
        case Port::ScheddStream:
            return "SCHEDD_STREAM_PORT";
        case Port::ScheddStatus:
            return "SCHEDD_STATUS_PORT";
        case Port::StartdStream:
            return "STARTD_STREAM_PORT";
        case Port::StartdDgram:
            return "STARTD_DGRAM_PORT";
        case Port::MasterStream:
            return "MASTER_STREAM_PORT";
        case Port::MasterDgram:
            return "MASTER_DGRAM_PORT";
    }
    return "?";
}

bool port_is_datagram(Port p) {
    // Decides the socket type both when pickPorts() probes a port and when waitForPort() waits for
    // it. A new datagram port missing here would be handled as a stream port in both.
    return p == Port::StartdDgram || p == Port::MasterDgram;
}

namespace {

// Takes banner and ports from the daemon's own specification, so the harness waits for what the
// program itself declares. Without a framework program or a specification, both stay empty and
// startAndWait() has nothing to wait for once the process has been spawned.
DaemonTraits make_traits(Daemon d, std::optional<wq::Program> framework) {
    // Every program of the build lands in its bin directory.
    DaemonTraits t{d, std::string("bin/") + daemon_program(d), std::string(), {}};
    const DaemonSpec* spec = framework ? daemon_spec(*framework) : nullptr;
    if (!spec) return t;
    t.banner = spec->banner ? spec->banner : "";
    for (const DaemonPortSpec& ps : spec->ports) {
        // A port without a keyword cannot be set in the configuration, so it has no Port to match.
        // A keyword that matches none of kAllPorts is likewise left out.
        if (!ps.keyword) continue;
        for (Port p : kAllPorts)
            if (std::strcmp(port_keyword(p), ps.keyword) == 0) t.ports.push_back(p);
    }
    return t;
}

}  // namespace

const DaemonTraits& daemon_traits(Daemon d) {
    // Built once, at the first call, so the returned references stay valid for the rest of the
    // program. A new Daemon needs an entry here: a value not found in the table gets the first
    // entry, the master's.
    static const std::vector<DaemonTraits> table = {
        make_traits(Daemon::Master, wq::Program::Master), make_traits(Daemon::Negotiator, wq::Program::Negotiator),
        make_traits(Daemon::Schedd, wq::Program::Schedd), make_traits(Daemon::Startd, wq::Program::Startd),
        make_traits(Daemon::Starter, std::nullopt),       make_traits(Daemon::Kbdd, wq::Program::Kbdd),
    };
    // Found by comparing the daemon and not by index, so the order of the table need not follow
    // the order of the enum.
    for (const DaemonTraits& t : table)
        if (t.daemon == d) return t;
    return table.front();
}

// ---- the description ---------------------------------------------------------

ClusterSpec& ClusterSpec::machine(std::string name, std::string address, std::string centralManager,
                                  Keywords keywords) {
    // Nothing is checked here; names, addresses and the central manager text are judged in
    // Cluster::setup(), where a mistake becomes the cluster's error. Returning *this lets calls be
    // chained.
    MachineSpec m;
    m.name = std::move(name);
    m.address = std::move(address);
    m.centralManager = std::move(centralManager);
    m.keywords = std::move(keywords);
    machines.push_back(std::move(m));
    return *this;
}

ClusterSpec& ClusterSpec::stanza(std::string name, std::string type, Keywords keywords) {
    stanzas.push_back({std::move(name), std::move(type), std::move(keywords)});
    return *this;
}

ClusterSpec& ClusterSpec::set(std::string keyword, std::string value) {
    // Goes through put(), so setting a keyword twice keeps the last value. machine() and stanza()
    // append instead, and a repeated machine name is refused at set-up.
    put(config, keyword, value);
    return *this;
}

// The pointer leads into the machines vector, so a later call of machine() may move the elements
// and leave it dangling. Null when no name matches, compared without case.
MachineSpec* ClusterSpec::find(const std::string& name) {
    for (MachineSpec& m : machines)
        if (lower(m.name) == lower(name)) return &m;
    return nullptr;
}

// ---- set-up -------------------------------------------------------------------

Cluster::Cluster(ClusterSpec spec, ClusterOptions options) : spec_(std::move(spec)), options_(std::move(options)) {
    // A failed set-up is kept in error_ and not thrown, so that the test can report it. The
    // general text makes sure that error_ is not empty after a failure that gave no reason.
    if (!setup() && error_.empty()) error_ = "the cluster could not be set up";
}

// The order matters: the description is checked before anything is created, the directories must
// exist before the files are written, and the ports must be chosen before configText() prints
// them. A directory made before a later failure stays in dir_, where the destructor deals with it.
bool Cluster::setup() {
    std::set<std::string> names, addrs;
    for (const MachineSpec& m : spec_.machines) {
        if (!is_host_name(m.name)) {
            error_ = "machine name \"" + m.name + "\" is not a host name";
            return false;
        }
        in_addr a{};
        if (inet_pton(AF_INET, m.address.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127) {
            error_ = "machine " + m.name + ": address \"" + m.address + "\" is not in 127.0.0.0/8";
            return false;
        }
        // Names are compared without case because the lookups are: "Node1" and "node1" would
        // otherwise be two machines of which machine() finds just the first. Two machines on one
        // address could not both bind the cluster's common port numbers.
        if (!names.insert(lower(m.name)).second || !addrs.insert(m.address).second) {
            error_ = "machine " + m.name + " repeats a name or an address";
            return false;
        }
        if (!m.centralManager.empty() && m.centralManager != "true" && m.centralManager != "alternate") {
            error_ = "machine " + m.name + ": central manager must be \"\", \"true\" or \"alternate\"";
            return false;
        }
    }
    std::string parent = options_.parent;
    if (parent.empty()) {
        const char* t = std::getenv("TMPDIR");
        parent = t && *t ? t : "/tmp";
    }
    // A longer parent is replaced, even one given in the options, to leave room for socket paths.
    // With the 10 characters of "/wq.XXXXXX", the cluster's directory is at most 50 characters
    // long.
    if (parent.size() > kMaxParentLength) parent = "/tmp";
    std::string tmpl = parent + "/wq.XXXXXX";
    // mkdtemp() writes the final name over the X characters in place, so it needs a writable,
    // terminated buffer. The directory it makes is open to its owner alone until the chmod below.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
        error_ = "cannot make a directory under " + parent + ": " + std::strerror(errno);
        return false;
    }
    dir_ = buf.data();
    // Open to every user: tests that run programs as other users need the
    // files and the munged socket.
    ::chmod(dir_.c_str(), 0755);
    // Stops at the first step that fails, and each step leaves its own reason in error_.
    return makeDirs() && pickPorts() && writeFiles(&error_);
}

bool Cluster::makeDirs() {
    // The mode is set by a separate chmod because create_directories() applies the umask. An
    // existing directory is no error, so the steps below may name a parent and its child in either
    // order.
    auto mk = [&](const std::string& p, mode_t mode) {
        std::error_code ec;
        fs::create_directories(p, ec);
        if (ec) {
            error_ = "cannot make " + p + ": " + ec.message();
            return false;
        }
        ::chmod(p.c_str(), mode);
        return true;
    };
    for (const char* d : {"/release/bin", "/release/lib", "/munge", "/out", "/mail", "/local/log", "/local/spool",
                          "/local/execute", "/local/comm", "/machines"})
        if (!mk(dir_ + d, 0755)) return false;
    ::chmod((dir_ + "/local/comm").c_str(), 01777);
    ::chmod((dir_ + "/mail").c_str(), 01777);
    // Each machine gets its own tree, and dirs_ is filled under the name exactly as written in the
    // specification. dirs() therefore asks machine() for that spelling before it looks here.
    for (const MachineSpec& m : spec_.machines) {
        MachineDirs d;
        d.root = dir_ + "/machines/" + m.name;
        d.spool = d.root + "/spool";
        d.log = d.root + "/log";
        d.execute = d.root + "/execute";
        d.comm = d.root + "/comm";
        d.core = d.root + "/core";
        for (const std::string* p : {&d.spool, &d.log, &d.execute, &d.core})
            if (!mk(*p, 0755)) return false;
        // The sticky world-writable mode lets programs of different users create sockets here
        // while keeping them from removing each other's.
        if (!mk(d.comm, 01777)) return false;
        dirs_[m.name] = d;
    }
    std::string why;
    // Has to come after the loop that makes release/bin, where the link is placed. configText()
    // names this link as the MAIL program, so messages go to the test's sink.
    if (!linkProgram("wqtestmail", mail_program(), &why)) {
        error_ = why;
        return false;
    }
    return true;
}

bool Cluster::pickPorts() {
    // One number per kind serves the whole cluster, so a port has to be free on every machine's
    // address. A cluster without machines is probed on 127.0.0.1.
    std::vector<std::string> addrs;
    for (const MachineSpec& m : spec_.machines) addrs.push_back(m.address);
    if (addrs.empty()) addrs.push_back("127.0.0.1");
    portLockFd_ = open_reservations();
    const PortRange range = harness_port_range();
    // Both ends belong to the range: 10000 to 32767 gives 22768 ports. A span of 0 switches the
    // loop below to ports chosen by the kernel.
    const int span = range.empty() ? 0 : range.last - range.first + 1;
    // A start of its own in every process, so that clusters made at the
    // same moment seldom try the same ports.
    std::random_device rd;
    std::mt19937 gen(rd() ^ static_cast<unsigned>(::getpid()));
    // Carried across the kinds, so each kind goes on where the one before stopped instead of
    // trying the same taken ports again.
    int next = span ? static_cast<int>(gen() % static_cast<unsigned>(span)) : 0;
    // Every socket stays bound until all kinds have their port, so no two
    // kinds get the same one; the reservations stay until the destructor.
    std::vector<int> held;
    // Held for the whole choice: looking a number up in g_portsGiven and adding it must be one
    // step, or two clusters made in different threads could both take it.
    std::lock_guard<std::mutex> g(g_portMutex);
    bool ok = true;
    for (Port p : kAllPorts) {
        const bool dgram = port_is_datagram(p);
        int chosen = -1;
        // With a range, no port is tried twice for one kind, since the attempts do not exceed the
        // span: 1000 ports give at most 1000 attempts, 22768 ports give 4096.
        const int attempts = span ? std::min(span, 4096) : 100;
        for (int attempt = 0; attempt < attempts && chosen < 0; ++attempt) {
            int port;
            std::vector<int> fds;
            if (span) {
                // Walks the range in a circle: with range.first 20000, a span of 1000 and next at
                // 999, port 20999 is tried and the next attempt starts again at 20000.
                port = range.first + next;
                next = (next + 1) % span;
            } else {
                // No room outside the kernel's range: the kernel chooses.
                int first = bound_socket(addrs[0], 0, dgram);
                if (first < 0) break;
                fds.push_back(first);
                port = bound_port(first);
            }
            // The cheap tests run first. g_portsGiven must come before reserve_port(), because the
            // lock does not conflict with one already held through the same descriptor and would
            // report a port of this cluster as free.
            bool fit = port > 0 && !g_portsGiven.count(port) && reserve_port(portLockFd_, port);
            // Starts at fds.size() because the kernel-chosen case already has the first address's
            // socket; with a range it starts at 0 and binds on every address. The first failed
            // bind ends the loop.
            for (size_t i = fds.size(); fit && i < addrs.size(); ++i) {
                int fd = bound_socket(addrs[i], port, dgram);
                if (fd < 0)
                    fit = false;
                else
                    fds.push_back(fd);
            }
            // The first address's socket stays bound until all kinds have
            // their port; the others only prove the port free on their
            // address (a cluster of thousands of machines would otherwise
            // hold a socket per machine and port at once).
            if (!fds.empty()) held.push_back(fds[0]);
            // Runs for rejected ports as well, so each attempt leaves at most one socket open.
            for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i]);
            if (fit)
                chosen = port;
            else if (port > 0 && !g_portsGiven.count(port))
                release_port(portLockFd_, port);
        }
        // Leaves by break and not by return, so that the sockets in held are closed below.
        if (chosen < 0) {
            error_ = std::string("no free port for ") + port_keyword(p) + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        ports_[p] = chosen;
        g_portsGiven.insert(chosen);
    }
    // The sockets must go before any daemon starts, or its own bind would fail. From here on the
    // locks and g_portsGiven keep other clusters off the ports.
    for (int fd : held) ::close(fd);
    return ok;
}

// Builds the whole text from the current specification on each call; writeFiles() can therefore be
// used again after a test has changed its settings. Requires chosen ports, as port() gives -1 for
// a missing one.
std::string Cluster::configText() const {
    Keywords k;
    put(k, "RELEASEDIR", releaseDir());
    put(k, "ADMIN_FILE", "Waveq_admin");
    std::string admins;
    std::vector<std::string> list = spec_.admins;
    // The user running the tests is made an administrator, so that the test may give
    // administrative commands. Root is not listed twice: run by root the value is "root", run by a
    // user tester it is "root, tester". A list in the specification replaces both.
    if (list.empty()) {
        list.push_back("root");
        std::string me = current_user();
        if (!me.empty() && me != "root") list.push_back(me);
    }
    for (const std::string& a : list) admins += (admins.empty() ? "" : ", ") + a;
    put(k, "WAVEQ_ADMIN", admins);
    // A program that no machine names still keeps to the directory.
    put(k, "LOG", dir_ + "/local/log");
    put(k, "SPOOL", dir_ + "/local/spool");
    put(k, "EXECUTE", dir_ + "/local/execute");
    put(k, "COMM", dir_ + "/local/comm");
    put(k, "MAIL", releaseDir() + "/bin/wqtestmail");
    for (Port p : kAllPorts) put(k, port_keyword(p), std::to_string(port(p)));
    // Comes last so that the test's values replace the harness's. This changes the text alone: a
    // test that sets a port keyword gets its number in the file, while port() goes on returning
    // the one that was picked.
    for (const auto& [key, value] : spec_.config) put(k, key, value);
    std::string t =
        "# Written by the test harness for " + current_test_name() + ".\n# Every path is under " + dir_ + ".\n";
    for (const auto& [key, value] : k) t += key + " = " + value + "\n";
    return t;
}

// One stanza per machine, followed by the test's own stanzas. The paths come from dirs_, so each
// machine must have been there when makeDirs() ran; writeFiles() checks this before calling.
std::string Cluster::adminText() const {
    std::string t = "# Written by the test harness for " + current_test_name() + ".\n";
    for (const MachineSpec& m : spec_.machines) {
        const MachineDirs& d = dirs_.at(m.name);
        Keywords k;
        put(k, "address", m.address);
        // The line is left out for an ordinary machine; a present value is "true" or "alternate",
        // as setup() demanded.
        if (!m.centralManager.empty()) put(k, "central_manager", m.centralManager);
        put(k, "SCHEDD_RUNS_HERE", m.schedd ? "true" : "false");
        put(k, "STARTD_RUNS_HERE", m.startd ? "true" : "false");
        put(k, "KBDD_RUNS_HERE", m.kbdd ? "true" : "false");
        put(k, "LOG", d.log);
        put(k, "SPOOL", d.spool);
        put(k, "EXECUTE", d.execute);
        put(k, "COMM", d.comm);
        put(k, "HISTORY", d.spool + "/history");
        put(k, "RESERVATION_HISTORY", d.spool + "/reservation_history");
        // All daemons of a machine share its log directory, each with its own file: machine m1
        // gets SCHEDD_LOG = <root>/log/ScheddLog. logPath() builds the same path when a test waits
        // for a line.
        for (Daemon dm :
             {Daemon::Master, Daemon::Negotiator, Daemon::Schedd, Daemon::Startd, Daemon::Starter, Daemon::Kbdd}) {
            put(k, std::string(daemon_keyword(dm)) + "_LOG", d.log + "/" + daemon_log_name(dm));
            put(k, std::string(daemon_keyword(dm)) + "_COREDIR", d.core);
        }
        // As in configText(), the machine's own keywords go in last and override everything above,
        // including the paths.
        for (const auto& [key, value] : m.keywords) put(k, key, value);
        t += "\n" + m.name + ": type = machine\n";
        for (const auto& [key, value] : k) t += "        " + key + " = " + value + "\n";
    }
    for (const StanzaSpec& s : spec_.stanzas) {
        t += "\n" + s.name + ": type = " + s.type + "\n";
        for (const auto& [key, value] : s.keywords) t += "        " + key + " = " + value + "\n";
    }
    return t;
}

bool Cluster::writeText(const std::string& path, const std::string& text, std::string* why) const {
    // Written aside and renamed, so that a daemon that rereads never sees
    // half a file.
    std::string tmp = path + ".new";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << text;
        // The stream remembers a failed write, so this single test covers both the writing and the
        // flush. The block around it closes the file before the rename.
        if (!f.flush()) {
            if (why) *why = "cannot write " + tmp;
            return false;
        }
    }
    // The temporary name is in the same directory, which a rename needs to replace the old file in
    // one step. A reader that has the old file open keeps reading the old text.
    if (::rename(tmp.c_str(), path.c_str()) < 0) {
        if (why) *why = "cannot rename " + tmp + ": " + std::strerror(errno);
        return false;
    }
    ::chmod(path.c_str(), 0644);
    return true;
}

// Checks everything before it writes, so a refused specification leaves the files of the previous
// call as they were. A null why is allowed.
bool Cluster::writeFiles(std::string* why) {
    auto refuse = [&](const std::string& w) {
        if (why) *why = w;
        return false;
    };
    if (dir_.empty()) return refuse("the cluster has no directory");
    // One keyword = value per line: a line break in a test's text would
    // write lines nobody asked for.
    auto bad = [](const Keywords& k) {
        for (const auto& [key, value] : k)
            if (key.empty() || (key + value).find_first_of("\n\r") != std::string::npos) return true;
        return false;
    };
    if (bad(spec_.config)) return refuse("a configuration keyword is empty or holds a line break");
    for (const MachineSpec& m : spec_.machines) {
        // Directories are made just once, at set-up, and adminText() would throw for a machine
        // without them.
        if (!dirs_.count(m.name)) return refuse("machine " + m.name + " was added after the cluster was made");
        if (bad(m.keywords)) return refuse("a keyword of machine " + m.name + " is empty or holds a line break");
    }
    for (const StanzaSpec& st : spec_.stanzas) {
        // "default" passes is_host_name() anyway; the rule keeps ':' and line breaks out of the
        // stanza's head line. The type is written as given.
        if (!is_host_name(st.name) && st.name != "default")
            return refuse("stanza name \"" + st.name + "\" is not a name");
        if (bad(st.keywords)) return refuse("a keyword of stanza " + st.name + " is empty or holds a line break");
    }
    // The configuration goes first, and the administration file is not touched if that fails.
    return writeText(configPath(), configText(), why) && writeText(adminPath(), adminText(), why);
}

// ---- lookups --------------------------------------------------------------------

int Cluster::port(Port p) const {
    // -1 means that no port was chosen for this kind, as after a set-up that failed early.
    auto it = ports_.find(p);
    return it == ports_.end() ? -1 : it->second;
}

// An unknown name throws instead of returning a default, so a misspelled machine ends the test at
// that place. dirs(), environment() and the start functions inherit this.
const MachineSpec& Cluster::machine(const std::string& name) const {
    for (const MachineSpec& m : spec_.machines)
        if (lower(m.name) == lower(name)) return m;
    throw std::out_of_range("no machine " + name + " in the cluster");
}

const MachineDirs& Cluster::dirs(const std::string& name) const {
    return dirs_.at(machine(name).name);
}

std::string Cluster::logPath(const std::string& m, Daemon d) const {
    return dirs(m).log + "/" + daemon_log_name(d);
}

bool Cluster::linkProgram(const std::string& name, const std::string& target, std::string* why) {
    // Refusing '/' keeps the link directly in release/bin, and the unlink below from reaching a
    // file elsewhere.
    if (name.empty() || name.find('/') != std::string::npos) {
        if (why) *why = "a program name has no '/'";
        return false;
    }
    std::string link = releaseDir() + "/bin/" + name;
    ::unlink(link.c_str());
    // symlink() refuses an existing name, hence the unlink before it, which lets a test replace a
    // program already linked. The result of the unlink is not needed: a name that is still there
    // makes this call fail with the reason.
    if (::symlink(target.c_str(), link.c_str()) < 0) {
        if (why) *why = "cannot link " + link + " to " + target + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// ---- munged ----------------------------------------------------------------------

Cluster::MungeState Cluster::startMunge(std::string* why, const std::string& keyFrom) {
    std::string ignored;
    std::string& w = why ? *why : ignored;
    if (!ok()) {
        w = "the cluster was not set up: " + error_;
        return MungeState::Failed;
    }
    // A munged that still runs is kept, and keyFrom is then not looked at. To use another key, the
    // running one has to be stopped first.
    if (munged_ && munged_->running()) return MungeState::Started;
    std::string munged = find_program("munged"), mungekey = find_program("mungekey");
    if (munged.empty() || mungekey.empty()) {
        w = "munged or mungekey is not installed (package munge)";
        return MungeState::Missing;
    }
    std::string m = dir_ + "/munge";
    SpawnOptions key;
    key.argv = {mungekey, "-c", "-k", m + "/munge.key"};
    key.env = inherited_environment("WAVEQ_");
    key.label = "mungekey";
    key.stdoutPath = outDir() + "/mungekey.out";
    key.stderrPath = outDir() + "/mungekey.err";
    // A given key lets several clusters share one and accept each other's credentials. Without it,
    // mungekey makes a fresh key for this cluster.
    if (!keyFrom.empty()) {
        // munged wants its key owned by its user and readable by none other.
        std::error_code ec;
        std::filesystem::copy_file(keyFrom, mungeKey(), std::filesystem::copy_options::overwrite_existing, ec);
        // The ternary tells the two failures apart: a failed copy reports through ec, a failed
        // chmod through errno.
        if (ec || ::chmod(mungeKey().c_str(), 0600) < 0) {
            w = "cannot copy the munge key " + keyFrom + ": " + (ec ? ec.message() : std::strerror(errno));
            return MungeState::Failed;
        }
    } else {
        RunResult kr = run_program(key, Ms(30000));
        if (!kr.status.ok()) {
            w = "mungekey failed: " + kr.describe();
            return MungeState::Failed;
        }
    }
    SpawnOptions d;
    // -F keeps it a child of the test (it is stopped like the daemons); -f
    // lets it run as root on a key and socket in a temporary directory.
    d.argv = {munged,
              "-F",
              "-f",
              "-S",
              mungeSocket(),
              "--key-file=" + m + "/munge.key",
              "--log-file=" + m + "/munged.log",
              "--pid-file=" + m + "/munged.pid",
              "--seed-file=" + m + "/munged.seed"};
    d.env = inherited_environment("WAVEQ_");
    d.label = "munged";
    d.stdoutPath = outDir() + "/munged.out";
    d.stderrPath = outDir() + "/munged.err";
    std::string spawnWhy;
    munged_ = Process::spawn(d, &spawnWhy);
    if (!munged_) {
        w = spawnWhy;
        return MungeState::Failed;
    }
    // The limit is scaled like the harness's other waits, and the same scaled value is printed in
    // the message below.
    auto deadline = Clock::now() + scaled(Ms(15000));
    std::string last;
    int pause = 1;
    for (;;) {
        if (munge_answers(mungeSocket(), &last)) return MungeState::Started;
        // Tested after the probe and before the deadline, so a munged that exits at once is
        // reported with its own standard error instead of after the full wait.
        if (!munged_->running()) {
            w = "munged ended (" + munged_->status()->text() + "): " + tail_file(d.stderrPath, 20);
            return MungeState::Failed;
        }
        if (Clock::now() >= deadline) {
            w = "munged did not answer within " + std::to_string(scaled(Ms(15000)).count()) + " ms: " + last;
            return MungeState::Failed;
        }
        std::this_thread::sleep_for(Ms(pause));
        // The pauses are 1, 2, 4, 8, 16 and then 20 ms: a quick start costs little waiting, a slow
        // one few probes.
        pause = std::min(pause * 2, 20);
    }
}

// ---- programs ----------------------------------------------------------------------

std::vector<std::string> Cluster::environment(const std::string& m, const std::vector<std::string>& extra) const {
    // The tester's own WAVEQ_ settings are filtered out of the inherited environment, so that a
    // program sees the values set below.
    std::vector<std::string> env = inherited_environment("WAVEQ_");
    env.push_back("WAVEQ_CONFIG=" + configPath());
    env.push_back("WAVEQ_MUNGE_SOCKET=" + mungeSocket());
    env.push_back("WAVEQ_CATALOG=" + catalog_path());
    env.push_back("WQ_TEST_MAIL_DIR=" + mailDir());
    // Uses the spelling of the specification, whatever case the caller wrote. With an empty m no
    // machine is named, and the program runs outside any of them.
    if (!m.empty()) env.push_back("WAVEQ_MACHINE=" + machine(m).name);
    for (const std::string& e : extra) {
        size_t eq = e.find('=');
        // The '=' is kept in the compared prefix: an extra "WAVEQ_M=x" has the prefix "WAVEQ_M="
        // and so does not remove WAVEQ_MACHINE=... along with it. Among extras of one name the
        // last wins.
        std::string name = e.substr(0, eq == std::string::npos ? e.size() : eq + 1);
        // A later value replaces the harness's own.
        env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string& x) { return x.rfind(name, 0) == 0; }),
                  env.end());
        env.push_back(e);
    }
    return env;
}

// Gives entries to pass as extraEnv to start() or run(). environment() puts them in place of
// inherited ones, so an LD_PRELOAD of the caller is replaced and not extended. The first address
// is the machine's own.
std::vector<std::string> Cluster::fromAddress(const std::string& m, const std::string& address) const {
    return {std::string("LD_PRELOAD=") + WQ_HARNESS_SOURCE, "WQ_TEST_SOURCE_FROM=" + machine(m).address,
            "WQ_TEST_SOURCE_TO=" + address};
}

// Labels become file names in the output directory, so other characters turn into '_'. The count
// is kept per cleaned text: the first "m1.schedd" stays as it is and the second becomes
// "m1.schedd.2", so a restarted daemon does not write over the output of the first.
std::string Cluster::uniqueLabel(const std::string& want) {
    std::string base;
    for (char c : want)
        base += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-') ? c : '_';
    if (base.empty()) base = "process";
    int n = ++labels_[base];
    return n == 1 ? base : base + "." + std::to_string(n);
}

// The cluster owns the process, and the returned pointer is for use and not for deletion. It stays
// good when further processes are started, because the vector moves the unique_ptr and not the
// Process. A failure is recorded as a test failure and gives null.
Process* Cluster::start(const std::string& m, const std::vector<std::string>& argv, const std::string& label,
                        const std::vector<std::string>& extraEnv) {
    if (argv.empty()) {
        ADD_FAILURE() << "Cluster::start without a program";
        return nullptr;
    }
    std::string base = label.empty() ? fs::path(argv[0]).filename().string() : label;
    SpawnOptions o;
    o.argv = argv;
    o.env = environment(m, extraEnv);
    o.label = uniqueLabel(m.empty() ? base : machine(m).name + "." + base);
    o.stdoutPath = outDir() + "/" + o.label + ".out";
    o.stderrPath = outDir() + "/" + o.label + ".err";
    std::string why;
    std::unique_ptr<Process> p = Process::spawn(o, &why);
    if (!p) {
        ADD_FAILURE() << why;
        return nullptr;
    }
    procs_.push_back(std::move(p));
    return procs_.back().get();
}

Process* Cluster::startDaemon(const std::string& m, Daemon d, const std::string& program,
                              const std::vector<std::string>& extraArgs) {
    const MachineDirs& md = dirs(m);
    // Each daemon is given the comm and core directories of its machine on the command line; extra
    // arguments follow. Just the comm and core paths are passed here, the log path comes from the
    // administration file.
    std::vector<std::string> argv = {program, "-f", "-c", md.comm, "-C", md.core};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    std::string label = lower(daemon_keyword(d));
    return start(m, argv, label);
}

Process* Cluster::startAndWait(const std::string& m, Daemon d, LogWatch* log, std::string* why,
                               const std::string& program, const std::vector<std::string>& extraArgs) {
    const DaemonTraits& t = daemon_traits(d);
    std::string path = program.empty() ? build_dir() + "/" + t.program : program;
    std::string logPathText = logPath(m, d);
    // Every way out that is not ready goes through here, so the message has the end of the
    // daemon's log and, once there is a process, of its standard error. It goes to *why when the
    // caller gave one and otherwise fails the test. The process itself is left to the cluster to
    // stop.
    auto fail = [&](const std::string& reason, Process* p) -> Process* {
        std::string text = std::string(daemon_program(d)) + " on " + m + " is not ready: " + reason;
        text += "\n--- " + logPathText + " ---\n" + tail_file(logPathText, 40);
        if (p) text += "--- its standard error ---\n" + tail_file(p->stderrPath(), 20);
        if (why)
            *why = text;
        else
            ADD_FAILURE() << text;
        return nullptr;
    };
    if (::access(path.c_str(), X_OK) != 0) return fail("there is no program " + path, nullptr);
    Process* p = startDaemon(m, d, path, extraArgs);
    if (!p) return fail("it did not start", nullptr);
    LogWatch fromStart(logPathText);
    // A caller's watch is used in place of a fresh one, so the search for the banner goes on from
    // that watch's state, which matters when the log already holds the banner of an earlier start.
    LogWatch& w = log ? *log : fromStart;
    // The banner is awaited before the ports. Passing p lets the wait notice a daemon that has
    // ended. A daemon without banner or ports is returned right after it was spawned.
    if (!t.banner.empty())
        if (auto ok = w.waitFor(t.banner, Ms(20000), p); !ok) return fail(ok.message(), p);
    for (Port port : t.ports)
        if (auto ok = waitForPort(m, port, p); !ok) return fail(ok.message(), p);
    return p;
}

RunResult Cluster::run(const std::string& m, const std::vector<std::string>& argv, Ms timeout,
                       const std::string& stdinText, const std::vector<std::string>& extraEnv) {
    RunResult r;
    if (argv.empty()) {
        r.error = "no program";
        return r;
    }
    SpawnOptions o;
    o.argv = argv;
    o.env = environment(m, extraEnv);
    std::string base = fs::path(argv[0]).filename().string();
    o.label = uniqueLabel(m.empty() ? base : machine(m).name + "." + base);
    o.stdoutPath = outDir() + "/" + o.label + ".out";
    o.stderrPath = outDir() + "/" + o.label + ".err";
    // With empty text stdinPath stays unset and no .in file is made. Otherwise the text is stored
    // beside the outputs, where it can be read after a failure.
    if (!stdinText.empty()) {
        o.stdinPath = outDir() + "/" + o.label + ".in";
        if (!writeText(o.stdinPath, stdinText, &r.error)) return r;
    }
    // Noted before the run, so the report also shows the output of a program that was killed at
    // its time limit.
    runLogs_.push_back(o.stdoutPath);
    runLogs_.push_back(o.stderrPath);
    return run_program(o, timeout);
}

Process* Cluster::startPeer(const std::string& m, const std::string& script, const std::string& label) {
    // The script gets its own name and stays in the output directory. The process started below
    // gets a separate label without ".script".
    std::string l = uniqueLabel((m.empty() ? std::string() : machine(m).name + ".") + label + ".script");
    std::string path = outDir() + "/" + l;
    std::string why;
    if (!writeText(path, script, &why)) {
        ADD_FAILURE() << why;
        return nullptr;
    }
    return start(m, {peer_program(), path}, label);
}

RunResult Cluster::runPeer(const std::string& m, const std::string& script, Ms timeout) {
    std::string l = uniqueLabel((m.empty() ? std::string() : machine(m).name + ".") + "peer.script");
    std::string path = outDir() + "/" + l;
    RunResult r;
    if (!writeText(path, script, &r.error)) return r;
    // Each of the peer's own waits ends before the run's deadline, so that a
    // stuck script reports where it stuck instead of being killed.
    long long perWait = std::max<long long>(1000, scaled(timeout).count() * 3 / 4);
    return run(m, {peer_program(), "-t", std::to_string(std::min<long long>(perWait, 3600000)), path}, timeout);
}

// A null process is accepted and gives a default status, so the result of a failed start can be
// passed on. A process that had to be killed does not fail the test here; it leaves a note that
// report() prints.
ExitStatus Cluster::stop(Process* p, Ms grace) {
    if (!p) return ExitStatus{};
    bool forced = false;
    ExitStatus s = p->stop(grace, &forced);
    if (forced)
        stopNotes_.push_back(p->label() + " did not end within " + std::to_string(scaled(grace).count()) +
                             " ms of SIGTERM and was killed");
    return s;
}

void Cluster::stopAll() {
    // Processes are stopped in the reverse order of their start, so those started later, which may
    // rely on earlier ones, go first. munged follows because the others were given its socket.
    // Orphans are collected last, when everything that could leave one has ended.
    for (auto it = procs_.rbegin(); it != procs_.rend(); ++it)
        if ((*it)->running()) stop(it->get());
    if (munged_ && munged_->running()) stop(munged_.get());
    // What they left behind was handed to this process (the subreaper).
    for (pid_t p : kill_orphans()) {
        orphansKilled_.push_back(p);
        stopNotes_.push_back("process " + std::to_string(p) + " was left behind and was killed");
    }
}

// ---- waiting ------------------------------------------------------------------------

::testing::AssertionResult Cluster::waitForPort(const std::string& m, Port p, Process* watch, Ms timeout) const {
    // The harness's numbers and the machine's address are combined here, so tests name a machine
    // and a kind of port. The kind also decides whether a stream or a datagram port is looked for.
    return wait_for_port(address(m), port(p), timeout, watch, port_is_datagram(p));
}

::testing::AssertionResult Cluster::waitForLog(const std::string& path, const std::string& text, Process* watch,
                                               Ms timeout, std::string* line) const {
    LogWatch w(path);
    return w.waitFor(text, timeout, watch, line);
}

// ---- the report ----------------------------------------------------------------------

std::vector<std::string> Cluster::logFiles() const {
    std::vector<std::string> files;
    // A file can be reached in more than one way, for example as a daemon's log and as an extra
    // one, and would otherwise be printed twice. The order of first mention is kept.
    auto add = [&](const std::string& p) {
        if (!p.empty() && std::find(files.begin(), files.end(), p) == files.end()) files.push_back(p);
    };
    if (munged_) {
        add(munged_->stderrPath());
        add(dir_ + "/munge/munged.log");
    }
    for (const auto& p : procs_) {
        add(p->stdoutPath());
        add(p->stderrPath());
    }
    for (const std::string& p : runLogs_) add(p);
    for (const MachineSpec& m : spec_.machines) {
        auto it = dirs_.find(m.name);
        if (it == dirs_.end()) continue;
        std::error_code ec;
        std::vector<std::string> logs;
        // With an error code the iterator does not throw: a log directory that cannot be read
        // gives no entries, and the report goes on. Listing the directory also finds logs that no
        // Daemon names.
        for (const auto& e : fs::directory_iterator(it->second.log, ec))
            if (e.is_regular_file(ec)) logs.push_back(e.path().string());
        // A directory is listed in no fixed order; sorting makes reports of different runs
        // comparable.
        std::sort(logs.begin(), logs.end());
        for (const std::string& l : logs) add(l);
    }
    for (const std::string& p : extraLogs_) add(p);
    return files;
}

void Cluster::report(std::ostream& out) const {
    int lines = options_.tailLines;
    if (lines <= 0) {
        const char* e = std::getenv("WQ_TEST_LOG_LINES");
        // The option wins, then the variable, then 60. atoi() gives 0 for text that is no number,
        // so WQ_TEST_LOG_LINES=abc also leads to 60.
        lines = e && std::atoi(e) > 0 ? std::atoi(e) : 60;
    }
    out << "==== test harness: " << current_test_name() << " failed; its directory is kept: " << dir_ << "\n";
    if (!error_.empty()) out << "==== set-up error: " << error_ << "\n";
    for (const std::string& n : stopNotes_) out << "==== " << n << "\n";
    for (const auto& p : procs_)
        out << "==== process " << p->label() << " (pid " << p->pid()
            << "): " << (p->status() ? p->status()->text() : std::string("still running")) << "\n";
    for (const std::string& f : logFiles()) {
        struct stat st {};
        // A listed file may never have been created, for example munged.log after an early
        // failure; it is passed over.
        if (::stat(f.c_str(), &st) != 0) continue;
        if (st.st_size == 0) {
            out << "==== " << f << " (empty)\n";
            continue;
        }
        out << "==== " << f << " (last " << lines << " lines)\n";
        std::string t = tail_file(f, lines);
        out << t;
        // A log cut off in the middle of a line would otherwise run into the next heading.
        if (!t.empty() && t.back() != '\n') out << "\n";
    }
    out << "==== end of the report of " << current_test_name() << "\n";
    out.flush();
}

std::vector<std::string> Cluster::mails() const {
    // The sink's mailbox: each message after a line with its length, written
    // whole under an exclusive lock (read under a shared one).
    std::vector<std::string> out;
    int fd = ::open((mailDir() + "/mailbox").c_str(), O_RDONLY | O_CLOEXEC);
    // No mailbox means that nothing has been delivered yet, which is an empty list and not an
    // error.
    if (fd < 0) return out;
    std::string box;
    // The shared lock waits for a sink that is still writing, so a message is not seen half
    // written. Closing the descriptor releases it.
    if (::flock(fd, LOCK_SH) == 0) {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            box.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    const std::string mark = "wqtestmail-message ";
    size_t at = 0;
    // The length, not the next mark, ends a message, so a body may itself contain a line like the
    // mark. For "wqtestmail-message 12" the mark has 19 characters, the line break is at 21, the
    // body is bytes 22 to 33 and the next message starts at 34.
    while (at < box.size() && box.compare(at, mark.size(), mark) == 0) {
        size_t eol = box.find('\n', at);
        if (eol == std::string::npos) break;
        const size_t len = std::strtoull(box.c_str() + at + mark.size(), nullptr, 10);
        // A length larger than what is left ends the reading with the messages found so far.
        // Comparing with the remainder avoids adding a huge length to eol, which could wrap
        // around.
        if (len > box.size() - eol - 1) break;
        out.push_back(box.substr(eol + 1, len));
        at = eol + 1 + len;
    }
    return out;
}

Cluster::~Cluster() {
    // Comes first, so that the report shows final states and complete logs, and so that no process
    // still uses the ports or the directory when they are given up.
    stopAll();
    // Nothing of this cluster uses its ports any more.
    if (portLockFd_ >= 0) ::close(portLockFd_);
    portLockFd_ = -1;
    if (dir_.empty()) return;
    // A callback in the options replaces googletest's own verdict, so the result of a cluster can
    // be judged by other means than the running test.
    bool failed = options_.failed ? options_.failed() : ::testing::Test::HasFailure();
    std::ostream& out = options_.report ? *options_.report : std::cerr;
    if (failed) report(out);
    // A failure or keepAlways_ keeps the directory whatever else is set. After that the option
    // decides, and WQ_KEEP_TEST_DIRS counts just when the option was left unset.
    bool keepDir = failed || keepAlways_ || options_.keep.value_or(env_flag("WQ_KEEP_TEST_DIRS"));
    if (keepDir) {
        if (!failed) out << "test harness: directory kept: " << dir_ << "\n";
        return;
    }
    // Only what this cluster made: a "wq.XXXXXX" directory.
    if (fs::path(dir_).filename().string().rfind("wq.", 0) != 0) return;
    std::error_code ec;
    // The error code keeps remove_all() from throwing out of a destructor, which would end the
    // test program. Files that cannot be removed stay behind.
    fs::remove_all(dir_, ec);
}

// ---- paths ------------------------------------------------------------------------------

std::string catalog_path() {
    return WQ_HARNESS_CATALOG;
}
std::string peer_program() {
    return WQ_HARNESS_PEER;
}
std::string mail_program() {
    return WQ_HARNESS_MAIL;
}
std::string build_dir() {
    return WQ_HARNESS_BINDIR;
}
std::string source_dir() {
    return WQ_HARNESS_SRCDIR;
}

// ---- ports ------------------------------------------------------------------------------

PortRange ephemeral_port_range() {
    PortRange r{32768, 60999};  // the kernel's default
    std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
    int lo = 0, hi = -1;
    // The file holds two numbers, lowest and highest. If it is missing, unreadable or implausible,
    // the default above stands.
    if (f >> lo >> hi && lo >= 1 && hi <= 65535 && lo <= hi) r = {lo, hi};
    return r;
}

// WQ_TEST_PORT_BASE and WQ_TEST_PORT_RANGE: a stretch of ports given to
// this run, so that suites and clusters that share a host can each keep to
// their own. Empty when not set or not a usable stretch (said once).
PortRange environment_port_range() {
    // Without a base, WQ_TEST_PORT_RANGE alone has no effect. A base of 20000 without a range
    // gives 1000 ports, 20000 to 20999.
    const char* base = std::getenv("WQ_TEST_PORT_BASE");
    if (!base || !*base) return {};
    const char* range = std::getenv("WQ_TEST_PORT_RANGE");
    char* end = nullptr;
    const long first = std::strtol(base, &end, 10);
    // strtol() stops at the first character it cannot use, so anything left over, as in "20000x",
    // makes the text invalid.
    const bool baseOk = end && *end == 0;
    long count = 1000;
    bool rangeOk = true;
    if (range && *range) {
        count = std::strtol(range, &end, 10);
        rangeOk = end && *end == 0;
    }
    // One port for each kind, the least that pickPorts() needs for a single cluster.
    constexpr long kAtLeast = static_cast<long>(sizeof kAllPorts / sizeof kAllPorts[0]);
    if (!baseOk || !rangeOk || first < 1024 || count < kAtLeast || first + count - 1 > 65535) {
        static bool said = false;
        if (!said)
            std::fprintf(stderr,
                         "harness: WQ_TEST_PORT_BASE=%s WQ_TEST_PORT_RANGE=%s is not a stretch of at least %ld ports "
                         "within 1024-65535; the default range is used.\n",
                         base, range ? range : "", kAtLeast);
        said = true;
        return {};
    }
    return {static_cast<int>(first), static_cast<int>(first + count - 1)};
}

PortRange harness_port_range() {
    constexpr int kLowest = 10000;
    constexpr int kEnough = 512;
    // A stretch given by the environment is taken as it is, even if it overlaps the kernel's range
    // or is smaller than kEnough.
    const PortRange given = environment_port_range();
    if (!given.empty()) return given;
    // The kernel hands out ports of this range for outgoing connections, so one picked there could
    // be taken between pickPorts() and the daemon's own bind. Hence the search below and above it.
    PortRange eph = ephemeral_port_range();
    PortRange below{kLowest, eph.first - 1}, above{std::max(kLowest, eph.last + 1), 65535};
    auto size = [](const PortRange& r) { return r.empty() ? 0 : r.last - r.first + 1; };
    // For the range 32768 to 60999, below is 10000 to 32767 with 22768 ports and above is 61000 to
    // 65535 with 4536, so below is used. If the kernel's range covers nearly everything, neither
    // reaches kEnough and the empty result makes pickPorts() ask the kernel.
    const PortRange& wider = size(below) >= size(above) ? below : above;
    return size(wider) >= kEnough ? wider : PortRange{};
}

std::string port_reservation_path() {
    const char* t = std::getenv("TMPDIR");
    // Lies beside the cluster directories and not inside one, because it is shared. Runs exclude
    // each other only if they resolve to the same file, so those with different TMPDIR values do
    // not see each other's reservations.
    return std::string(t && *t ? t : "/tmp") + "/wq-harness-ports.lock";
}

bool port_reserved(int port) {
    int fd = ::open(port_reservation_path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    // Asks whether a write lock could be placed, without placing it; the kernel sets the type to
    // F_UNLCK when nothing is in the way. The file is opened anew, so a lock held by a cluster of
    // this same process counts as a conflict too, and closing this descriptor does not release
    // that lock.
    struct flock l = port_byte(F_WRLCK, port);
    bool held = ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

std::string current_user() {
    struct passwd pw {};
    struct passwd* res = nullptr;
    char buf[4096];
    // A user without a password entry, as is common in containers, gives success with a null
    // result; the numeric id then stands in for the name.
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &res) != 0 || !res) return std::to_string(::geteuid());
    // The name points into buf, so it must be copied into the returned string before buf goes out
    // of scope.
    return pw.pw_name;
}

}  // namespace wqtest
