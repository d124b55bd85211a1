// The framework as real processes: wq_test_daemon with a private munged,
// machines m2 (127.0.0.2) and m3 (127.0.0.3) on this host.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

#include "FworkTestUtil.h"
#include "fwork/NetProcess.h"
#include "net/Auth.h"
#include "net/TransactionCodes.h"
#include "records/Machine.h"
#include "trans/MachineQueue.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

using fwtest::Client;
using fwtest::Daemon;

namespace {

constexpr unsigned kDaemonOnly = 26;
constexpr unsigned kWhoAmI = 33;
constexpr unsigned kRelay = 37;
constexpr unsigned kLastDatagram = 44;
constexpr unsigned kDatagram = 28;
constexpr unsigned kCmOnly = 43;
constexpr unsigned kNewCm = 54;
constexpr unsigned kPlaceholder = 52;

class FrameworkProcess : public ::testing::Test {
protected:
    void SetUp() override {
        munged_ = std::make_unique<fwtest::Munged>(dir_.path());
        ASSERT_TRUE(munged_->ok()) << munged_->error();
        wq::auth_set_munge_socket(String(munged_->socket().c_str()));
        dir_.write("Waveq_config",
                   "ADMIN_FILE = Waveq_admin\n"
                   "WAVEQ_ADMIN = root\n"
                   "COMM = " +
                       dir_.path() +
                       "\n"
                       "TESTDAEMON_LOG = " +
                       dir_.path() +
                       "/TestLog.$(host)\n"
                       "TESTDAEMON_DEBUG = D_LOCKING\n");
        dir_.write("Waveq_admin",
                   "m2: type = machine\n    address = 127.0.0.2\n"
                   "m3: type = machine\n    address = 127.0.0.3\n");
    }

    void TearDown() override {
        // FWTEST_SHOW_LOGS=1 shows the logs of passing tests too.
        if (HasFailure() || std::getenv("FWTEST_SHOW_LOGS"))
            for (auto& d : daemons_)
                std::fprintf(stderr, "---- daemon log:\n%s\n---- daemon stderr:\n%s\n", d->log().c_str(),
                             d->stderr_text().c_str());
        daemons_.clear();
    }

    std::vector<std::string> env(const std::string& machine, const std::string& munge = "") {
        return {"WAVEQ_CONFIG=" + dir_.file("Waveq_config"), "WAVEQ_MACHINE=" + machine,
                "WAVEQ_MUNGE_SOCKET=" + (munge.empty() ? munged_->socket() : munge)};
    }

    // Starts a daemon as `machine` with a TCP listener on a free port and a
    // Unix listener, and waits until it is ready.
    Daemon* start(const std::string& machine, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"-f", "-p", "0", "-u", dir_.file(machine + ".sock")};
        args.insert(args.end(), extra.begin(), extra.end());
        daemons_.push_back(std::make_unique<Daemon>(args, env(machine), dir_.file("TestLog." + machine)));
        Daemon* d = daemons_.back().get();
        EXPECT_TRUE(d->ready()) << d->stderr_text() << d->log();
        return d;
    }

    bool pings(const std::string& host, int port, int v, const std::string& source = "") {
        std::string why;
        auto c = Client::tcp(host, port, source, &why);
        int got = 0;
        return c && c->ping(v, &got) && got == v && c->eot();
    }

    fwtest::TempDir dir_;
    std::unique_ptr<fwtest::Munged> munged_;
    std::vector<std::unique_ptr<Daemon>> daemons_;
};

TEST_F(FrameworkProcess, AnswersOverTcpAndUnixAndLogsReferenceCounts) {
    Daemon* d = start("m2");
    std::string why;
    auto tcp = Client::tcp("127.0.0.2", d->tcp_port(), "127.0.0.2", &why);
    ASSERT_TRUE(tcp) << why;
    // Several transactions follow one another on one connection.
    for (int v : {7, -3, 1 << 30}) {
        int got = 0;
        ASSERT_TRUE(tcp->ping(v, &got));
        EXPECT_EQ(got, v);
    }
    ASSERT_TRUE(tcp->eot());
    EXPECT_TRUE(tcp->closed_by_peer(5000));

    auto local = Client::unix_socket(dir_.file("m2.sock"), &why);
    ASSERT_TRUE(local) << why;
    int got = 0;
    ASSERT_TRUE(local->ping(42, &got));
    EXPECT_EQ(got, 42);

    std::string log = d->log();
    EXPECT_NE(log.find("Transaction reference count incremented to 1"), std::string::npos) << log;
    EXPECT_NE(log.find("Transaction reference count decremented to 0"), std::string::npos) << log;
    EXPECT_NE(log.find("PingCommand"), std::string::npos) << log;  // the driver names its handler
    EXPECT_NE(log.find("Ping 42 from m2"), std::string::npos) << log;
}

