// Small transactions per second through a MachineQueue to a peer that
// authenticates each connection and runs each transaction through the
// command driver: on one reused connection (TCP and Unix), and with a new
// authenticated connection for each transaction (TCP with MUNGE when this
// benchmark can start its own munged, and Unix with peer credentials).
// Reference-count trace lines (D_LOCKING) are written to a log file while
// it runs; their number is reported as the counter refcount_lines.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/Printer.h"
#include "net/Auth.h"
#include "net/PeerIdentity.h"
#include "records/Machine.h"
#include "trans/CommandDriver.h"
#include "trans/MachineQueue.h"
#include "trans/TransAction.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

extern char** environ;

namespace {

// Used by both sides: Peer registers its handler under it and PingOut sends it. It must fit in the
// low 24 bits of the route flag and must not be 0, which serve takes as the end of the connection.
constexpr int kCode = 75;

// ---- the receiving side -----------------------------------------------------------

class EchoIn : public InboundTransAction {
public:
    EchoIn(WqStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        int v = 0;
        if (!stream_->route(v)) {
            status_ = 0;
            return;
        }
        // Finishes the request record before the stream turns round, so that the next header is
        // read from the start of a record.
        stream_->skiprecord();
        stream_->encode();
        int ack = 1;
        status_ = stream_->route(ack) && stream_->endofrecord(true);
    }
};

// One thread accepts and each connection gets a worker thread of its own. The handler table and
// the machine are shared by the workers; both are set before the acceptor starts and not changed
// afterwards.
class Peer {
public:
    Peer(bool unix_socket, const std::string& path) : unix_(unix_socket), path_(path), table_(wq::Program::Starter) {
        table_.registerHandler<EchoIn>(kCode, wq::SenderRole::User);
        machine_ = Machine::get_machine("bench-peer.example.org");
        // Each Unix run uses the same path, and bind fails on a socket file that already exists,
        // so a leftover one is removed first.
        if (unix_) {
            ::unlink(path.c_str());
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        } else {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            // The port was left 0, so the kernel chose a free one; it is read back here for
            // port().
            socklen_t len = sizeof(a);
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin_port);
        }
        ::listen(fd_, 128);
        // Started last, when the socket listens and the members the threads use are ready. A
        // client can connect as soon as the constructor returns.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~Peer() {
        stop_ = true;
        // The acceptor must end first: it alone appends to workers_, so after this join the list
        // can be walked without a lock. The listening socket is closed when no thread uses it.
        acceptor_.join();
        for (auto& t : workers_) t.join();
        ::close(fd_);
        if (unix_) ::unlink(path_.c_str());
    }
    int port() const { return port_; }

private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // Waits at most 20 ms at a time, so that stop_ is noticed even when nobody connects; a
            // plain accept would block the destructor's join.
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            workers_.emplace_back([this, c] { serve(c); });
        }
    }
    void serve(int c) {
        WqStream s(new FileDesc(c));
        s.fileDesc()->set_timeout(2000);
        PeerIdentity id;
        // No transaction is read until the peer has been authenticated; a refused connection ends
        // here.
        if (!wq::auth_server_accept(s, c, unix_, id)) return;
        s.set_peer_identity(&id);
        while (!stop_) {
            s.decode();
            unsigned flag = 0;
            int version = 0;
            if (!wq::route_trans_header(s, flag, version)) break;
            // The code is the low 24 bits of the flag: 0x2400004B gives 0x4B, which is 75. A code
            // of 0 or one without a handler ends the connection.
            int code = static_cast<int>(flag & 0xFFFFFF);
            if (code == 0) break;
            const CommandTableEntry* e = table_.lookup(code);
            if (!e) break;
            s.set_route_flag(flag);
            s.set_protocol_level(version);
            if (!e->run(s, machine_, nullptr)) break;
        }
        // The stream was given a pointer to the local id, which is destroyed before s because it
        // was declared later, so the pointer is taken back first.
        s.set_peer_identity(nullptr);
    }

    bool unix_;
    std::string path_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    // Grows by one thread for each accepted connection; finished threads stay in it until the
    // destructor joins them.
    std::vector<std::thread> workers_;
    CommandTable table_;
    WqMachine* machine_ = nullptr;
};

