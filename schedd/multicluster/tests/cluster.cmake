# The site programs between clusters at the schedule daemon.
wq_add_test(NAME schedd_cluster_exits_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ClusterExitsTest.cpp LABELS unit LIBS wqschedd)
# Who a gateway of another cluster is, and where jobs for other clusters go.
wq_add_test(NAME schedd_multicluster_peers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/MulticlusterPeersTest.cpp LABELS unit LIBS wqschedd)
# Queries of another cluster answered here: the analysis run, the route line, the cluster stanzas.
wq_add_test(NAME schedd_remote_query_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/RemoteQueryTest.cpp LABELS unit LIBS wqschedd)
