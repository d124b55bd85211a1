// The SSL listener of a daemon, in one process: a schedule daemon of a
// configured cluster holding that cluster's key is served; a wrong key, a
// right key from an address that is none of its cluster's schedule daemons,
// and a plain TCP sender are refused before any record is read; a TLS peer
// is admitted by the peer-cluster role only, and that role by TLS only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "FworkTestUtil.h"
#include "LogCapture.h"
#include "fwork/NetProcess.h"
#include "net/SslSecurity.h"
#include "net/Tls.h"
#include "records/Machine.h"
#include "trans/SenderRole.h"
#include "trans/TransAction.h"
#include "xdr/WqStream.h"

namespace fs = std::filesystem;

namespace {

std::atomic<int> g_runs{0};
std::atomic<int> g_outbound{0};
String g_cluster;

// Answers the integer it reads; notes who sent it.
class PeerEcho : public InboundTransAction {
public:
    PeerEcho(WqStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        ++g_runs;
        if (const PeerIdentity* id = stream()->peer_identity()) {
            g_cluster = id->cluster;
            g_outbound = id->outbound_host ? 1 : 0;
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
    const char* myName() override { return "TlsListener"; }
};

class TlsListener : public ::testing::Test {
protected:
    void SetUp() override {
        g_runs = 0;
        for (const char* c : {"home", "away", "stray", "rogue"}) {
            String why;
            ASSERT_EQ(wq::tls::create_cluster_keys(key_dir(c), String(c), &why), 0) << why.c_str();
        }
        // home knows away and stray; away and stray know home; rogue is
        // known to nobody but knows home.
        authorize("home", "away");
        authorize("home", "stray");
        authorize("away", "home");
        authorize("stray", "home");
        authorize("rogue", "home");
        dir_.write("Waveq_config", "ADMIN_FILE = Waveq_admin\n");
        dir_.write("Waveq_admin",
                   "m2: type = machine\n    address = 127.0.0.2\n"
                   "home: type = cluster\n    local = true\n    multicluster_security = SSL\n"
                   "    ssl_library_path = " +
                       std::string(key_dir("home").c_str()) +
                       "\n"
                       "away: type = cluster\n    outbound_hosts = 127.0.0.5\n"
                       "    inbound_hosts = 127.0.0.6\n"
                       "stray: type = cluster\n    outbound_hosts = 127.0.0.9\n");
        setenv("WAVEQ_CONFIG", dir_.file("Waveq_config").c_str(), 1);
        setenv("WAVEQ_MACHINE", "m2", 1);
        p_ = std::make_unique<InProcess>();
        const char* argv[] = {"tlslistener", "-f"};
        p_->initialize(2, const_cast<char**>(argv));
        p_->init_params();
        p_->commandTable()->registerHandler<PeerEcho>(wq::TC_RemoteJobCmd, "RemoteJobCmd", wq::SenderRole::PeerCluster);
        p_->commandTable()->registerHandler<PeerEcho>(wq::TC_Ping, "Ping", wq::SenderRole::User);
        auto sec = std::make_shared<SslSecurity>();
        ASSERT_EQ(sec->initializeSsl(key_dir("home").c_str(), ""), 0) << sec->error().c_str();
        p_->setSslSecurity(sec);
        listener_.kind = ListenInfo::kSsl;
        listener_.address = "127.0.0.2";
        ASSERT_EQ(p_->startStreamConnectionThread(listener_), 0);
        port_ = listener_.port;
    }
    void TearDown() override {
        p_->shutdown();
        EXPECT_TRUE(fwtest::wait_until([&] { return p_->activeConnections() == 0; }, 5000));
        listener_.close();
        p_.reset();
        unsetenv("WAVEQ_MACHINE");
    }

    String key_dir(const std::string& c) const { return String(dir_.file("keys_" + c).c_str()); }
    void authorize(const std::string& to, const std::string& from) {
        fs::copy_file(std::string(key_dir(from).c_str()) + "/" + wq::tls::kPublicKeyFile,
                      std::string(key_dir(to).c_str()) + "/" + wq::tls::kAuthorizedDir + "/" + from + ".pub");
    }
    // A TLS client of cluster `as` from `source`; null when the handshake
    // failed on this side.
    std::unique_ptr<WqStream> connect(const std::string& as, const std::string& source) {
        String why;
        auto ctx = wq::tls::Context::load(key_dir(as), String(), &why);
        EXPECT_TRUE(ctx) << why.c_str();
        wq::tls::TlsDesc* t = wq::tls::connect_cluster(ctx, String("127.0.0.2"), port_, String(source.c_str()),
                                                       String("home"), 5000, &why);
        if (!t) return nullptr;
        return std::make_unique<WqStream>(t);
    }
    // Sends transaction `code` with `v`; true when the answer is v.
    static bool echo(WqStream& s, unsigned code, int v) {
        s.encode();
        int version = wq::kProtocolVersion;
        if (!wq::route_trans_header(s, code, version) || !s.route(v) || !s.endofrecord(true)) return false;
        s.decode();
        int got = -1;
        return s.route(got) && got == v;
    }

    fwtest::TempDir dir_;
    std::unique_ptr<InProcess> p_;
    InetListenInfo listener_;
    int port_ = 0;
};

TEST_F(TlsListener, AConfiguredClustersScheddIsServedAndKnownByItsKey) {
    auto s = connect("away", "127.0.0.5");
    ASSERT_TRUE(s);
    EXPECT_TRUE(echo(*s, wq::TC_RemoteJobCmd, 41));
    EXPECT_EQ(g_runs.load(), 1);
    EXPECT_EQ(std::string(g_cluster.c_str()), "away");
    EXPECT_EQ(g_outbound.load(), 1);
    // The same connection serves the next transaction.
    EXPECT_TRUE(echo(*s, wq::TC_RemoteJobCmd, 42));
    EXPECT_EQ(g_runs.load(), 2);
}

TEST_F(TlsListener, WrongKeysAddressesAndPlainSendersAreRefusedBeforeAnyRecord) {
    struct Case {
        const char* what;
        const char* as;
        const char* source;
        const char* logged;
    };
    const Case cases[] = {
        {"a key home does not authorize", "rogue", "127.0.0.5", "not authorized"},
        {"away's key from none of away's schedds", "away", "127.0.0.7", "none of that cluster's configured"},
        {"stray's key from away's schedd", "stray", "127.0.0.5", "none of that cluster's configured"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        auto s = connect(c.as, c.source);
        // TLS 1.3 may let the client finish before the server's verdict:
        // then its first transaction finds the connection closed.
        if (s) {
            EXPECT_FALSE(echo(*s, wq::TC_RemoteJobCmd, 7)) << c.what;
        }
        EXPECT_TRUE(log.wait_for("refused before any record was read", 5000)) << c.what;
        EXPECT_GE(log.count(c.logged), 1) << c.what;
        EXPECT_EQ(g_runs.load(), 0) << c.what;
    }

    // A plain TCP sender: its transaction header is no TLS handshake.
    LogCapture log;
    String why;
    std::unique_ptr<Socket> raw(Socket::connect_inet(String("127.0.0.2"), port_, String("127.0.0.5"), 5000, &why));
    ASSERT_TRUE(raw) << why.c_str();
    WqStream plain(raw.release());
    EXPECT_FALSE(echo(plain, wq::TC_RemoteJobCmd, 7));
    EXPECT_TRUE(log.wait_for("refused before any record was read", 5000));
    EXPECT_EQ(g_runs.load(), 0);
}

TEST_F(TlsListener, ATlsPeerMaySendPeerClusterRowsOnly) {
    LogCapture log;
    auto s = connect("away", "127.0.0.5");
    ASSERT_TRUE(s);
    EXPECT_FALSE(echo(*s, wq::TC_Ping, 5));  // a user's row: refused, connection closed
    EXPECT_EQ(g_runs.load(), 0);
}

TEST(PeerClusterRole, OnlyATlsPeerOfAConfiguredClustersScheddHasIt) {
    static WqMachine* m = Machine::get_machine("peer-role-host");
    ASSERT_NE(m, nullptr);
    PeerIdentity tls;
    tls.authenticated = true;
    tls.method = PeerIdentity::kTls;
    tls.cluster = "away";
    tls.outbound_host = true;
    PeerIdentity noHost = tls;
    noHost.outbound_host = false;
    PeerIdentity noCluster = tls;
    noCluster.cluster = "";
    PeerIdentity munge;
    munge.authenticated = true;
    munge.method = PeerIdentity::kMunge;
    munge.uid = 0;
    struct Case {
        wq::SenderRole role;
        const PeerIdentity* id;
        bool admitted;
    };
    const Case cases[] = {
        {wq::SenderRole::PeerCluster, &tls, true},
        {wq::SenderRole::PeerCluster, &noHost, false},
        {wq::SenderRole::PeerCluster, &noCluster, false},
        {wq::SenderRole::PeerCluster, &munge, false},
        {wq::SenderRole::User, &tls, false},
        {wq::SenderRole::Daemon, &tls, false},
        {wq::SenderRole::AnyMachine, &tls, false},
        {wq::SenderRole::Daemon, &munge, true},
    };
    int i = 0;
    for (const Case& c : cases) {
        wq::SenderFacts f;
        f.id = c.id;
        f.machine = m;
        EXPECT_EQ(wq::sender_admitted(c.role, f), c.admitted) << "case " << i;
        ++i;
    }
}

}  // namespace
