// The shared harness of the integration tests: a cluster of configured
// machines on this host, each with its own 127.0.0.x address, in a fresh
// directory of its own.
//
//   wqtest::ClusterSpec spec;
//   spec.machine("node1", "127.0.0.2", "true").machine("node2", "127.0.0.3");
//   wqtest::Cluster c(spec);
//   ASSERT_TRUE(c.ok()) << c.error();
//   WQ_START_MUNGE(c);                         // skips when munged is missing
//   wqtest::Process* d = c.startAndWait("node1", wqtest::Daemon::Schedd);
//   ASSERT_NE(d, nullptr);                     // banner logged, ports listening
//   wqtest::RunResult r = c.runPeer("node2", "connect ...\n...");
//
// The constructor makes the directory, picks and reserves free ports (see
// harness_port_range) and writes "Waveq_config" and the administration
// file; nothing outside the directory is touched but the ports' shared
// reservation file. Every program started through the cluster gets WAVEQ_CONFIG,
// WAVEQ_MUNGE_SOCKET, WAVEQ_CATALOG and (when it plays a machine)
// WAVEQ_MACHINE. The destructor stops everything the cluster started,
// munged last, then what they left behind (the test process is their
// subreaper, see Process.h); when the test has failed it prints the tails of every log and
// keeps the directory, otherwise (and unless WQ_KEEP_TEST_DIRS is set) it
// removes it. See tests/harness/README.md.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Process.h"

namespace wqtest {

// The daemons and the starter, as the configuration names them.
enum class Daemon { Master, Negotiator, Schedd, Startd, Starter, Kbdd };
// "MASTER", "NEGOTIATOR", "SCHEDD", "STARTD", "STARTER", "KBDD": the %s of
// the "%s_LOG", "%s_DEBUG", "MAX_%s_LOG" and "%s_COREDIR" keywords.
const char* daemon_keyword(Daemon d);
// "Waveq_master", "Waveq_negotiator", ...
const char* daemon_program(Daemon d);
// The log file name the harness gives it: "MasterLog", "NegotiatorLog",
// "ScheddLog", "StartLog", "StarterLog", "KbdLog".
const char* daemon_log_name(Daemon d);

// The listening ports of the configuration.
enum class Port {
    NegotiatorStream,
    NegotiatorCollector,
    ScheddStream,
    ScheddStatus,
    StartdStream,
    StartdDgram,
    MasterStream,
    MasterDgram,
};
inline constexpr Port kAllPorts[] = {Port::NegotiatorStream, Port::NegotiatorCollector, Port::ScheddStream,
                                     Port::ScheddStatus,     Port::StartdStream,        Port::StartdDgram,
                                     Port::MasterStream,     Port::MasterDgram};
const char* port_keyword(Port p);  // "SCHEDD_STREAM_PORT", ...
bool port_is_datagram(Port p);

// What startAndWait knows of each daemon: where the build puts its program,
// the banner line that says it is up (the framework's own text; "" when it
// has none: then its ports alone say it) and the ports it listens on (the
// framework's table of daemons, in the configuration's terms).
struct DaemonTraits {
    Daemon daemon;
    std::string program;  // under the build tree: "bin/Waveq_schedd"
    std::string banner;
    std::vector<Port> ports;
};
const DaemonTraits& daemon_traits(Daemon d);

using Keywords = std::vector<std::pair<std::string, std::string>>;

struct MachineSpec {
    std::string name;
    std::string address;         // one of 127.0.0.0/8, its own
    std::string centralManager;  // "", "true" or "alternate"
    bool schedd = true;          // SCHEDD_RUNS_HERE
    bool startd = true;          // STARTD_RUNS_HERE
    bool kbdd = false;           // KBDD_RUNS_HERE
    Keywords keywords;           // further lines of its stanza; they replace the harness's own
};

struct StanzaSpec {
    std::string name;
    std::string type;  // class, user, group, adapter, cluster
    Keywords keywords;
};

struct ClusterSpec {
    std::vector<MachineSpec> machines;
    std::vector<StanzaSpec> stanzas;  // classes, users, groups, adapters, clusters, in file order
    Keywords config;                  // further lines of "Waveq_config"; they replace the harness's own
    std::vector<std::string> admins;  // WAVEQ_ADMIN; empty: root and the user running the test

