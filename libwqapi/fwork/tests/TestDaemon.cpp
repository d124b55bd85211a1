// wq_test_daemon: a small daemon on the process framework, for tests that
// need the framework as real processes (listeners, authentication, sender
// validation, signals, several machines on one host).
//
// Command line:
//   wq_test_daemon -f [-c dir] [-C dir] [-p port] [-g port] [-u path] [-U path]
//   wq_test_daemon -T
//     -p port   TCP stream listener (0: a free port)
//     -g port   UDP datagram listener (0: a free port)
//     -u path   Unix-domain stream listener
//     -U path   Unix-domain datagram listener
//     -T        prints the command table, one "code name role" line per
//               code, and ends
// Environment: WAVEQ_CONFIG (configuration file), WAVEQ_MACHINE (which
// configured machine it is), WAVEQ_MUNGE_SOCKET (munged's socket).
// The log settings are TESTDAEMON_LOG, TESTDAEMON_DEBUG, MAX_TESTDAEMON_LOG
// and TRUNC_TESTDAEMON_LOG_ON_OPEN. Once listening it prints one line
//   READY pid=<pid> tcp=<port> udp=<port> machine=<name>
// on standard output (ports -1 when not listening).
//
// Transactions (request → answer, each one record), with who may send them:
//   75 Ping            users: int v → int v
//   26 TestDaemonOnly  daemons: nothing → int 1
//   33 TestWhoAmI      users: nothing → int uid, int gid, string sender machine
//   37 TestRelay       users: string host, int port → int rc, string what
//                      that daemon's TestWhoAmI called us (rc 1 on success)
//   28 XEvent          configured machines, datagram: int v (remembered)
//   44 TestLastDatagram users: nothing → int last datagram value (-1 for none)
//   43 TestCmOnly      the central manager: nothing → int 1
//   54 TestNewCm       daemons: string name → int 1; the central manager is
//                      now that machine (as a NewCM notice makes it)
//   52 TestPlaceholder users: a row without a handler yet: logged, no
//                      answer, the connection closed
// Ping and XEvent take their names from the shared code table (program
// TestDaemon); the others are codes no program of the system uses.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fwork/NetProcess.h"
#include "log/Debug.h"
#include "net/Auth.h"
#include "records/Machine.h"
#include "thread/Thread.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace {

constexpr int kPing = wq::TC_Ping;
constexpr int kDaemonOnly = 26;
constexpr int kWhoAmI = 33;
constexpr int kRelay = 37;
constexpr int kDatagram = wq::TC_XEvent;
constexpr int kLastDatagram = 44;
constexpr int kCmOnly = 43;
constexpr int kNewCm = 54;
constexpr int kPlaceholder = 52;

std::atomic<int> g_last_datagram{-1};

const char* sender_name(Machine* m) {
    return m ? m->name().c_str() : "(none)";
}

class TestCommand : public InboundTransAction {
public:
    TestCommand(WqStream& s, Machine* m) : InboundTransAction(s, m) {}
    int validateFailure() override {
        dprintfx(D_ALWAYS, "TestDaemon: validateFailure for code %u\n", routeFlag() & 0xFFFFFFu);
        return InboundTransAction::validateFailure();
    }

protected:
    // Sends one int and ends the answer's record.
    bool answer(int v) {
        WqStream& s = *stream();
        s.encode();
        return s.route(v) && s.endofrecord(true);
    }
};

class PingCommand : public TestCommand {
public:
    using TestCommand::TestCommand;
    void do_command() override {
        int v = 0;
        if (!stream()->route(v)) return;
        dprintfx(D_ALWAYS, "TestDaemon: Ping %d from %s\n", v, sender_name(machine()));
        if (answer(v)) setStatus(1);
    }
};

class DaemonOnlyCommand : public TestCommand {
public:
    using TestCommand::TestCommand;
    void do_command() override {
        dprintfx(D_ALWAYS, "TestDaemon: daemon-only transaction ran\n");
        if (answer(1)) setStatus(1);
    }
};

class CmOnlyCommand : public TestCommand {
public:
    using TestCommand::TestCommand;
    void do_command() override {
        dprintfx(D_ALWAYS, "TestDaemon: central-manager order ran, from %s\n", sender_name(machine()));
        if (answer(1)) setStatus(1);
    }
};