TEST_F(FrameworkProcess, UnconfiguredAddressRunsOnlyValidateFailure) {
    Daemon* d = start("m2");
    std::string why;
    auto c = Client::tcp("127.0.0.2", d->tcp_port(), "127.0.0.9", &why);
    ASSERT_TRUE(c) << why;  // authenticated, but from no configured machine
    ASSERT_TRUE(c->header(kWhoAmI) && c->end_record());
    ASSERT_TRUE(c->eot());
    // No answer: the handler's do_command never ran.
    EXPECT_TRUE(c->closed_by_peer(5000));
    ASSERT_TRUE(fwtest::wait_for_text(dir_.file("TestLog.m2"), "validateFailure for code 33", 5000)) << d->log();
    std::string log = d->log();
    EXPECT_NE(log.find("127.0.0.9 is not the address of a configured machine"), std::string::npos) << log;
    EXPECT_EQ(log.find("WhoAmI: peer"), std::string::npos) << log;
    EXPECT_TRUE(pings("127.0.0.2", d->tcp_port(), 5, "127.0.0.3"));
}

// A row without a handler yet logs the code and closes the connection at
// once: its sender does not wait for its own timeout for an answer that
// never comes. The daemon serves on.
TEST_F(FrameworkProcess, APlaceholderRowClosesTheConnectionAtOnce) {
    Daemon* d = start("m2");
    std::string why;
    auto c = Client::tcp("127.0.0.2", d->tcp_port(), "127.0.0.2", &why);
    ASSERT_TRUE(c) << why;
    ASSERT_TRUE(c->header(kPlaceholder) && c->end_record());
    auto sent = std::chrono::steady_clock::now();
    EXPECT_TRUE(c->closed_by_peer(5000));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    EXPECT_LT(took.count(), 1000) << "closed after " << took.count() << " ms";
    EXPECT_TRUE(fwtest::wait_for_text(dir_.file("TestLog.m2"),
                                      "Transaction TestPlaceholder (code 52) is not handled by this daemon yet", 5000))
        << d->log();
    EXPECT_TRUE(pings("127.0.0.2", d->tcp_port(), 4, "127.0.0.2"));
}

// Bad input closes the connection with a log line; the daemon serves on.
struct BadInput {
    const char* name;
    bool opened;        // sent after a good opening, else instead of one
    std::string bytes;  // sent raw
    const char* logged;
};

class FrameworkBadInput : public FrameworkProcess, public ::testing::WithParamInterface<BadInput> {};

// One record of one fragment.
std::string mark(const std::string& body) {
    uint32_t len = static_cast<uint32_t>(body.size()) | 0x80000000u;
    std::string m{static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
                  static_cast<char>(len)};
    return m + body;
}

std::string empty_records(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += mark("");
    return out;
}

