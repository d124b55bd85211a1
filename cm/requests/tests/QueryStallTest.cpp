// A machine query whose client stops reading holds no lock: the records are
// copied under the machines' locks and written after, so while the first
// client's connection is full, every machine's lock can be taken for
// writing (as a machine report takes it) and a second query is answered.
// The stalled client finally reads its whole answer. The same holds for
// the list of schedule daemons that are up: the names are copied first.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "config/WqConfigRecords.h"
#include "core/StepCommands.h"
#include "core/cm.h"
#include "model/Element.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"
#include "net/TransactionCodes.h"
#include "records/CmdParms.h"
#include "records/Machine.h"
#include "requests/Queries.h"
#include "state/cmMachine.h"
#include "trans/BodiesQuery.h"
#include "xdr/WqStream.h"

namespace {

constexpr int kMachines = 64;

std::string node(int i) {
    char b[32];
    std::snprintf(b, sizeof b, "node%02d.example", i);
    return b;
}

// The daemon's end of a connection: it tells whether a write is under way.
class WatchedSocket : public Socket {
public:
    explicit WatchedSocket(int fd) : Socket(fd, kUnixStream) {}
    ssize_t write(const void* buf, size_t len, int timeout_ms) override {
        ++writing;
        ssize_t n = Socket::write(buf, len, timeout_ms);
        --writing;
        return n;
    }
    std::atomic<int> writing{0};
};

// The daemon's end of a connection whose writes wait until the test opens
// the gate: a client that takes nothing, whatever the buffers.
class GatedSocket : public Socket {
public:
    explicit GatedSocket(int fd) : Socket(fd, kUnixStream) {}
    ssize_t write(const void* buf, size_t len, int timeout_ms) override {
        ++writing;
        {
            std::unique_lock<std::mutex> g(mu_);
            cv_.wait(g, [&] { return open_; });
        }
        ssize_t n = Socket::write(buf, len, timeout_ms);
        --writing;
        return n;
    }
    void open() {
        std::lock_guard<std::mutex> g(mu_);
        open_ = true;
        cv_.notify_all();
    }
    std::atomic<int> writing{0};

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

bool writable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

// Polls until `cond` holds, for at most `ms`.
template <class F>
bool within(int ms, F cond) {
    return eventually(cond, ms);
}

// One query connection: the client's stream and the daemon's.
struct Connection {
    WatchedSocket* server = nullptr;
    std::unique_ptr<WqStream> daemon_side;
    std::unique_ptr<WqStream> client;
    PeerIdentity id;

    explicit Connection(bool tiny) {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        if (tiny) {
            int small = 4096;
            ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        server = new WatchedSocket(sv[0]);
        daemon_side = std::make_unique<WqStream>(server);
        client = std::make_unique<WqStream>(new Socket(sv[1], Socket::kUnixStream));
        id.authenticated = true;
        id.method = PeerIdentity::kPeerCred;
        id.uid = getuid();
        id.gid = getgid();
        daemon_side->set_peer_identity(&id);
    }

    // Sends a query for every machine.
    bool ask() {
        auto* parms = new QueryParms(wq::TC_QueryMachines);
        parms->get_ref(nullptr);
        parms->flags = QueryParms::QUERY_ALL;
        WqStream& s = *client;
        s.encode();
        s.set_route_flag((3u << 24) | wq::TC_QueryMachines);
        wq::QueryRequestBody request(wq::TC_QueryMachines);
        request.parms = parms;
        const bool sent = wq::encode_body(s, request) && s.endofrecord(true);
        parms->rel_ref(nullptr);
        return sent;
    }

    // Runs the daemon's handler for the query on this connection.
    void serve() {
        daemon_side->decode();
        QueryMachines handler(*daemon_side, nullptr);
        handler.do_command();
    }

    // Reads the whole answer; the number of machine records, -1 when it
    // cannot be read.
    int read_answer() {
        WqStream& s = *client;
        s.decode();
        s.set_route_flag(wq::kQueryMachinesRouteFlag);
        wq::QueryAnswerBody answer;
        if (!wq::decode_body(s, answer)) return -1;
        int machines = 0;
        for (Element* e : answer.objects) machines += dynamic_cast<WqMachine*>(e) != nullptr;
        wq::free_body(answer);
        return machines;
    }
};

class QueryStall : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cm-query-stall-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::ofstream(dir_ + "/Waveq_config") << "ADMIN_FILE = " << dir_ << "/Waveq_admin\nLOG = " << dir_ << "\n";
        std::ofstream admin(dir_ + "/Waveq_admin");
        admin << node(1) << ": type = machine\n\tcentral_manager = true\n";
        for (int i = 2; i <= kMachines; ++i) admin << node(i) << ": type = machine\n";
        admin.close();
        ReadOptions o;
        o.configPath = (dir_ + "/Waveq_config").c_str();
        o.hostName = node(1).c_str();
        ConfigErrors errors;
        ASSERT_TRUE(WqConfigRecords::reread(o, errors));
        for (int i = 1; i <= kMachines; ++i) {
            auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(node(i).c_str()));
            ASSERT_NE(m, nullptr) << node(i);
            m->machine_lock().p();
            m->set(MACH_HEARD_FROM);
            m->machine_lock().v();
            machines_.push_back(m);
        }
    }
    void TearDown() override {
        std::remove((dir_ + "/Waveq_config").c_str());
        std::remove((dir_ + "/Waveq_admin").c_str());
        ::rmdir(dir_.c_str());
    }