class NewCmCommand : public TestCommand {
public:
    using TestCommand::TestCommand;
    void do_command() override {
        String name;
        if (!stream()->route(name)) return;
        if (WqNetProcess* p = WqNetProcess::theWqNetProcess) p->setActiveCentralManager(name);
        if (answer(1)) setStatus(1);
    }
};

class WhoAmICommand : public TestCommand {
public:
    using TestCommand::TestCommand;
    void do_command() override {
        const PeerIdentity* id = stream()->peer_identity();
        int uid = id ? static_cast<int>(id->uid) : -1;
        int gid = id ? static_cast<int>(id->gid) : -1;
        String name = machine() ? machine()->name() : String();
        dprintfx(D_ALWAYS, "TestDaemon: WhoAmI: peer uid %d gid %d machine %s\n", uid, gid, name.c_str());
        WqStream& s = *stream();
        s.encode();
        if (s.route(uid) && s.route(gid) && s.route(name) && s.endofrecord(true)) setStatus(1);
    }
};

class RelayCommand : public TestCommand {
public:
    using TestCommand::TestCommand;
    void do_command() override {
        String host;
        int port = 0;
        if (!stream()->route(host) || !stream()->route(port)) return;
        int rc = 0;
        String seen;
        relay(host, port, rc, seen);
        WqStream& s = *stream();
        s.encode();
        if (s.route(rc) && s.route(seen) && s.endofrecord(true)) setStatus(1);
    }

private:
    void relay(const String& host, int port, int& rc, String& seen) {
        String why;
        WqNetProcess* p = WqNetProcess::theWqNetProcess;
        Socket* sock = Socket::connect_inet(host, port, p ? p->myAddress() : String(), 10000, &why);
        if (!sock) {
            seen = why;
            return;
        }
        WqStream out(sock);
        if (!wq::auth_client_open(out, false)) {
            seen = "opening refused";
            return;
        }
        out.encode();
        unsigned flag = kWhoAmI;
        int version = wq::kProtocolVersion;
        if (!wq::route_trans_header(out, flag, version) || !out.endofrecord(true)) {
            seen = "cannot send";
            return;
        }
        out.decode();
        int uid = 0, gid = 0;
        if (!out.route(uid) || !out.route(gid) || !out.route(seen)) {
            seen = "no answer";
            return;
        }
        out.encode();
        unsigned eot = 0;
        wq::route_trans_header(out, eot, version);
        out.endofrecord(true);
        rc = 1;
    }
};

class DatagramCommand : public TestCommand {
public:
    using TestCommand::TestCommand;
    void do_command() override {
        int v = 0;
        if (!stream()->route(v)) return;
        g_last_datagram.store(v);
        const PeerIdentity* id = stream()->peer_identity();
        dprintfx(D_ALWAYS, "TestDaemon: datagram %d from %s uid %d\n", v, sender_name(machine()),
                 id && id->authenticated ? static_cast<int>(id->uid) : -1);
        setStatus(1);
    }
};

class LastDatagramCommand : public TestCommand {
public:
    using TestCommand::TestCommand;
    void do_command() override {
        if (answer(g_last_datagram.load())) setStatus(1);
    }
};

class TestDaemon : public WqNetProcess {
public:
    TestDaemon() : WqNetProcess(1) {}

    const char* myName() override { return "TestDaemon"; }
    wq::Program commandProgram() override { return wq::Program::TestDaemon; }

