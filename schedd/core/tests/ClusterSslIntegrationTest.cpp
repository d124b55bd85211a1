// The schedule daemon's SSL set-up as a real process: a gateway of a
// cluster that asks for SSL serves its secure port, where a schedule daemon
// of a configured cluster holding that cluster's key completes the
// handshake and a wrong key is refused before any record is read; a
// set-up that fails (no keys) leaves the daemon running without
// multicluster work and mails the administrators, and a later reading
// with keys in place sets SSL up.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "ScheddFixture.h"
#include "net/Socket.h"
#include "net/Tls.h"
#include "xdr/WqStream.h"

namespace {

using namespace wqtest;
namespace fs = std::filesystem;

// A port free on `address` now (the kernel's choice, released at once).
int free_port(const char* address) {
    String why;
    std::unique_ptr<Socket> s(Socket::listen_inet(Socket::kTcp, String(address), 0, 1, &why));
    return s ? s->local_port() : 0;
}

std::vector<std::string> wait_mails(const Cluster& c) {
    std::vector<std::string> mails;
    auto deadline = std::chrono::steady_clock::now() + scaled(Ms(20000));
    while (mails.empty() && std::chrono::steady_clock::now() < deadline) {
        mails = c.mails();
        if (mails.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return mails;
}

class ClusterSsl : public ::testing::Test {
protected:
    // One gateway of cluster "home" asking for SSL with keys in `keys`;
    // cluster "away" has its outbound schedd at 127.0.0.1.
    void configure(Cluster& c, const std::string& keys, int port) {
        MachineSpec* m = c.spec().find(kScheddMachine);
        ASSERT_NE(m, nullptr);
        m->keywords.push_back({"gateway", "true"});
        c.spec().stanza("home", "cluster",
                        {{"local", "true"},
                         {"multicluster_security", "SSL"},
                         {"ssl_library_path", keys},
                         {"secure_schedd_port", std::to_string(port)},
                         {"inbound_hosts", kScheddMachine}});
        c.spec().stanza("away", "cluster", {{"outbound_hosts", "127.0.0.1"}, {"multicluster_security", "SSL"}});
        ASSERT_TRUE(c.writeFiles());
    }
};

TEST_F(ClusterSsl, AGatewayServesItsSecurePortToTheKeysItAuthorizesOnly) {
    Cluster c(one_machine_cluster("D_FULLDEBUG"));
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    const std::string keys = c.dir() + "/keys_home";
    String why;
    ASSERT_EQ(wq::tls::create_cluster_keys(String(keys.c_str()), String("home"), &why), 0) << why.c_str();
    for (const char* other : {"away", "rogue"}) {
        const std::string d = c.dir() + "/keys_" + other;
        ASSERT_EQ(wq::tls::create_cluster_keys(String(d.c_str()), String(other), &why), 0) << why.c_str();
        fs::copy_file(keys + "/cluster_key.pub", d + "/authorized_keys/home.pub");
    }
    fs::copy_file(c.dir() + "/keys_away/cluster_key.pub", keys + "/authorized_keys/away.pub");
    const int port = free_port(kScheddAddress);
    ASSERT_GT(port, 0);
    configure(c, keys, port);
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* s = start_schedd(c, SCHEDD_PATH, &log);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(log.waitFor("Serving the SSL port " + std::to_string(port), Ms(20000), s));

    auto client = [&](const char* as) -> std::unique_ptr<wq::tls::TlsDesc> {
        String w;
        auto ctx = wq::tls::Context::load(String((c.dir() + "/keys_" + as).c_str()), String(), &w);
        EXPECT_TRUE(ctx) << w.c_str();
        return std::unique_ptr<wq::tls::TlsDesc>(wq::tls::connect_cluster(
            ctx, String(kScheddAddress), port, String("127.0.0.1"), String("home"), 10000, &w));
    };
    // away's key from away's schedd: the handshake completes; the daemon
    // knows the peer as a schedule daemon of away.
    auto good = client("away");
    ASSERT_TRUE(good);
    EXPECT_EQ(std::string(good->peer_cluster().c_str()), "home");
    // A key home does not authorize: refused in the handshake.
    auto bad = client("rogue");
    if (bad) {
        char b;
        EXPECT_LE(bad->read(&b, 1, 10000), 0);
    }
    EXPECT_TRUE(log.waitFor("refused before any record was read: TLS handshake failed", Ms(20000), s));
    good.reset();
    bad.reset();
    EXPECT_TRUE(c.mails().empty());
    ASSERT_TRUE(stop_schedd(s));
}

TEST_F(ClusterSsl, AFailedSetUpRunsWithoutMulticlusterAndMailsTheAdministrators) {
    Cluster c(one_machine_cluster("D_FULLDEBUG"));
    ASSERT_TRUE(c.ok()) << c.error();
    WQ_START_MUNGE(c);
    const int port = free_port(kScheddAddress);
    configure(c, c.dir() + "/no_keys_here", port);
    LogWatch started(c.logPath(kScheddMachine, Daemon::Schedd));
    LogWatch log(c.logPath(kScheddMachine, Daemon::Schedd));
    Process* s = start_schedd(c, SCHEDD_PATH, &started);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(
        log.waitFor("Unable to initialize the SSL security environment. Multi-cluster processing will be "
                    "disabled.",
                    Ms(20000), s));
    EXPECT_TRUE(log.waitFor("Listeners ready.", Ms(20000), s));  // it runs on
    std::vector<std::string> mails = wait_mails(c);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].find("Unable to initialize the SSL security environment on " + std::string(kScheddMachine)),
              std::string::npos)
        << mails[0];
    EXPECT_NE(mails[0].find("Multi-cluster processing will be disabled on the machine."), std::string::npos)
        << mails[0];
    EXPECT_NE(mails[0].find("no_keys_here"), std::string::npos) << mails[0];
    // No SSL listener: nothing serves the secure port.
    String why;
    std::unique_ptr<Socket> probe(Socket::connect_inet(String(kScheddAddress), port, String(), 2000, &why));
    EXPECT_FALSE(probe);
    // Keys made later: the next reading sets SSL up and serves the port.
    String made;
    ASSERT_EQ(wq::tls::create_cluster_keys(String((c.dir() + "/no_keys_here").c_str()), String("home"), &made), 0)
        << made.c_str();
    LogWatch reread(c.logPath(kScheddMachine, Daemon::Schedd));
    ASSERT_TRUE(s->signal(SIGHUP));
    EXPECT_TRUE(reread.waitFor("Serving the SSL port " + std::to_string(port), Ms(20000), s));
    ASSERT_TRUE(stop_schedd(s));
}

}  // namespace
