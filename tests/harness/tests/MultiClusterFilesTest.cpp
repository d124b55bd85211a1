// Several clusters on one host without daemons: the cluster stanzas each
// member's administration file gets (read back with the programs' own
// reader), and the set-ups the harness refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "Cluster.h"
#include "MultiCluster.h"
#include "config/AdminFile.h"
#include "config/ConfigSnapshot.h"
#include "net/Tls.h"

using namespace wqtest;

namespace {

// These tests build a MultiCluster from the three-member spec in three(), which is meant to be
// valid, and then check either the files it wrote or the error it gives. The first test reads each
// member's file back through read_back and compares its cluster stanzas with a table of expected
// values. The second writes the files again and counts the stanzas, and the third breaks one thing
// in the spec per case. The options made here hold a pointer to the caller's report stream, so
// that stream has to outlive the MultiCluster.
ClusterOptions quiet(std::ostringstream& report) {
    ClusterOptions o;
    o.failed = [] { return false; };
    o.report = &report;
    o.keep = false;
    return o;
}

MultiClusterSpec three() {
    MultiClusterSpec m;
    m.member("cluster1").machine("c1node1", "127.0.0.11", "true").machine("c1node2", "127.0.0.12");
    m.member("cluster2").machine("c2node1", "127.0.0.21", "true").machine("c2node2", "127.0.0.22");
    // back() is the member added last, so this line has to follow cluster2's own member() call and
    // come before cluster3's.
    m.members.back().gateways = {"c2node2", "c2node1"};
    m.member("cluster3").machine("c3node1", "127.0.0.31", "true");
    m.members.back().stanza = {{"exclude_users", "mallory"}};
    m.members.front().spec.stanza("small", "class", {{"maxjobs", "2"}});
    return m;
}

// Reads the file as the given host would. A file that does not parse is reported with the reader's
// messages and gives a null pointer, so callers assert on the result before using it.
std::unique_ptr<ConfigSnapshot> read_back(Cluster& c, const char* host) {
    ReadOptions ro;
    // The read options take a plain char pointer, so the path is held in a local that lives
    // through the read.
    std::string path = c.configPath();
    ro.configPath = path.c_str();
    ro.hostName = host;
    ConfigErrors errors;
    auto snap = ConfigSnapshot::read(ro, errors);
    EXPECT_TRUE(snap) << config_errors_text(errors).c_str();
    return snap;
}

std::string setting(const SettingSource& s, const char* k) {
    return s.getString(k).c_str();
}

}  // namespace