    void initialize(int argc, char** argv) override {
        WqNetProcess::initialize(argc, argv);
        for (int i = 1; i < argc; ++i) {
            const char* a = argv[i];
            if (a[0] != '-' || a[1] == '\0' || a[2] != '\0') usage();
            char opt = a[1];
            if (opt == 'f') continue;
            if (opt == 'T') {
                print_table_ = true;
                continue;
            }
            if (i + 1 >= argc) usage();
            const char* v = argv[++i];
            switch (opt) {
                case 'c':
                case 'C':
                    break;  // the framework's
                case 'p':
                    tcp_port_ = std::atoi(v);
                    break;
                case 'g':
                    udp_port_ = std::atoi(v);
                    break;
                case 'u':
                    unix_path_ = v;
                    break;
                case 'U':
                    unix_dgram_path_ = v;
                    break;
                default:
                    usage();
            }
        }
        using wq::SenderRole;
        CommandTable* t = commandTable();
        t->registerHandler<PingCommand>(kPing, SenderRole::User);
        t->registerHandler<DatagramCommand>(kDatagram, SenderRole::AnyMachine);
        t->registerPrivate<DaemonOnlyCommand>(kDaemonOnly, "TestDaemonOnly", SenderRole::Daemon);
        t->registerPrivate<WhoAmICommand>(kWhoAmI, "TestWhoAmI", SenderRole::User);
        t->registerPrivate<RelayCommand>(kRelay, "TestRelay", SenderRole::User);
        t->registerPrivate<LastDatagramCommand>(kLastDatagram, "TestLastDatagram", SenderRole::User);
        t->registerPrivate<CmOnlyCommand>(kCmOnly, "TestCmOnly", SenderRole::CentralManager);
        t->registerPrivate<NewCmCommand>(kNewCm, "TestNewCm", SenderRole::Daemon);
        t->registerPrivate<NotYetHandledInboundTransaction<kPlaceholder>>(kPlaceholder, "TestPlaceholder",
                                                                          SenderRole::User);
        setDatagramCode(kDatagram);
        if (print_table_) {
            for (int code = 0; code < CommandTable::kSize; ++code)
                if (const CommandTableEntry* e = t->lookup(code))
                    std::printf("%d %s %s\n", code, e->name.c_str(), wq::sender_role_text(e->role));
            std::fflush(stdout);
            std::_Exit(0);
        }
    }

    void usage() override {
        std::fprintf(stderr, "Usage: %s -f [-c dir] [-C dir] [-p port] [-g port] [-u path] [-U path] | -T\n",
                     programName().c_str());
        std::_Exit(2);
    }

    int netprocessStreamPort() override { return tcp_port_; }
    int netprocessDgramPort() override { return udp_port_; }
    const char* netprocessUnixPath() override { return unix_path_.empty() ? nullptr : unix_path_.c_str(); }
    const char* netprocessUnixDgramPath() override {
        return unix_dgram_path_.empty() ? nullptr : unix_dgram_path_.c_str();
    }

    void startThreads() override {
        bool ok = true;
        if (tcp_port_ >= 0) ok = startStreamConnectionThread() == 0 && ok;
        if (udp_port_ >= 0) {
            dgramListener().port = udp_port_;
            ok = startDgramConnectionThread(dgramListener()) == 0 && ok;
        }
        if (!unix_path_.empty()) ok = startUnixConnectionThread() == 0 && ok;
        if (!unix_dgram_path_.empty()) ok = startUnixDgramConnectionThread() == 0 && ok;
        if (!ok) this->exit(3);
        std::printf("READY pid=%d tcp=%d udp=%d machine=%s\n", static_cast<int>(getpid()),
                    tcp_port_ >= 0 ? streamListener().port : -1, udp_port_ >= 0 ? dgramListener().port : -1,
                    machineName().c_str());
        std::fflush(stdout);
        dprintfx(D_ALWAYS, "TestDaemon: ready\n");
    }

    void handleSighup() override {
        report("SIGHUP");
        WqNetProcess::handleSighup();
    }
    void handleSigterm() override {
        report("SIGTERM");
        WqNetProcess::handleSigterm();
    }

private:
    static void report(const char* sig) {
        Thread* t = Thread::current();
        dprintfx(D_ALWAYS, "TestDaemon: %s handled on thread %d (%s), main thread %s\n", sig, t ? t->number() : -1,
                 t ? t->name() : "?", t == Thread::origin_thread ? "yes" : "no");
    }

    bool print_table_ = false;
    int tcp_port_ = -1;
    int udp_port_ = -1;
    String unix_path_;
    String unix_dgram_path_;
};

}  // namespace

int main(int argc, char** argv) {
    auto* d = new TestDaemon();
    int rc = d->main(argc, argv);
    delete d;
    return rc;
}
