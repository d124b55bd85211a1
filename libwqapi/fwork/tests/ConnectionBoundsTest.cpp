// The bounds of the connections a daemon serves, in one process over a
// Unix-domain listener (peer credentials, no MUNGE needed): the settings and
// their defaults, the opening's deadline against a peer that trickles, the
// opening and served budgets of a listener, the deadline of a whole
// transaction, the bound of a record, and a reread that waits for no client.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FworkTestUtil.h"
#include "LogCapture.h"
#include "config/SettingSource.h"
#include "fwork/NetProcess.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

using fwtest::Client;

namespace {

// ---- the settings

class MapSource : public SettingSource {
public:
    explicit MapSource(std::map<std::string, std::string> values) {
        for (auto& [k, v] : values) values_[k] = ConfigValue{String(k.c_str()), String(v.c_str()), String("test"), 1};
    }
    const ConfigValue* lookup(const char* keyword) const override {
        auto it = values_.find(keyword);
        return it == values_.end() ? nullptr : &it->second;
    }
    unsigned scopes() const override { return kScopeMachine; }

private:
    std::map<std::string, ConfigValue> values_;
};

long long table_default(const char* keyword) {
    const SettingDef* d = find_setting(keyword, kScopeMachine);
    EXPECT_NE(d, nullptr) << keyword;
    return d && d->dflt ? std::atoll(d->dflt) : -1;
}

TEST(ConnectionLimits, DefaultsAreThoseOfTheSettingsTable) {
    ConnectionLimits l = ConnectionLimits::from(nullptr);
    EXPECT_EQ(l.per_listener, table_default("MAX_CONNECTIONS_PER_LISTENER"));
    EXPECT_EQ(l.openings_per_listener, table_default("MAX_CONNECTION_OPENINGS"));
    EXPECT_EQ(l.per_address, table_default("MAX_CONNECTIONS_PER_ADDRESS"));
    EXPECT_EQ(l.per_user, table_default("MAX_CONNECTIONS_PER_USER"));
    EXPECT_EQ(l.opening_timeout_ms, 1000 * table_default("CONNECTION_OPENING_TIMEOUT"));
    EXPECT_EQ(l.transaction_timeout_ms, 1000 * table_default("TRANSACTION_TIMEOUT"));
    EXPECT_EQ(static_cast<long long>(l.max_record), table_default("MAX_RECORD_SIZE"));
    EXPECT_EQ(NetProcess::kOpeningTimeoutMs, l.opening_timeout_ms);
}

TEST(ConnectionLimits, SettingsOverrideAndBadValuesKeepTheDefaults) {
    String problems;
    MapSource src({{"MAX_CONNECTIONS_PER_LISTENER", "2000"},
                   {"MAX_CONNECTION_OPENINGS", "0"},
                   {"MAX_CONNECTIONS_PER_ADDRESS", "8"},
                   {"CONNECTION_OPENING_TIMEOUT", "2"},
                   {"TRANSACTION_TIMEOUT", "many"},
                   {"MAX_RECORD_SIZE", "1024"}});
    ConnectionLimits l = ConnectionLimits::from(&src, &problems);
    const ConnectionLimits d;
    EXPECT_EQ(l.per_listener, 2000);
    EXPECT_EQ(l.openings_per_listener, d.openings_per_listener);
    EXPECT_EQ(l.per_address, 8);
    EXPECT_EQ(l.opening_timeout_ms, 2000);
    EXPECT_EQ(l.transaction_timeout_ms, d.transaction_timeout_ms);
    EXPECT_EQ(l.max_record, d.max_record);
    for (const char* named : {"MAX_CONNECTION_OPENINGS", "TRANSACTION_TIMEOUT", "MAX_RECORD_SIZE"})
        EXPECT_NE(std::string(problems.c_str()).find(named), std::string::npos) << problems.c_str();
}

// ---- a process serving a Unix-domain listener

std::atomic<int> g_sunk{0};
std::atomic<int> g_sinking{0};  // sink handlers running now

// Reads strings until the record ends (or the stream fails), then answers
// the count: a body of any length.
class SinkCommand : public InboundTransAction {
public:
    SinkCommand(WqStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        g_sinking++;
        struct Done {
            ~Done() { g_sinking--; }
        } done;
        int n = 0;
        for (;;) {
            String text;
            if (!stream()->route(text)) break;
            ++n;
        }
        if (stream()->record_too_large()) return;
        g_sunk = n;
        stream()->encode();
        if (stream()->route(n) && stream()->endofrecord(true)) setStatus(1);
    }
};

// The most pings one serving thread has answered.
std::atomic<int> g_most_on_one_thread{0};

class PingCommand : public InboundTransAction {
public:
    PingCommand(WqStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        thread_local int here = 0;
        const int n = ++here;
        for (int was = g_most_on_one_thread.load(); n > was && !g_most_on_one_thread.compare_exchange_weak(was, n);) {
        }
        int v = 0;
        if (!stream()->route(v)) return;
        stream()->encode();
        if (stream()->route(v) && stream()->endofrecord(true)) setStatus(1);
    }
};

class InProcess : public WqNetProcess {
public:
    InProcess() : WqNetProcess(1) {}
    const char* myName() override { return "Bounds"; }
};

constexpr unsigned kSink = wq::TC_XEvent;

class Bounds : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.write("Waveq_config", "ADMIN_FILE = Waveq_admin\n");
        dir_.write("Waveq_admin", "m2: type = machine\n    address = 127.0.0.2\n");
        setenv("WAVEQ_CONFIG", dir_.file("Waveq_config").c_str(), 1);
        setenv("WAVEQ_MACHINE", "m2", 1);
        p_ = std::make_unique<InProcess>();
        const char* argv[] = {"bounds", "-f"};
        p_->initialize(2, const_cast<char**>(argv));
        p_->init_params();
        p_->commandTable()->registerHandler<PingCommand>(wq::TC_Ping, "Ping", wq::SenderRole::User);
        p_->commandTable()->registerHandler<SinkCommand>(kSink, "Sink", wq::SenderRole::User);
        g_sunk = 0;
    }
    void TearDown() override {
        p_->shutdown();
        EXPECT_TRUE(fwtest::wait_until(
            [&] { return p_->activeConnections() == 0 && !p_->unixListener().loop_active.load(); }, 5000));
        // A reread still running uses the process object.
        EXPECT_TRUE(fwtest::wait_until([&] { return !p_->reconfigRunning(); }, 5000));
        p_.reset();
        unsetenv("WAVEQ_MACHINE");
    }

    void listen(const ConnectionLimits& l) {
        p_->setConnectionLimits(l);
        p_->unixListener().path = dir_.file("s.sock").c_str();
        ASSERT_EQ(p_->startUnixConnectionThread(p_->unixListener()), 0);
    }
    std::unique_ptr<Client> client() {
        std::string why;
        auto c = Client::unix_socket(dir_.file("s.sock"), &why);
        EXPECT_TRUE(c) << why;
        return c;
    }
    // A connection that has not begun its opening.
    std::unique_ptr<Socket> raw() {
        String why;
        std::unique_ptr<Socket> s(Socket::connect_unix(String(dir_.file("s.sock").c_str()), 5000, &why));
        EXPECT_TRUE(s) << why.c_str();
        return s;
    }
    static bool closed(Socket& s, int ms) {
        char c;
        ssize_t n;
        while ((n = s.read(&c, 1, ms)) > 0) {
        }
        return n == 0 || (n < 0 && errno != ETIMEDOUT);
    }
    bool ping(Client& c, int v) {
        int got = 0;
        return c.ping(v, &got) && got == v;
    }
    // Sends the sink's header and `strings` strings of `len` bytes, and
    // ends the record when `end`.
    static bool sink(Client& c, int strings, int len, bool end) {
        if (!c.header(kSink)) return false;
        String text(std::string(static_cast<size_t>(len), 's').c_str());
        for (int i = 0; i < strings; ++i)
            if (!c.stream().route(text)) return false;
        return !end || c.end_record();
    }

    fwtest::TempDir dir_;
    std::unique_ptr<InProcess> p_;
};