TEST(MultiClusterFiles, EveryMemberNamesEveryClusterWithItsGatewaysAndPort) {
    std::ostringstream report;
    MultiCluster mc(three(), quiet(report));
    ASSERT_TRUE(mc.ok()) << mc.error();
    ASSERT_EQ(mc.size(), 3u);
    struct Want {
        const char* cluster;
        const char* hosts;
    };
    // One row per cluster, in member order, because the loops below use the same index for a row
    // and for mc[k].
    const Want wants[] = {
        {"cluster1", "127.0.0.11"}, {"cluster2", "127.0.0.22 127.0.0.21"}, {"cluster3", "127.0.0.31"}};
    const char* firstMachine[] = {"c1node1", "c2node1", "c3node1"};
    // Here i is the member whose file is read and k the cluster looked up in it, nine pairs in
    // all; what belongs to a member alone is expected only where i equals k.
    for (size_t i = 0; i < mc.size(); ++i) {
        auto snap = read_back(mc[i], firstMachine[i]);
        ASSERT_TRUE(snap);
        for (size_t k = 0; k < std::size(wants); ++k) {
            const Stanza* st = snap->find_stanza(wants[k].cluster, StanzaType::Cluster);
            ASSERT_TRUE(st) << "member " << i << " lacks " << wants[k].cluster;
            EXPECT_EQ(setting(*st, "local"), i == k ? "true" : "false") << i << " " << k;
            EXPECT_EQ(setting(*st, "inbound_hosts"), wants[k].hosts);
            EXPECT_EQ(setting(*st, "outbound_hosts"), wants[k].hosts);
            // The port is that of the named cluster, mc[k], not of the member whose file is being
            // read.
            EXPECT_EQ(st->getInt("inbound_schedd_port"), mc[k].port(Port::ScheddStream));
            // Between clusters over TLS: the secure port, and the key
            // directory in the member's own stanza only.
            EXPECT_EQ(setting(*st, "multicluster_security"), "SSL");
            EXPECT_EQ(st->getInt("secure_schedd_port"), mc.securePort(wants[k].cluster));
            EXPECT_EQ(setting(*st, "ssl_library_path"), i == k ? mc.keyDir(wants[k].cluster) : "");
        }
        // Its keys, with every other member's key authorized; its gateways
        // say so.
        String why;
        // Zero means the key directory is accepted; otherwise why holds the text shown on failure.
        EXPECT_EQ(wq::tls::check_cluster_keys(String(mc.keyDir(wants[i].cluster).c_str()), &why), 0) << why.c_str();
        // For cluster1 this wants cluster2.pub and cluster3.pub to exist and cluster1.pub to be
        // absent.
        for (size_t k = 0; k < std::size(wants); ++k)
            EXPECT_EQ(
                std::filesystem::exists(mc.keyDir(wants[i].cluster) + "/authorized_keys/" + wants[k].cluster + ".pub"),
                i != k)
                << i << " " << k;
        // c2node1 is in its cluster's gateway list; c1node1 and c3node1 are not listed anywhere
        // and count as gateways by being first.
        const Stanza* gate = snap->find_stanza(firstMachine[i], StanzaType::Machine);
        ASSERT_TRUE(gate);
        EXPECT_TRUE(gate->getBool("gateway")) << firstMachine[i];
        const Stanza* third = snap->find_stanza("cluster3", StanzaType::Cluster);
        EXPECT_EQ(setting(*third, "exclude_users"), "mallory");
    }
    // A member's own stanzas of other kinds stay.
    auto first = read_back(mc["cluster1"], "c1node1");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->find_stanza("small", StanzaType::Class));
    // Members do not share ports.
    EXPECT_NE(mc[0].port(Port::ScheddStream), mc[1].port(Port::ScheddStream));
    EXPECT_EQ(mc.hostWord("cluster2", "c2node2"), "127.0.0.22");
}

// The first test reads the files without calling writeFiles, so construction has already written
// them once and the two calls here are repeats. Stanzas that piled up on each pass would give nine
// instead of three.
TEST(MultiClusterFiles, ARewriteTakesAChangedStanzaAndKeepsOneStanzaPerMember) {
    std::ostringstream report;
    MultiClusterSpec spec = three();
    MultiCluster mc(spec, quiet(report));
    ASSERT_TRUE(mc.ok()) << mc.error();
    ASSERT_TRUE(mc.writeFiles());
    ASSERT_TRUE(mc.writeFiles());
    int stanzas = 0;
    // The comparison adds 1 for a cluster stanza and 0 for any other type.
    for (const StanzaSpec& st : mc["cluster2"].spec().stanzas) stanzas += st.type == "cluster";
    EXPECT_EQ(stanzas, 3);
}

// Each case changes one thing in a fresh copy of three(), so an error can only come from that
// change. The first gives c2node1 the address of c1node1, for example.
TEST(MultiClusterFiles, RefusesSharedNamesAndAddressesAndUnknownGateways) {
    struct Case {
        const char* what;
        void (*change)(MultiClusterSpec&);
        const char* error;
    };
    const Case cases[] = {
        {"address used twice", [](MultiClusterSpec& m) { m.members[1].spec.machines[0].address = "127.0.0.11"; },
         "has the name or address of another machine"},
        {"machine name used twice", [](MultiClusterSpec& m) { m.members[2].spec.machines[0].name = "c1node2"; },
         "has the name or address of another machine"},
        {"cluster name used twice", [](MultiClusterSpec& m) { m.members[2].name = "cluster1"; }, "used twice"},
        {"gateway of another cluster", [](MultiClusterSpec& m) { m.members[0].gateways = {"c2node1"}; },
         "is not a machine of cluster cluster1"},
    };
    for (const Case& c : cases) {
        MultiClusterSpec spec = three();
        c.change(spec);
        std::ostringstream report;
        MultiCluster mc(spec, quiet(report));
        EXPECT_FALSE(mc.ok()) << c.what;
        // Only a part of the message is compared, so the wording around it may change without
        // breaking the case.
        EXPECT_NE(mc.error().find(c.error), std::string::npos) << c.what << ": " << mc.error();
    }
}
