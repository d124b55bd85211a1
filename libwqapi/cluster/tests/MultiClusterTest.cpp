// The multicluster configuration: the local cluster and the switch, the
// roles of this cluster's machines, the schedule daemon lists of other
// clusters, and the include and exclude tests.
#include "cluster/MultiCluster.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/ConfigSnapshot.h"
#include "config/WqConfigRecords.h"

namespace {

// Feeds one administration text to the configuration code and checks what the wq::mc functions
// answer from it. The fixture installs the text before each test, and the queries take no
// configuration argument, so they read state shared by the process. In the text, home is the local
// cluster, away has host lists and user rules, and open names nothing. A cluster absent from it,
// nowhere, serves for the unknown case.
const char* const kAdmin =
    "gw1: type = machine\n    address = 127.0.0.2\n"
    "gw2: type = machine\n    address = 127.0.0.3\n"
    "home: type = cluster\n    local = true\n    inbound_hosts = gw1\n    outbound_hosts = gw1 gw2\n"
    "    multicluster_security = SSL\n    ssl_library_path = /etc/waveq/keys\n    secure_schedd_port = 9617\n"
    "away: type = cluster\n    inbound_hosts = a1 a2\n    outbound_hosts = a2 a3\n"
    "    include_users = ann bob\n    exclude_users = bob\n    exclude_groups = guests\n"
    "    include_classes = small\n    inbound_schedd_port = 19605\n"
    "open: type = cluster\n";

// Builds a snapshot from the text and makes it the current one, replacing what an earlier call
// installed. A failed ASSERT here returns from this helper alone, and the calling test goes on.
void install(const char* admin) {
    ConfigErrors errors;
    std::shared_ptr<const ConfigSnapshot> s(ConfigSnapshot::fromText("", admin, ReadOptions{}, errors));
    ASSERT_TRUE(s);
    ASSERT_GE(WqConfigRecords::install(s), 0);
}

// Turns the strings into std::string so that a whole list can be compared, order included, and
// printed on a mismatch.
std::vector<std::string> texts(const std::vector<String>& v) {
    std::vector<std::string> r;
    for (const String& s : v) r.emplace_back(s.c_str());
    return r;
}

class MultiCluster : public ::testing::Test {
protected:
    void SetUp() override {
        install(kAdmin);
        wq::mc::set_switched_off(false);
    }
    // The switch outlives the fixture object, so it is put back for whichever test runs next in
    // the process.
    void TearDown() override { wq::mc::set_switched_off(false); }
};

TEST_F(MultiCluster, TheLocalClusterAndTheSwitch) {
    EXPECT_EQ(std::string(wq::mc::local_cluster().c_str()), "home");
    EXPECT_TRUE(wq::mc::is_local_cluster(String("home")));
    EXPECT_FALSE(wq::mc::is_local_cluster(String("away")));
    EXPECT_TRUE(wq::mc::is_remote_cluster(String("away")));
    EXPECT_FALSE(wq::mc::is_remote_cluster(String("home")));
    // An unknown name is neither local nor remote, so is_remote_cluster is not simply the negation
    // of is_local_cluster.
    EXPECT_FALSE(wq::mc::is_remote_cluster(String("nowhere")));
    EXPECT_TRUE(wq::mc::enabled());
    wq::mc::set_switched_off(true);
    EXPECT_FALSE(wq::mc::enabled());
    wq::mc::set_switched_off(false);
    // An empty name asks about the local cluster, whose stanza sets SSL. The stanza of away sets
    // no security, so it answers false.
    EXPECT_TRUE(wq::mc::uses_ssl(String()));
    EXPECT_FALSE(wq::mc::uses_ssl(String("away")));
    // The port of home comes from secure_schedd_port and that of away from inbound_schedd_port. An
    // unknown cluster gives -1.
    EXPECT_EQ(wq::mc::schedd_port(String("home")), 9617);
    EXPECT_EQ(wq::mc::schedd_port(String("away")), 19605);
    EXPECT_EQ(wq::mc::schedd_port(String("nowhere")), -1);
    EXPECT_EQ(std::string(wq::mc::key_directory().c_str()), "/etc/waveq/keys");
    // Without a local stanza there is no multicluster work.
    install("gw1: type = machine\naway: type = cluster\n");
    EXPECT_FALSE(wq::mc::enabled());
    EXPECT_TRUE(wq::mc::local_cluster().empty());
}

TEST_F(MultiCluster, RolesOfThisClustersMachines) {
    struct Case {
        const char* machine;
        const char* cluster;
        bool inbound, outbound;
    } cases[] = {
        {"gw1", "", true, true},          {"gw2", "", false, true},
        {"gw1", "away", true, true},      {"127.0.0.3", "away", false, true},
        {"gw1", "nowhere", false, false}, {"gw1", "home", false, false},
        {"a1", "away", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wq::mc::am_inbound(String(c.machine), String(c.cluster)), c.inbound) << c.machine << " " << c.cluster;
        EXPECT_EQ(wq::mc::am_outbound(String(c.machine), String(c.cluster)), c.outbound)
            << c.machine << " " << c.cluster;
    }
}

TEST_F(MultiCluster, ScheddListsInTheOrderToTry) {
    std::vector<String> out;
    ASSERT_EQ(wq::mc::remote_inbound_schedds(String("away"), out), 0);
    EXPECT_EQ(texts(out), (std::vector<std::string>{"a1", "a2"}));
    ASSERT_EQ(wq::mc::remote_schedds(String("away"), out), 0);
    // Inbound hosts come first, then outbound ones not yet listed: a1 a2 followed by a2 a3 gives
    // a1 a2 a3. The vector still held the previous answer, so the call replaces its contents.
    EXPECT_EQ(texts(out), (std::vector<std::string>{"a1", "a2", "a3"}));
    ASSERT_EQ(wq::mc::local_outbound_schedds(String("away"), out), 0);
    // The argument is the remote cluster, but the machines are the outbound hosts of home.
    EXPECT_EQ(texts(out), (std::vector<std::string>{"gw1", "gw2"}));
    // No such cluster, this cluster, a cluster that names none.
    EXPECT_EQ(wq::mc::remote_inbound_schedds(String("nowhere"), out), -1);
    // The failed call emptied the vector, which held gw1 and gw2 before it.
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(wq::mc::remote_inbound_schedds(String("home"), out), -1);
    EXPECT_EQ(wq::mc::remote_inbound_schedds(String("open"), out), -1);
    EXPECT_EQ(wq::mc::local_outbound_schedds(String("nowhere"), out), -1);
}

TEST_F(MultiCluster, IncludeAndExcludeTests) {
    struct Case {
        // The three checks share one signature, so a single table can drive them. They return 0
        // for admitted and 1 for refused.
        int (*check)(const String&, const String&, String*);
        const char* cluster;
        const char* name;
        int result;
        const char* reason;
    } cases[] = {
        {wq::mc::check_user, "away", "ann", 0, ""},
        {wq::mc::check_user, "away", "bob", 1, "excluded"},  // exclusion wins over inclusion
        {wq::mc::check_user, "away", "cid", 1, "not included"},
        {wq::mc::check_user, "open", "cid", 0, ""},
        {wq::mc::check_user, "nowhere", "ann", 1, "not configured"},
        {wq::mc::check_group, "away", "staff", 0, ""},
        {wq::mc::check_group, "away", "guests", 1, "excluded"},
        {wq::mc::check_class, "away", "small", 0, ""},
        {wq::mc::check_class, "away", "Small", 1, "not included"},  // names keep their case
    };
    for (const Case& c : cases) {
        String why;
        EXPECT_EQ(c.check(String(c.cluster), String(c.name), &why), c.result) << c.cluster << " " << c.name;
        // An empty reason is found in any text, so the rows that admit a name do not test the
        // message.
        EXPECT_NE(std::string(why.c_str()).find(c.reason), std::string::npos) << why.c_str();
    }
}

}  // namespace