    ClusterSpec& machine(std::string name, std::string address, std::string centralManager = "",
                         Keywords keywords = {});
    ClusterSpec& stanza(std::string name, std::string type, Keywords keywords = {});
    ClusterSpec& set(std::string keyword, std::string value);
    MachineSpec* find(const std::string& name);
};

// Where one machine keeps its files, all under the cluster's directory.
struct MachineDirs {
    std::string root;
    std::string spool;
    std::string log;
    std::string execute;
    std::string comm;  // mode 1777: every user reaches the Unix sockets
    std::string core;
};

struct ClusterOptions {
    // Whether the test failed; default: the current GoogleTest test has a
    // failure.
    std::function<bool()> failed;
    // Where the failure report goes; default: standard error.
    std::ostream* report = nullptr;
    // Keep the directory even when the test passes; default: whether
    // WQ_KEEP_TEST_DIRS is set (to anything but "" or "0").
    std::optional<bool> keep;
    // Lines of each log in the report; default 60 (WQ_TEST_LOG_LINES).
    int tailLines = 0;
    // The parent of the directory; default $TMPDIR, else /tmp (a parent
    // long enough to break Unix socket paths is replaced by /tmp).
    std::string parent;
};

class Cluster {
public:
    explicit Cluster(ClusterSpec spec, ClusterOptions options = {});
    // Stops everything, reports and keeps or removes the directory.
    ~Cluster();
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    // False when the setup failed; error() says why.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    const std::string& dir() const { return dir_; }
    std::string configPath() const { return dir_ + "/Waveq_config"; }
    std::string adminPath() const { return dir_ + "/Waveq_admin"; }
    // RELEASEDIR; its bin is the default directory of the programs.
    std::string releaseDir() const { return dir_ + "/release"; }
    // Where the mail sink leaves each message (MAIL is the sink).
    std::string mailDir() const { return dir_ + "/mail"; }
    // The files of started programs (output, scripts).
    std::string outDir() const { return dir_ + "/out"; }

    ClusterSpec& spec() { return spec_; }
    const ClusterSpec& spec() const { return spec_; }
    // Writes both files again from spec() (after a test changed it); the
    // ports and directories stay.
    bool writeFiles(std::string* why = nullptr);

    int port(Port p) const;
    const MachineSpec& machine(const std::string& name) const;
    const MachineDirs& dirs(const std::string& name) const;
    std::string address(const std::string& name) const { return machine(name).address; }
    // The log file the configuration gives the daemon on the machine.
    std::string logPath(const std::string& machine, Daemon d) const;
    // Links a program into RELEASEDIR/bin (as `name`), where the default
    // program keywords (MASTER, SCHEDD, ...) look for it.
    bool linkProgram(const std::string& name, const std::string& target, std::string* why = nullptr);

    // ---- munged ----------------------------------------------------------
    enum class MungeState { Started, Missing, Failed };
    // Makes a key with mungekey and starts munged on it in the directory;
    // waits until it answers an encode and decode. Missing: munged or
    // mungekey is not installed. With `keyFrom`, munged runs on a copy of
    // that key instead of a new one (clusters that are to prove users to
    // one another share a key).
    MungeState startMunge(std::string* why = nullptr, const std::string& keyFrom = "");
    std::string mungeKey() const { return dir_ + "/munge/munge.key"; }
    std::string mungeSocket() const { return dir_ + "/munge/sock"; }
    Process* munged() const { return munged_.get(); }

    // ---- programs --------------------------------------------------------
    // The environment of a program that plays `machine` (none when empty),
    // with `extra` ("NAME=value") added last.
    std::vector<std::string> environment(const std::string& machine, const std::vector<std::string>& extra = {}) const;
    // Starts a program; its output goes to out/<label>.out and .err. Null
    // (with a test failure added) when it cannot start.
    Process* start(const std::string& machine, const std::vector<std::string>& argv, const std::string& label = "",
                   const std::vector<std::string>& extraEnv = {});
    // Starts a daemon as the master would: program -f -c <comm> -C <core>,
    // then `extraArgs`, with WAVEQ_MACHINE = machine.
    Process* startDaemon(const std::string& machine, Daemon d, const std::string& program,
                         const std::vector<std::string>& extraArgs = {});
    // Starts the daemon (startDaemon, its program from daemon_traits unless
    // `program` is given) and waits until it is ready: its banner in its
    // log past the position of `log` (which then stands past it; null: a
    // watch from the log's start), then each of its ports listening on the
    // machine's address. Null when it does not get there, with the reason
    // and the tail of its log and output in `why`; without `why` that is a
    // test failure.
    Process* startAndWait(const std::string& machine, Daemon d, LogWatch* log = nullptr, std::string* why = nullptr,
                          const std::string& program = "", const std::vector<std::string>& extraArgs = {});
    // What to add to the environment of a program that plays `machine` so
    // that its connections come from `address` instead of the machine's own
    // (a loopback address the administration file may not list): its binds
    // of the machine's address are moved there.
    std::vector<std::string> fromAddress(const std::string& machine, const std::string& address) const;
    // Runs a command program to its end (SIGKILL at the deadline) and
    // returns its status and output; `stdinText` is its standard input.
    RunResult run(const std::string& machine, const std::vector<std::string>& argv, Ms timeout = Ms(30000),
                  const std::string& stdinText = "", const std::vector<std::string>& extraEnv = {});

    // The test peer with a script, as a process (a server, say) or to its end.
    Process* startPeer(const std::string& machine, const std::string& script, const std::string& label = "peer");
    RunResult runPeer(const std::string& machine, const std::string& script, Ms timeout = Ms(30000));

    // Stops one process (SIGTERM, then SIGKILL) and returns its end. The
    // grace is longer than a daemon's own bounded waits at shutdown (the
    // start daemon gives its central manager 10 s).
    ExitStatus stop(Process* p, Ms grace = Ms(20000));
    // Stops every process the cluster started, newest first, then munged;
    // then ends and reaps what they left behind (kill_orphans). The
    // destructor does this too.
    void stopAll();
    // What stopAll had to end that no process of the cluster owned.
    const std::vector<pid_t>& orphansKilled() const { return orphansKilled_; }

