// Two clusters on one host with real daemons: each member's munged runs on
// the one key, and each member's schedule daemon comes up on its own
// address with the cluster stanzas of both members in its files.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Cluster.h"
#include "MultiCluster.h"

using namespace wqtest;

namespace {

std::string file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

TEST(MultiCluster, TwoClustersEachWithItsOwnMungedOnOneKeyAndItsOwnSchedd) {
    MultiClusterSpec spec;
    spec.member("cluster1").machine("c1node1", "127.0.0.41", "true");
    spec.member("cluster2").machine("c2node1", "127.0.0.42", "true");
    MultiCluster mc(spec);
    ASSERT_TRUE(mc.ok()) << mc.error();
    WQ_START_MULTI_MUNGE(mc);
    ASSERT_TRUE(mc[0].munged() && mc[0].munged()->running());
    ASSERT_TRUE(mc[1].munged() && mc[1].munged()->running());
    EXPECT_NE(mc[0].mungeSocket(), mc[1].mungeSocket());
    std::string key = file_bytes(mc[0].mungeKey());
    EXPECT_FALSE(key.empty());
    EXPECT_EQ(key, file_bytes(mc[1].mungeKey()));

    Process* one = mc["cluster1"].startAndWait("c1node1", Daemon::Schedd);
    ASSERT_NE(one, nullptr);
    Process* two = mc["cluster2"].startAndWait("c2node1", Daemon::Schedd);
    ASSERT_NE(two, nullptr);
    EXPECT_TRUE(one->running());
    EXPECT_TRUE(two->running());
    EXPECT_NE(mc[0].port(Port::ScheddStream), mc[1].port(Port::ScheddStream));
}