TEST_F(Bounds, OpeningThatTricklesIsClosedAtItsDeadline) {
    LogCapture log;
    ConnectionLimits l;
    l.opening_timeout_ms = 1000;
    listen(l);
    auto s = raw();
    ASSERT_TRUE(s);
    // A well-formed start of an opening (record mark, magic, method, the
    // length of a 4,000-byte credential), then the credential a byte at a
    // time: each byte comes well within any per-read timeout, the opening
    // as a whole would take minutes.
    const unsigned char head[] = {0x80, 0, 0x0f, 0xac, 0x57, 0x51, 0, 1, 0, 0, 0, 1, 0, 0, 0x0f, 0xa0};
    ASSERT_EQ(s->write(head, sizeof head, 1000), static_cast<ssize_t>(sizeof head));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        char c = 'x';
        while (!stop.load() && s->write(&c, 1, 1000) == 1) ::poll(nullptr, 0, 50);
    });
    EXPECT_TRUE(
        log.wait_for("Bounds: Connection from a local process did not complete its opening within 1 seconds; "
                     "closed.",
                     10000));
    stop = true;
    trickle.join();
    EXPECT_TRUE(closed(*s, 5000));
    EXPECT_TRUE(fwtest::wait_until([&] { return p_->openingConnections(p_->unixListener()) == 0; }, 5000));
}