    // ---- waiting ---------------------------------------------------------
    ::testing::AssertionResult waitForPort(const std::string& machine, Port p, Process* watch = nullptr,
                                           Ms timeout = Ms(20000)) const;
    // A line that contains `text` anywhere in the file (from its start).
    ::testing::AssertionResult waitForLog(const std::string& path, const std::string& text, Process* watch = nullptr,
                                          Ms timeout = Ms(20000), std::string* line = nullptr) const;
    ::testing::AssertionResult waitForLog(const std::string& machine, Daemon d, const std::string& text,
                                          Process* watch = nullptr, Ms timeout = Ms(20000)) const {
        return waitForLog(logPath(machine, d), text, watch, timeout);
    }

    // A cluster-level condition (a predicate over logs, ports, peer
    // output): a bounded poll, failing after `timeout` with `what`, or early
    // when `watch` ends.
    ::testing::AssertionResult waitFor(const std::function<bool()>& condition, Ms timeout = Ms(20000),
                                       const std::string& what = "", Process* watch = nullptr) const {
        return wait_until(condition, timeout, what, watch);
    }

    // ---- failure report --------------------------------------------------
    // A further file whose tail the report shows.
    void addLog(const std::string& path) { extraLogs_.push_back(path); }
    // Keeps the directory whatever the result.
    void keep() { keepAlways_ = true; }
    // Every log the report covers: munged's, every process's output, each
    // machine's log directory, the added files.
    std::vector<std::string> logFiles() const;
    // The report: the directory and the tail of every log.
    void report(std::ostream& out) const;
    // The messages the mail sink received, oldest first.
    std::vector<std::string> mails() const;

private:
    bool setup();
    bool makeDirs();
    bool pickPorts();
    std::string configText() const;
    std::string adminText() const;
    std::string uniqueLabel(const std::string& want);
    bool writeText(const std::string& path, const std::string& text, std::string* why) const;

    ClusterSpec spec_;
    ClusterOptions options_;
    std::string error_;
    std::string dir_;
    std::map<Port, int> ports_;
    // Holds the reservation of ports_ (see port_reservation_path) until the
    // destructor has stopped every process; -1 when there is none.
    int portLockFd_ = -1;
    std::map<std::string, MachineDirs> dirs_;
    std::vector<std::unique_ptr<Process>> procs_;
    std::unique_ptr<Process> munged_;
    std::vector<std::string> extraLogs_;
    std::vector<std::string> runLogs_;  // output files of run()
    std::map<std::string, int> labels_;
    std::vector<std::string> stopNotes_;  // processes that needed SIGKILL
    std::vector<pid_t> orphansKilled_;
    bool keepAlways_ = false;
};

// Build-tree paths the tests need.
std::string catalog_path();  // the message catalogue (WAVEQ_CATALOG)
std::string peer_program();  // wqtestpeer
std::string mail_program();  // wqtestmail
std::string build_dir();
std::string source_dir();
// The user running the test (for WAVEQ_ADMIN).
std::string current_user();

// ---- ports ---------------------------------------------------------------------
// A cluster's ports come from outside the kernel's ephemeral range
// (/proc/sys/net/ipv4/ip_local_port_range), so that neither another
// program's bind to port 0 nor an outgoing connection's source port lands on
// them, and each stays reserved across every test process until its cluster
// is destroyed: a lock on the port's byte of one file under $TMPDIR (else
// /tmp). Without such a lock two test programs could be given one port, and
// one's daemon would talk to the other's peer.
struct PortRange {
    int first = 0;
    int last = -1;  // empty when last < first
    bool empty() const { return last < first; }
};
// The kernel's ephemeral range.
PortRange ephemeral_port_range();
// Where the harness picks ports: WQ_TEST_PORT_BASE to WQ_TEST_PORT_BASE +
// WQ_TEST_PORT_RANGE - 1 (1000 when the range is not set) when the
// environment gives them, so that suites and clusters sharing a host keep
// apart; else the wider stretch outside the ephemeral range above 10000
// (the daemons' default ports lie below); empty when neither stretch
// holds a few hundred ports (then ports come from the kernel, still
// reserved).
PortRange harness_port_range();
std::string port_reservation_path();
// Whether a cluster (of any process) holds `port` now.
bool port_reserved(int port);

}  // namespace wqtest

// Starts the cluster's munged; skips the test when munged is not installed,
// fails it when munged does not come up.
#define WQ_START_MUNGE(cluster)                          \
    do {                                                 \
        std::string wq_munge_why_;                       \
        switch ((cluster).startMunge(&wq_munge_why_)) {  \
            case ::wqtest::Cluster::MungeState::Missing: \
                GTEST_SKIP() << wq_munge_why_;           \
            case ::wqtest::Cluster::MungeState::Failed:  \
                FAIL() << wq_munge_why_;                 \
            case ::wqtest::Cluster::MungeState::Started: \
                break;                                   \
        }                                                \
    } while (0)
