# The site programs between clusters at the schedule daemon.
wq_add_test(NAME schedd_cluster_exits_test SOURCES ClusterExitsTest.cpp LABELS unit LIBS wqschedd)
# Who a gateway of another cluster is, and where jobs for other clusters go.
wq_add_test(NAME schedd_multicluster_peers_test SOURCES MulticlusterPeersTest.cpp LABELS unit LIBS wqschedd)