TEST_F(Bounds, OpeningsAndServedConnectionsHaveBudgetsOfTheirOwn) {
    LogCapture log;
    ConnectionLimits l;
    l.openings_per_listener = 2;
    l.per_listener = 2;
    l.opening_timeout_ms = 60 * 1000;
    listen(l);
    auto a = client();
    ASSERT_TRUE(a && ping(*a, 1));
    // Two idle openings fill their budget, not the served one.
    auto idle1 = raw(), idle2 = raw();
    ASSERT_TRUE(fwtest::wait_until([&] { return p_->openingConnections(p_->unixListener()) == 2; }, 5000));
    EXPECT_EQ(p_->servedConnections(p_->unixListener()), 1);
    auto third = raw();
    ASSERT_TRUE(third);
    EXPECT_TRUE(closed(*third, 5000));
    EXPECT_TRUE(log.wait_for("Bounds: 2 connections on " + dir_.file("s.sock") +
                             " are in their opening; a new one from a local process is closed."));
    EXPECT_TRUE(ping(*a, 2));
    // An opening that goes gives its place back; a second served
    // connection fits, a third does not.
    idle1.reset();
    ASSERT_TRUE(fwtest::wait_until([&] { return p_->openingConnections(p_->unixListener()) == 1; }, 5000));
    auto b = client();
    ASSERT_TRUE(b && ping(*b, 3));
    idle2.reset();
    ASSERT_TRUE(fwtest::wait_until([&] { return p_->openingConnections(p_->unixListener()) == 0; }, 5000));
    std::string why;
    auto c = Client::unix_socket(dir_.file("s.sock"), &why);  // the opening itself is answered
    if (c) {
        EXPECT_TRUE(c->closed_by_peer(5000));
    }
    EXPECT_TRUE(log.wait_for("Bounds: 2 connections on " + dir_.file("s.sock") +
                             " are being served; the one from a local process (uid " + std::to_string(getuid()) +
                             ") is closed."));
    EXPECT_TRUE(ping(*a, 4) && ping(*b, 5));
    EXPECT_EQ(p_->servedConnections(p_->unixListener()), 2);
}

TEST_F(Bounds, TransactionHasADeadlineIdleConnectionsOnlyTheirTimeout) {
    LogCapture log;
    ConnectionLimits l;
    l.transaction_timeout_ms = 1000;
    listen(l);
    auto idle = client();
    ASSERT_TRUE(idle && ping(*idle, 1));
    // Header and part of the body (a string longer than one fragment sends
    // the fragment before it), then nothing.
    auto stalled = client();
    ASSERT_TRUE(stalled && sink(*stalled, 1, 6000, false));
    EXPECT_TRUE(
        log.wait_for("Bounds: Transaction Sink (code 28) from a local process did not complete within 1 "
                     "seconds; closing the connection.",
                     10000));
    EXPECT_TRUE(stalled->closed_by_peer(5000));
    // The idle connection waited longer than a transaction may take, and
    // still serves.
    EXPECT_TRUE(ping(*idle, 2));
}