    cm daemon;
    std::string dir_;
    std::vector<cmMachine*> machines_;
};

TEST_F(QueryStall, AClientThatStopsReadingHoldsUpNoMachineAndNoOtherQuery) {
    Connection stalled(true);
    ASSERT_TRUE(stalled.ask());
    std::atomic<bool> answered{false};
    std::thread first([&] {
        stalled.serve();
        answered = true;
    });
    // The handler is writing and the connection takes no more: it waits
    // for a reader that does not come.
    const bool stuck =
        within(20000, [&] { return stalled.server->writing.load() > 0 && !writable(stalled.server->fd()); });
    EXPECT_TRUE(stuck);
    EXPECT_FALSE(answered.load());

    // Meanwhile: each machine's lock for writing, then a whole query.
    std::atomic<bool> reports_done{false};
    std::atomic<int> second_count{-2};
    std::thread others([&] {
        for (cmMachine* m : machines_) {
            m->machine_lock().p();
            m->machine_lock().v();
        }
        reports_done = true;
        Connection reader(false);
        if (!reader.ask()) return;
        std::thread serving([&] { reader.serve(); });
        second_count = reader.read_answer();
        serving.join();
    });
    EXPECT_TRUE(within(20000, [&] { return second_count.load() != -2; }));
    EXPECT_TRUE(reports_done.load());
    EXPECT_EQ(second_count.load(), kMachines);
    EXPECT_FALSE(answered.load());

    // The stalled client reads at last and gets every machine.
    EXPECT_EQ(stalled.read_answer(), kMachines);
    first.join();
    others.join();
    EXPECT_TRUE(answered.load());
}

TEST_F(QueryStall, TheScheddListIsWrittenWithNoMachineLockHeld) {
    for (cmMachine* m : machines_) {
        m->machine_lock().p();
        m->schedd_state = 0;
        m->machine_lock().v();
    }
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto* server = new GatedSocket(sv[0]);
    // A small send buffer: the answer leaves in many writes, the first
    // long before the last name is known.
    WqStream daemon_side(server, 128, 128);
    WqStream client(new Socket(sv[1], Socket::kUnixStream));
    PeerIdentity id;
    id.authenticated = true;
    id.method = PeerIdentity::kPeerCred;
    id.uid = getuid();
    id.gid = getgid();
    daemon_side.set_peer_identity(&id);

    std::atomic<bool> answered{false};
    std::thread serving([&] {
        GetActiveScheddsInboundTransaction handler(daemon_side, nullptr);
        handler.do_command();
        answered = true;
    });
    EXPECT_TRUE(within(20000, [&] { return server->writing.load() > 0; }));
    // While the write waits, a report can take every machine's lock.
    std::atomic<bool> reports_done{false};
    std::thread reports([&] {
        for (cmMachine* m : machines_) {
            m->machine_lock().p();
            m->machine_lock().v();
        }
        reports_done = true;
    });
    EXPECT_TRUE(within(20000, [&] { return reports_done.load(); }));
    EXPECT_FALSE(answered.load());
    server->open();
    reports.join();
    serving.join();
    EXPECT_TRUE(answered.load());

    // Every name, then the ending integer.
    client.decode();
    std::vector<std::string> names;
    for (int n = 0; n <= kMachines; ++n) {
        Element* e = nullptr;
        ASSERT_TRUE(Element::route_decode(client, e) && e);
        const int type = e->type();
        String name;
        if (type == WQ_TYPE_STRING) e->to_string(name);
        e->deallocate();
        if (type == WQ_TYPE_INTEGER) break;
        names.emplace_back(name.c_str());
    }
    ASSERT_EQ(names.size(), static_cast<size_t>(kMachines));
    for (int i = 1; i <= kMachines; ++i) EXPECT_EQ(names[i - 1], node(i));
}

}  // namespace
