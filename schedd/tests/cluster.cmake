# The site programs between clusters at the schedule daemon.
wq_add_test(NAME schedd_cluster_exits_test SOURCES ClusterExitsTest.cpp LABELS unit LIBS wqschedd)
