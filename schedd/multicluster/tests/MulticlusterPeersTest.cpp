// Who another cluster's gateway is, and where a job for another cluster
// goes: from the cluster stanzas alone, over TLS only.
#include <string>

#include <gtest/gtest.h>

#include "config/ConfigSnapshot.h"
#include "config/WqConfigRecords.h"
#include "core/KxDaemon.h"
#include "multicluster/Multicluster.h"
#include "net/PeerIdentity.h"

namespace {

// Checks two lookups that work from the cluster stanzas: mc::gateway_cluster_of() turns a peer's
// identity into a cluster name, and mc::inbound_gateways() turns a cluster name into the addresses
// and port to send to. SetUp() puts the same configuration into the global ConfigStore before each
// test, and tls() fills in identities by hand, without a connection. Both lookups refuse with an
// empty result and a reason in their last argument, and the tests match a phrase of that reason as
// well.
class MulticlusterPeers : public ::testing::Test {
protected:
    void SetUp() override {
        ConfigErrors errors;
        const std::string admin =
            "home: type = cluster\n    local = true\n    multicluster_security = SSL\n"
            "    secure_schedd_port = 9911\n    inbound_hosts = 127.0.0.2\n    outbound_hosts = 127.0.0.2\n"
            "away: type = cluster\n    multicluster_security = SSL\n    secure_schedd_port = 9922\n"
            "    inbound_schedd_port = 9923\n    inbound_hosts = 127.0.0.6 127.0.0.7\n"
            "    outbound_hosts = 127.0.0.5\n"
            "plain: type = cluster\n    inbound_schedd_port = 9933\n    inbound_hosts = 127.0.0.8\n"
            "    outbound_hosts = 127.0.0.8\n";
        auto snap = ConfigSnapshot::fromText("", admin, ReadOptions{}, errors);
        ASSERT_NE(snap, nullptr);
        ConfigStore::global().install(std::move(snap));
        // Builds the records from what current() returns, so the store must have been given the
        // new snapshot first.
        ASSERT_GE(WqConfigRecords::install(ConfigStore::global().current()), 0);
    }
};

// The two host flags are taken as given, not worked out from the address, so each row must keep
// them in step with the stanzas.
PeerIdentity tls(const char* cluster, const char* address, bool inbound, bool outbound) {
    PeerIdentity p;
    p.authenticated = true;
    p.method = PeerIdentity::kTls;
    p.cluster = cluster;
    p.address = address;
    p.inbound_host = inbound;
    p.outbound_host = outbound;
    return p;
}

}  // namespace

TEST_F(MulticlusterPeers, OnlyATlsPeerWithAConfiguredClustersKeyFromItsOutboundHostIsThatClustersGateway) {
    PeerIdentity munge;
    munge.authenticated = true;
    munge.method = PeerIdentity::kMunge;
    munge.uid = 0;
    munge.address = "127.0.0.5";
    PeerIdentity nobody;
    nobody.address = "127.0.0.5";
    struct Case {
        const char* what;
        PeerIdentity peer;
        const char* cluster;  // "" refused
        const char* why;
    };
    const Case cases[] = {
        {"away's outbound host with away's key", tls("away", "127.0.0.5", false, true), "away", ""},
        {"away's inbound host only", tls("away", "127.0.0.6", true, false), "", "no outbound schedule daemon"},
        {"a key of no configured remote cluster", tls("gone", "127.0.0.5", false, true), "", "no configured remote"},
        {"this cluster's own key", tls("home", "127.0.0.2", true, true), "", "no configured remote"},
        {"root over MUNGE from away's outbound host", munge, "", "did not come over TLS"},
        {"a connection that proved nobody", nobody, "", "did not prove who sent it"},
    };
    for (const Case& c : cases) {
        // A new string for each row keeps an earlier row's reason from satisfying this one.
        String why;
        EXPECT_EQ(std::string(mc::gateway_cluster_of(&c.peer, why).c_str()), c.cluster) << c.what;
        EXPECT_NE(std::string(why.c_str()).find(c.why), std::string::npos) << c.what << ": " << why.c_str();
    }
    String why;
    EXPECT_TRUE(mc::gateway_cluster_of(nullptr, why).empty());
}

TEST_F(MulticlusterPeers, AJobForAnotherClusterGoesToItsInboundHostsOnItsSecurePort) {
    String why;
    std::vector<mc::Gateway> g = mc::inbound_gateways("away", why);
    // Ends the test on a wrong count, since the loop expects index 0 and 1, in the order of the
    // stanza's inbound_hosts.
    ASSERT_EQ(g.size(), 2u) << why.c_str();
    for (size_t i = 0; i < g.size(); ++i) {
        EXPECT_EQ(std::string(g[i].cluster.c_str()), "away");
        EXPECT_EQ(std::string(g[i].address.c_str()), i == 0 ? "127.0.0.6" : "127.0.0.7");
        EXPECT_EQ(g[i].port, 9922);  // never the plain inbound_schedd_port
    }
    struct Case {
        const char* cluster;
        const char* why;
    };
    const Case refused[] = {
        {"plain", "does not use SSL"},
        {"home", "is this cluster"},
        {"nowhere", "is not configured"},
    };
    for (const Case& c : refused) {
        why = String();
        EXPECT_TRUE(mc::inbound_gateways(c.cluster, why).empty()) << c.cluster;
        EXPECT_NE(std::string(why.c_str()).find(c.why), std::string::npos) << c.cluster << ": " << why.c_str();
    }
}