TEST_F(Bounds, RecordPastTheBoundIsRefusedAndItsConnectionClosed) {
    LogCapture log;
    ConnectionLimits l;
    l.max_record = 65536;
    listen(l);
    auto fits = client();
    ASSERT_TRUE(fits && sink(*fits, 60, 1000, true));
    fits->stream().decode();
    int n = 0;
    ASSERT_TRUE(fits->stream().route(n));
    EXPECT_EQ(n, 60);
    auto big = client();
    ASSERT_TRUE(big);
    // The daemon reads the rest of what is sent and drops it, so that the
    // writes end and the answer can be read: -1 and why.
    EXPECT_TRUE(sink(*big, 100, 1000, true));
    EXPECT_TRUE(log.wait_for("Bounds: Transaction Sink (code 28) from a local process (uid " +
                             std::to_string(getuid()) +
                             ") sent a record of more than 65536 bytes; it is refused and the connection closed."));
    big->stream().decode();
    int answer = 0;
    String why;
    ASSERT_TRUE(big->stream().route(answer));
    EXPECT_EQ(answer, -1);
    ASSERT_TRUE(big->stream().route(why));
    EXPECT_STREQ(why.c_str(), "the record is more than 65536 bytes long; it is refused");
    EXPECT_TRUE(big->closed_by_peer(5000));
    EXPECT_EQ(g_sunk.load(), 60);
}

TEST_F(Bounds, RereadWaitsForNoClientInsideATransaction) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    listen(ConnectionLimits{});
    auto stalled = client();
    ASSERT_TRUE(stalled && sink(*stalled, 1, 6000, false));
    // The handler runs and waits for the rest of its string.
    ASSERT_TRUE(log.wait_for("Bounds: Running transaction Sink (code 28) from a local process."));
    auto other = client();
    ASSERT_TRUE(other && ping(*other, 1));
    std::atomic<bool> reread{false};
    std::thread hup([&] {
        p_->handleSighup();
        reread = true;
    });
    bool done = fwtest::wait_until([&] { return reread.load(); }, 5000);
    EXPECT_TRUE(done) << "the reread waits for the stalled client";
    EXPECT_TRUE(ping(*other, 2));
    stalled.reset();  // the handler's read fails; the connection ends
    hup.join();
}

TEST_F(Bounds, ShutdownEndsRunningHandlersWithoutWaitingForTheirClients) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    listen(ConnectionLimits{});
    auto stalled = client();
    ASSERT_TRUE(stalled && sink(*stalled, 1, 6000, false));
    // The line comes before the handler is made: wait for the handler itself.
    ASSERT_TRUE(fwtest::wait_until([&] { return g_sinking.load() == 1; }, 5000));
    std::atomic<bool> down{false};
    std::atomic<int> running_then{-1};
    std::thread stop([&] {
        p_->shutdown();
        running_then = g_sinking.load();
        down = true;
    });
    EXPECT_TRUE(fwtest::wait_until([&] { return down.load(); }, 5000)) << "shutdown waits for the client";
    stop.join();
    // When shutdown returned, the handler had ended: a daemon may take its
    // records apart.
    EXPECT_EQ(running_then.load(), 0);
}

}  // namespace

TEST_F(Bounds, ServingThreadsAreKeptForTheNextConnectionsAndNoneWaitsForABusyOne) {
    listen(ConnectionLimits{});
    g_most_on_one_thread = 0;
    // One connection after another: a thread that served one serves the next.
    for (int i = 0; i < 10; ++i) {
        auto c = client();
        ASSERT_TRUE(c && ping(*c, i));
        c.reset();
        ASSERT_TRUE(fwtest::wait_until([&] { return p_->activeConnections() == 0; }, 5000));
    }
    EXPECT_GT(g_most_on_one_thread.load(), 1);
    // More connections at once than threads are kept waiting: each is
    // served while all the others stay open.
    std::vector<std::unique_ptr<Client>> open;
    for (int i = 0; i < 40; ++i) {
        open.push_back(client());
        ASSERT_TRUE(open.back());
    }
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(ping(*open[static_cast<size_t>(i)], 100 + i)) << i;
}
