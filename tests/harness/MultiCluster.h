// Several clusters on one host, each a whole Cluster of its own (its
// directory, central manager, schedule daemons, start daemons, master and
// munged) on addresses no other member uses, joined by the cluster stanzas
// that work between clusters needs:
//
//   wqtest::MultiClusterSpec m;
//   m.member("cluster1").machine("c1node1", "127.0.0.11", "true");
//   m.member("cluster2").machine("c2node1", "127.0.0.21", "true");
//   wqtest::MultiCluster mc(m);                 // gateways: each member's first machine
//   ASSERT_TRUE(mc.ok()) << mc.error();
//   WQ_START_MULTI_MUNGE(mc);
//   mc["cluster2"].startAndWait("c2node1", wqtest::Daemon::Schedd);
//
// Every member's administration file gets one cluster stanza per member:
// its own with local = true, each with inbound_hosts and outbound_hosts (the
// member's gateway machines, by address, since the other clusters have no
// machine stanza to find them by) and inbound_schedd_port (the member's
// schedule-daemon port). A test's own keywords for a member's stanza come
// last and replace the harness's.
//
// Work between clusters travels over TLS: unless the cluster description turns `ssl`
// off, every member gets its cluster keys (keyDir(member), made once) with
// every other member's public key authorized, its stanza says
// multicluster_security = SSL with its key directory and secure port
// (securePort(member)), and its gateway machines say gateway = true.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Cluster.h"

namespace wqtest {

struct MemberSpec {
    std::string name;  // the cluster's name: its stanza in every member
    ClusterSpec spec;
    // The machines that are its inbound and outbound schedule daemons; empty:
    // its first machine.
    std::vector<std::string> gateways;
    // Further keywords of this member's cluster stanza, in every member.
    Keywords stanza;
    // Keywords of this member's cluster stanza in its own administration
    // file only (after `stanza`): where the member's own view differs from
    // what the others say of it.
    Keywords ownStanza;

    MemberSpec& machine(std::string name, std::string address, std::string centralManager = "",
                        Keywords keywords = {}) {
        spec.machine(std::move(name), std::move(address), std::move(centralManager), std::move(keywords));
        return *this;
    }
};

struct MultiClusterSpec {
    std::vector<MemberSpec> members;
    bool ssl = true;
    MemberSpec& member(std::string name);
};

class MultiCluster {
public:
    explicit MultiCluster(MultiClusterSpec spec, ClusterOptions options = {});
    ~MultiCluster();
    MultiCluster(const MultiCluster&) = delete;
    MultiCluster& operator=(const MultiCluster&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    size_t size() const { return clusters_.size(); }
    Cluster& operator[](size_t i) { return *clusters_.at(i); }
    Cluster& operator[](const std::string& name);
    const MemberSpec& member(const std::string& name) const;
    // The word by which the other members name a machine of a member.
    std::string hostWord(const std::string& member, const std::string& machine) const;

    // Writes every member's cluster stanzas again (after a test changed a
    // member's `stanza` or gateways) and both files of each member.
    bool writeFiles(std::string* why = nullptr);

    // A member's cluster key directory and the port its gateways serve TLS
    // on: the number of its master's datagram port, which the harness holds
    // for the member and whose TCP side nothing else uses.
    std::string keyDir(const std::string& member);
    int securePort(const std::string& member);

    // Starts each member's munged, all on the first member's key, so that a
    // schedule daemon's credential is good at another cluster's listener.
    Cluster::MungeState startMunge(std::string* why = nullptr);

private:
    bool names_member(const std::string& name) const;
    bool makeKeys(std::string* why);

    MultiClusterSpec spec_;
    std::string error_;
    // Newest last; destroyed newest first.
    std::vector<std::unique_ptr<Cluster>> clusters_;
};

}  // namespace wqtest

#define WQ_START_MULTI_MUNGE(multi)                      \
    do {                                                 \
        std::string wq_munge_why_;                       \
        switch ((multi).startMunge(&wq_munge_why_)) {    \
            case ::wqtest::Cluster::MungeState::Missing: \
                GTEST_SKIP() << wq_munge_why_;           \
            case ::wqtest::Cluster::MungeState::Failed:  \
                FAIL() << wq_munge_why_;                 \
            case ::wqtest::Cluster::MungeState::Started: \
                break;                                   \
        }                                                \
    } while (0)