// ---- the sending side ---------------------------------------------------------------

struct Done {
    std::mutex m;
    std::condition_variable cv;
    long finished = 0, failed = 0;
    void add(bool ok) {
        // The lock is held through notify_all, so a waiter cannot return, and run_queue cannot
        // destroy this object, while cv is still in use.
        std::lock_guard<std::mutex> g(m);
        ++finished;
        if (!ok) ++failed;
        cv.notify_all();
    }
    // n is a running total, not the size of a batch: with batches of 1000 the second call waits
    // for 2000. Transactions that finished before the call count too. Returns false after 30
    // seconds.
    bool wait(long n) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(30), [&] { return finished >= n; });
    }
};

class PingOut : public OutboundTransAction {
public:
    explicit PingOut(Done* d) : OutboundTransAction(kCode, WQ_STREAM_SOCKET), done_(d) {}
    // Reporting from the destructor counts a transaction exactly once however it ends; one that
    // never reached do_command counts as failed, since ok_ starts false. The Done object must
    // outlive each PingOut.
    ~PingOut() override { done_->add(ok_); }
    void do_command() override {
        int v = 42;
        if (!stream_->route(v) || !stream_->endofrecord(true)) {
            status_ = 0;
            return;
        }
        stream_->decode();
        int ack = 0;
        status_ = stream_->route(ack) && ack == 1;
        stream_->skiprecord();
        ok_ = status_ != 0;
    }
    int reInit(int) override { return REINIT_GIVE_UP; }

private:
    Done* done_;
    bool ok_ = false;
};

// ---- environment: a log for the trace lines, and munged -------------------------------

std::string g_dir;
std::string g_log;
// -1 means no child to stop. stop_munged tests for a positive value because kill with -1 would
// signal every process it may reach.
pid_t g_munged = -1;
bool g_have_munge = false;

