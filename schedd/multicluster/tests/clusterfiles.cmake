# A job's cluster files as their owner: paths, places, tickets, the relay.
wq_add_test(NAME schedd_cluster_files_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ClusterFilesTest.cpp LABELS unit root LIBS wqschedd wqharness)
