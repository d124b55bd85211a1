# Work kept in order per key on a few threads (the report and mail lanes).
wq_add_test(NAME schedd_lanes_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SerialLanesTest.cpp LABELS unit tsan LIBS wqschedd)
# The shared flushes of arriving jobs' files.
wq_add_test(NAME schedd_spool_flush_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SpoolFlushTest.cpp LABELS unit tsan LIBS wqschedd)