// Returns the program's exit status, or -1 if it could not be spawned or was ended by a signal.
// args is a copy because posix_spawn wants pointers to writable strings.
int spawn_wait(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// On any early return g_have_munge stays false: the TCP benchmarks are then skipped, while the
// Unix ones still run.
void start_munged() {
    std::string key = g_dir + "/munge.key", sock = g_dir + "/munge.sock";
    if (::access("/usr/sbin/munged", X_OK) != 0 || spawn_wait({"/usr/sbin/mungekey", "-c", "-k", key}) != 0) return;
    // -F keeps munged in the foreground, so the spawned pid is the daemon itself and stop_munged
    // can signal and reap it.
    std::vector<std::string> args = {"/usr/sbin/munged",
                                     "-F",
                                     "-f",
                                     "-S",
                                     sock,
                                     "--key-file=" + key,
                                     "--log-file=" + g_dir + "/munged.log",
                                     "--pid-file=" + g_dir + "/munged.pid",
                                     "--seed-file=" + g_dir + "/munged.seed"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&g_munged, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        g_munged = -1;
        return;
    }
    wq::auth_set_munge_socket(String(sock.c_str()));
    // Tries for about 5 seconds, 500 times 10 ms. If munged never answers, g_munged stays set so
    // that it is still stopped at exit.
    for (int i = 0; i < 500; ++i) {
        if (wq::auth_check_munged(nullptr) == 0) {
            g_have_munge = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void stop_munged() {
    if (g_munged > 0) {
        ::kill(g_munged, SIGTERM);
        int st;
        // Waits for the exit, so that munged is gone before its files are removed.
        waitpid(g_munged, &st, 0);
        g_munged = -1;
    }
}

long count_refcount_lines() {
    std::ifstream in(g_log);
    std::string line;
    long n = 0;
    while (std::getline(in, line))
        if (line.find("reference count") != std::string::npos) ++n;
    return n;
}

// ---- benchmarks -----------------------------------------------------------------------

void run_queue(benchmark::State& state, bool unix_socket, int idle_ms, int batch) {
    if (!unix_socket && !g_have_munge) {
        state.SkipWithError("munged could not be started");
        return;
    }
    std::string path = g_dir + "/peer.sock";
    Peer peer(unix_socket, path);
    MachineQueue::setIdleTime(idle_ms);
    MachineQueue* q = unix_socket ? new MachineQueue(path.c_str(), WQ_STREAM_SOCKET)
                                  : new MachineQueue("127.0.0.1", peer.port(), WQ_STREAM_SOCKET);
    Done done;
    long sent = 0;
    // The log runs on through all the benchmarks, so only the difference from this count belongs
    // to this run.
    long lines_before = count_refcount_lines();
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) q->enQueue(new PingOut(&done), nullptr);
        sent += batch;
        // With a batch of 1 each transaction waits for the previous one, so
        // an idle time of 0 makes every transaction open its own connection.
        if (!done.wait(sent)) state.SkipWithError("transactions did not finish");
    }
    q->rel_ref("bench");
    state.SetItemsProcessed(sent);
    state.counters["failed"] = static_cast<double>(done.failed);
    // Lines still held by the printer would be missing from the count, so they are written out
    // first.
    Printer::getDefPrinter()->flushPrint();
    state.counters["refcount_lines"] = static_cast<double>(count_refcount_lines() - lines_before);
}

void BM_ReusedConnectionTcp(benchmark::State& state) {
    run_queue(state, false, 5000, 1000);
}
void BM_ReusedConnectionUnix(benchmark::State& state) {
    run_queue(state, true, 5000, 1000);
}
void BM_NewConnectionEachTcpMunge(benchmark::State& state) {
    run_queue(state, false, 0, 1);
}
void BM_NewConnectionEachUnix(benchmark::State& state) {
    run_queue(state, true, 0, 1);
}
// One iteration here is 1000 transactions, hence milliseconds: 50 ms would mean 50 microseconds
// each. The new-connection benchmarks below time a single transaction per iteration.
BENCHMARK(BM_ReusedConnectionTcp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReusedConnectionUnix)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NewConnectionEachTcpMunge)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_NewConnectionEachUnix)->Unit(benchmark::kMicrosecond)->UseRealTime();

struct Setup {
    Setup() {
        char tmpl[] = "/tmp/wqbench-trans-XXXXXX";
        if (mkdtemp(tmpl)) g_dir = tmpl;
        g_log = g_dir + "/trace.log";
        FILE* fp = std::fopen(g_log.c_str(), "w");
        if (fp) Printer::setDefPrinter(new Printer(new PrinterToFile(fp, "trace", 1, true), D_ALWAYS | D_LOCKING));
        start_munged();
    }
    ~Setup() {
        stop_munged();
        // The printer is replaced before its log file is removed.
        Printer::setDefPrinter(nullptr);
        // WQ_BENCH_KEEP keeps the files whatever its value. rmdir removes only an empty directory,
        // so a new file made in g_dir must be added to this list.
        if (!g_dir.empty() && !std::getenv("WQ_BENCH_KEEP")) {
            for (const char* f : {"/trace.log", "/munge.key", "/munge.sock", "/munged.log", "/munged.pid",
                                  "/munged.seed", "/munge.sock.lock", "/peer.sock"})
                ::unlink((g_dir + f).c_str());
            ::rmdir(g_dir.c_str());
        }
    }
};
// Constructed before main and destroyed after it, so log and munged are there for each benchmark.
// It must stay below g_dir and the other globals: they are then built before it and destroyed
// after it.
Setup g_setup;

}  // namespace