TEST_P(FrameworkBadInput, LeavesTheDaemonRunning) {
    Daemon* d = start("m2");
    std::unique_ptr<Client> opened;
    std::unique_ptr<Socket> raw;
    FileDesc* fd = nullptr;
    if (GetParam().opened) {
        std::string why;
        opened = Client::tcp("127.0.0.2", d->tcp_port(), "127.0.0.2", &why);
        ASSERT_TRUE(opened) << why;
        fd = opened->stream().fileDesc();
    } else {
        String why;
        raw.reset(Socket::connect_inet(String("127.0.0.2"), d->tcp_port(), String("127.0.0.2"), 5000, &why));
        ASSERT_TRUE(raw) << why.c_str();
        fd = raw.get();
    }
    const std::string& b = GetParam().bytes;
    ASSERT_EQ(fd->write(b.data(), b.size()), static_cast<ssize_t>(b.size()));
    EXPECT_TRUE(fwtest::wait_for_text(dir_.file("TestLog.m2"), GetParam().logged, 5000)) << d->log();
    if (opened) {
        EXPECT_TRUE(opened->closed_by_peer(5000));
    }
    EXPECT_TRUE(d->alive());
    EXPECT_TRUE(pings("127.0.0.2", d->tcp_port(), 9, "127.0.0.2"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameworkBadInput,
    ::testing::Values(
        // Code 140 is registered by nobody.
        BadInput{"UnknownCode", true, mark(std::string("\0\0\0\x8c\0\0\0\x82", 8)), "Unknown transaction code 140"},
        // All 24 code bits set: far beyond the table.
        BadInput{"CodeOutOfRange", true, mark(std::string("\x30\xff\xff\xff\0\0\0\x82", 8)),
                 "Unknown transaction code 16777215"},
        // The record ends inside the header.
        BadInput{"ShortHeader", true, mark(std::string("\0\0\0\x4b\0\0", 6)), "Cannot read a transaction header"},
        // Nothing but empty records.
        BadInput{"EmptyRecords", true, empty_records(70), "Cannot read a transaction header"},
        // Text where records belong: its first bytes make a nonsense code.
        BadInput{"TextAfterOpening", true, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "Unknown transaction code"},
        // No opening at all.
        BadInput{"BadOpeningMagic", false, mark(std::string("\0\0\0\x4b\0\0\0\x01\0\0\0\0", 12)), "bad opening magic"},
        BadInput{"ForgedCredential", false, mark(std::string("\x57\x51\0\x01\0\0\0\x01\0\0\0\x08MUNGE:xx", 20)),
                 "refused"}),
    [](const auto& param_info) { return param_info.param.name; });

// Runs `body` in a child process as nobody (uid and gid 65534) and returns
// what it returned, or why the child did not end well.
std::string as_nobody(const std::function<std::string()>& body) {
    int p[2];
    if (pipe(p) != 0) return "no pipe";
    pid_t child = fork();
    if (child < 0) return "no fork";
    if (child == 0) {
        ::close(p[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        std::string r = body();
        if (write(p[1], r.data(), r.size()) < 0) _exit(11);
        _exit(0);
    }
    ::close(p[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child ended with status " + std::to_string(status);
    return out;
}

TEST_F(FrameworkProcess, DaemonOnlyTransactionNeedsRootOrAdministrator) {
    Daemon* d = start("m2");
    // Root from a configured machine: runs.
    {
        std::string why;
        auto c = Client::tcp("127.0.0.2", d->tcp_port(), "127.0.0.3", &why);
        ASSERT_TRUE(c) << why;
        ASSERT_TRUE(c->header(kDaemonOnly) && c->end_record());
        c->stream().decode();
        int ran = 0;
        ASSERT_TRUE(c->stream().route(ran));
        EXPECT_EQ(ran, 1);
    }
    // A non-root peer over TCP (MUNGE) and over the Unix socket: the
    // transaction is refused, yet the peer's own uid is what the daemon sees.
    std::string result = as_nobody([&]() -> std::string {
        std::string seen;
        for (int over_unix = 0; over_unix < 2; ++over_unix) {
            std::string why;
            auto c = over_unix ? Client::unix_socket(dir_.file("m2.sock"), &why)
                               : Client::tcp("127.0.0.2", d->tcp_port(), "127.0.0.3", &why);
            if (!c) return "no connection: " + why;
            int uid = -1, gid = -1;
            String machine;
            if (!c->header(kWhoAmI) || !c->end_record()) return "cannot ask";
            c->stream().decode();
            if (!c->stream().route(uid) || !c->stream().route(gid) || !c->stream().route(machine)) return "no answer";
            // The daemon-only one: no answer, and the daemon closes the
            // connection.
            if (!c->header(kDaemonOnly) || !c->end_record()) return "cannot send";
            if (!c->closed_by_peer(5000)) return "not closed";
            seen += std::to_string(uid) + ":" + machine.c_str() + " ";
        }
        return seen;
    });
    EXPECT_EQ(result, "65534:m3 65534:m2 ");
    std::string log = d->log();
    size_t first = log.find("daemon-only transaction ran");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("daemon-only transaction ran", first + 1), std::string::npos) << log;
    EXPECT_NE(log.find("TestDaemonOnly (code 26) from 127.0.0.3 (uid 65534) refused: only daemons may send it; the "
                       "connection is closed."),
              std::string::npos)
        << log;
    // Over the Unix socket the line names the peer's pid too.
    EXPECT_NE(log.find("TestDaemonOnly (code 26) from a local process (uid 65534, pid "), std::string::npos) << log;
    EXPECT_NE(log.find("WhoAmI: peer uid 65534"), std::string::npos) << log;
}

// Sends the central-manager order from `source` as this process's uid:
// "ran" when it was answered, "closed" when the daemon closed the connection.
std::string cm_order(int port, const char* source) {
    std::string why;
    auto c = Client::tcp("127.0.0.2", port, source, &why);
    if (!c) return "no connection: " + why;
    if (!c->header(kCmOnly) || !c->end_record()) return "cannot send";
    c->stream().decode();
    int ran = 0;
    if (c->stream().route(ran) && ran == 1) return "ran";
    return c->closed_by_peer(5000) ? "closed" : "neither";
}

TEST_F(FrameworkProcess, CentralManagerOrdersComeOnlyFromTheCentralManagerNow) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the orders come from root, the forged one from nobody";
    dir_.write("Waveq_admin",
               "m2: type = machine\n    address = 127.0.0.2\n"
               "m3: type = machine\n    address = 127.0.0.3\n    central_manager = true\n");
    Daemon* d = start("m2");
    const int port = d->tcp_port();
    EXPECT_EQ(cm_order(port, "127.0.0.3"), "ran");
    EXPECT_EQ(cm_order(port, "127.0.0.2"), "closed");

    // A process that is not root on the central manager's own host.
    EXPECT_EQ(as_nobody([&] { return cm_order(port, "127.0.0.3"); }), "closed");

    // A notice makes m2 the central manager: the orders follow it.
    {
        std::string why;
        auto c = Client::tcp("127.0.0.2", port, "127.0.0.2", &why);
        ASSERT_TRUE(c) << why;
        String name("m2");
        ASSERT_TRUE(c->header(kNewCm) && c->stream().route(name) && c->end_record());
        c->stream().decode();
        int ok = 0;
        ASSERT_TRUE(c->stream().route(ok));
        EXPECT_EQ(ok, 1);
    }
    EXPECT_EQ(cm_order(port, "127.0.0.2"), "ran");
    EXPECT_EQ(cm_order(port, "127.0.0.3"), "closed");

    std::string log = d->log();
    const char* lines[] = {
        "TestCmOnly (code 43) from 127.0.0.2 (uid 0) refused: only the central manager (m3) may send it",
        "TestCmOnly (code 43) from 127.0.0.3 (uid 65534) refused: only the central manager (m3) may send it",
        "TestDaemon: The central manager is now m2.",
        "TestCmOnly (code 43) from 127.0.0.3 (uid 0) refused: only the central manager (m2) may send it",
    };
    size_t at = 0;
    for (const char* line : lines) {
        size_t found = log.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\n" << log;
        if (found != std::string::npos) at = found;
    }
    // Two orders ran, one from each central manager in turn.
    size_t first = log.find("central-manager order ran, from m3");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find("central-manager order ran, from m2", first), std::string::npos) << log;
    EXPECT_EQ(log.find("central-manager order ran", log.find("central-manager order ran, from m2") + 1),
              std::string::npos)
        << log;
}

// The test daemon's command table (wq_test_daemon -T): exactly the codes the
// shared table gives its program, under the shared names, and beside them
// only codes no program of the system uses.
TEST(TestDaemonTable, IsExactlyTheSharedTablesForItsProgramPlusUnusedCodes) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        std::string path = fwtest::test_daemon_path();
        char* argv[] = {path.data(), const_cast<char*>("-T"), nullptr};
        ::execv(path.c_str(), argv);
        _exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;

    std::set<int> registered;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        int code = -1;
        char name[64] = {};
        ASSERT_EQ(std::sscanf(line.c_str(), "%d %63s", &code, name), 2) << line;
        registered.insert(code);
        if (const char* shared = wq::trans_code_name(code, wq::Program::TestDaemon)) {
            EXPECT_STREQ(name, shared) << line;
        } else {
            EXPECT_FALSE(wq::trans_code_used(code)) << line;  // its own codes: none the system uses
        }
        EXPECT_NE(line.find(' ', line.find(name) + 1), std::string::npos) << "no role: " << line;
    }
    for (int code = 0; code < wq::kTransCodeCount; ++code) {
        if (wq::trans_code_received_by(code, wq::Program::TestDaemon)) {
            EXPECT_EQ(registered.count(code), 1u) << code;
        }
    }
    EXPECT_EQ(registered.size(), 9u) << text;  // Ping, XEvent and its seven own codes
}

TEST_F(FrameworkProcess, SignalsReachHandlersOnTheSignalThread) {
    Daemon* d = start("m2");
    ASSERT_EQ(kill(d->pid(), SIGHUP), 0);
    ASSERT_TRUE(fwtest::wait_for_text(dir_.file("TestLog.m2"), "Received SIGHUP, rereading", 5000)) << d->log();
    EXPECT_NE(d->log().find("SIGHUP handled on thread 1 (signal thread), main thread no"), std::string::npos);
    EXPECT_TRUE(d->alive());
    EXPECT_TRUE(pings("127.0.0.2", d->tcp_port(), 11, "127.0.0.2"));

    // An idle connection does not hold the end up.
    std::string why;
    auto idle = Client::tcp("127.0.0.2", d->tcp_port(), "127.0.0.2", &why);
    ASSERT_TRUE(idle) << why;
    EXPECT_EQ(d->signal_and_wait(SIGTERM), 0);
    std::string log = d->log();
    EXPECT_NE(log.find("SIGTERM handled on thread 1 (signal thread), main thread no"), std::string::npos) << log;
    size_t shut = log.find("Shutting down.");
    size_t end = log.find("Exiting with status 0.");
    EXPECT_NE(shut, std::string::npos);
    EXPECT_NE(end, std::string::npos);
    EXPECT_LT(shut, end);
    EXPECT_TRUE(idle->closed_by_peer(5000));
}

TEST_F(FrameworkProcess, TwoMachinesOnOneHostTellEachOtherApart) {
    Daemon* a = start("m2");
    Daemon* b = start("m3");
    struct Case {
        Daemon* asked;
        const char* asked_host;
        Daemon* target;
        const char* target_host;
        const char* seen;
    } cases[] = {{a, "127.0.0.2", b, "127.0.0.3", "m2"}, {b, "127.0.0.3", a, "127.0.0.2", "m3"}};
    for (const Case& k : cases) {
        std::string why;
        auto c = Client::tcp(k.asked_host, k.asked->tcp_port(), k.asked_host, &why);
        ASSERT_TRUE(c) << why;
        String host(k.target_host);
        int port = k.target->tcp_port();
        ASSERT_TRUE(c->header(kRelay) && c->stream().route(host) && c->stream().route(port) && c->end_record());
        c->stream().decode();
        int rc = 0;
        String seen;
        ASSERT_TRUE(c->stream().route(rc) && c->stream().route(seen));
        EXPECT_EQ(rc, 1) << seen.c_str();
        EXPECT_STREQ(seen.c_str(), k.seen);
    }
    // Each binds its own address only.
    EXPECT_FALSE(Client::tcp("127.0.0.3", a->tcp_port(), "127.0.0.3"));
}

TEST_F(FrameworkProcess, DatagramsFromConfiguredMachinesOnly) {
    Daemon* d = start("m2", {"-g", "0"});
    ASSERT_GT(d->udp_port(), 0);
    struct Case {
        const char* source;
        int value;
        int last;  // what TestLastDatagram answers afterwards
        const char* logged;
    } cases[] = {{"127.0.0.3", 123, 123, "datagram 123 from m3"},
                 {"127.0.0.9", 456, 123, "validateFailure for code 28"}};
    for (const Case& k : cases) {
        String why;
        Socket* s = Socket::connect_udp(String("127.0.0.2"), d->udp_port(), String(k.source), &why);
        ASSERT_TRUE(s) << why.c_str();
        WqStream out(s);
        out.set_datagram(true);
        out.encode();
        unsigned code = kDatagram;
        int version = wq::kProtocolVersion, v = k.value;
        ASSERT_TRUE(wq::route_trans_header(out, code, version) && out.route(v) && out.endofrecord(true));
        ASSERT_TRUE(fwtest::wait_for_text(dir_.file("TestLog.m2"), k.logged, 5000)) << d->log();
        std::string w;
        auto c = Client::tcp("127.0.0.2", d->tcp_port(), "127.0.0.2", &w);
        ASSERT_TRUE(c) << w;
        ASSERT_TRUE(c->header(kLastDatagram) && c->end_record());
        c->stream().decode();
        int last = 0;
        ASSERT_TRUE(c->stream().route(last));
        EXPECT_EQ(last, k.last);
    }
}

// Start-up refusals: a clear message and status 1.
struct Refusal {
    const char* name;
    const char* munge;   // WAVEQ_MUNGE_SOCKET ("" for the test's munged)
    const char* config;  // replaces Waveq_config when not null
    const char* message;
};

class FrameworkRefusal : public FrameworkProcess, public ::testing::WithParamInterface<Refusal> {};

TEST_P(FrameworkRefusal, DaemonDoesNotStart) {
    if (GetParam().config) dir_.write("Waveq_config", GetParam().config);
    std::vector<std::string> args{"-f", "-p", "0"};
    Daemon d(args, env("m2", dir_.file(GetParam().munge)), dir_.file("TestLog.m2"));
    EXPECT_FALSE(d.ready(10000));
    EXPECT_EQ(d.wait_exit(), 1);
    EXPECT_NE(d.stderr_text().find(GetParam().message), std::string::npos) << d.stderr_text();
    // The message names the socket it tried.
    if (std::string(GetParam().name) == "MungedUnreachable") {
        EXPECT_NE(d.stderr_text().find(dir_.file(GetParam().munge)), std::string::npos) << d.stderr_text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameworkRefusal,
    ::testing::Values(Refusal{"MungedUnreachable", "no-munged.sock", nullptr, "cannot reach munged at "},
                      Refusal{"ConfigurationErrors", "munge.sock", "NO_EQUALS_SIGN\n", "has errors; not starting"}),
    [](const auto& param_info) { return param_info.param.name; });

// An outbound ping: writes v, reads the answer.
class PingOut : public OutboundTransAction {
public:
    PingOut(int v, std::atomic<int>* answer)
        : OutboundTransAction(wq::TC_Ping, WQ_STREAM_SOCKET), v_(v), answer_(answer) {}
    void do_command() override {
        WqStream& s = *stream();
        int got = 0;
        if (!s.route(v_) || !s.endofrecord(true) || !s.decode() || !s.route(got)) {
            setStatus(0);
            return;
        }
        answer_->store(got);
    }
    int reInit(int) override { return REINIT_GIVE_UP; }

private:
    int v_;
    std::atomic<int>* answer_;
};

class Sender : public WqNetProcess {
public:
    Sender() : WqNetProcess(1) {}
    const char* myName() override { return "Sender"; }
};

TEST_F(FrameworkProcess, QueuesReachTheCentralManagerAndTheMaster) {
    Daemon* cm = start("m3");
    // m3 is the central manager; every port of the three queues is its
    // test daemon's.
    std::string port = std::to_string(cm->tcp_port());
    dir_.write("sender_config", "ADMIN_FILE = Waveq_admin\nWAVEQ_ADMIN = root\nNEGOTIATOR_STREAM_PORT = " + port +
                                    "\nNEGOTIATOR_COLLECTOR_PORT = " + port + "\nMASTER_STREAM_PORT = " + port + "\n");
    dir_.write("Waveq_admin",
               "m2: type = machine\n    address = 127.0.0.2\n"
               "m3: type = machine\n    address = 127.0.0.3\n    central_manager = true\n");
    setenv("WAVEQ_CONFIG", dir_.file("sender_config").c_str(), 1);
    setenv("WAVEQ_MACHINE", "m2", 1);
    setenv("WAVEQ_MUNGE_SOCKET", munged_->socket().c_str(), 1);
    Sender sender;
    sender.init_params();
    EXPECT_STREQ(sender.centralManagerName().c_str(), "m3");
    WqMachine* m3 = Machine::find_machine("m3");
    ASSERT_NE(m3, nullptr);
    struct Case {
        const char* queue;
        int value;
    } cases[] = {{"negotiator", 501}, {"collector", 502}, {"master", 503}};
    for (const Case& k : cases) {
        std::atomic<int> answer{0};
        auto* t = new PingOut(k.value, &answer);
        std::string q = k.queue;
        int queued = q == "negotiator"  ? sender.queueNegotiator(t)
                     : q == "collector" ? sender.queueCollector(t)
                                        : sender.queueStreamMaster(t, m3);
        ASSERT_EQ(queued, 1) << k.queue;
        EXPECT_TRUE(fwtest::wait_until([&] { return answer.load() == k.value; }, 10000)) << k.queue;
        // Sent from this machine's own address: the daemon knows it as m2.
        EXPECT_TRUE(
            fwtest::wait_for_text(dir_.file("TestLog.m3"), "Ping " + std::to_string(k.value) + " from m2", 5000))
            << k.queue;
    }
    MachineQueue::shutdownAll();
    unsetenv("WAVEQ_CONFIG");
    unsetenv("WAVEQ_MACHINE");
    unsetenv("WAVEQ_MUNGE_SOCKET");
}

TEST_F(FrameworkProcess, CentralManagerQueuesFollowTheActiveCentralManager) {
    // m1 is the first configured central manager but nothing runs there;
    // after a failover to m3 both central-manager queues must go to m3.
    Daemon* cm = start("m3");
    std::string port = std::to_string(cm->tcp_port());
    dir_.write("sender_config", "ADMIN_FILE = Waveq_admin\nWAVEQ_ADMIN = root\nNEGOTIATOR_STREAM_PORT = " + port +
                                    "\nNEGOTIATOR_COLLECTOR_PORT = " + port + "\n");
    dir_.write("Waveq_admin",
               "m1: type = machine\n    address = 127.0.0.4\n    central_manager = true\n"
               "m2: type = machine\n    address = 127.0.0.2\n"
               "m3: type = machine\n    address = 127.0.0.3\n    central_manager = alternate\n");
    setenv("WAVEQ_CONFIG", dir_.file("sender_config").c_str(), 1);
    setenv("WAVEQ_MACHINE", "m2", 1);
    setenv("WAVEQ_MUNGE_SOCKET", munged_->socket().c_str(), 1);
    Sender sender;
    sender.init_params();
    EXPECT_STREQ(sender.centralManagerName().c_str(), "m1");
    sender.setActiveCentralManager("m3");
    for (int value : {601, 602}) {
        std::atomic<int> answer{0};
        auto* t = new PingOut(value, &answer);
        ASSERT_EQ(value == 601 ? sender.queueNegotiator(t) : sender.queueCollector(t), 1);
        EXPECT_TRUE(fwtest::wait_until([&] { return answer.load() == value; }, 10000)) << value;
        EXPECT_TRUE(fwtest::wait_for_text(dir_.file("TestLog.m3"), "Ping " + std::to_string(value) + " from m2", 5000));
    }
    MachineQueue::shutdownAll();
    unsetenv("WAVEQ_CONFIG");
    unsetenv("WAVEQ_MACHINE");
    unsetenv("WAVEQ_MUNGE_SOCKET");
}

TEST_F(FrameworkProcess, IdleDaemonResidentMemory) {
    Daemon* d = start("m2");
    ASSERT_TRUE(pings("127.0.0.2", d->tcp_port(), 1, "127.0.0.2"));
    long kib = d->rss_kib();
    ASSERT_GT(kib, 0);
    RecordProperty("idle_rss_kib", static_cast<int>(kib));
    std::printf("idle test daemon resident memory: %ld KiB\n", kib);
    EXPECT_LT(kib, 64 * 1024);
}

}  // namespace
