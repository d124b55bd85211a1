# Work kept in order per key on a few threads (the report and mail lanes).
wq_add_test(NAME schedd_lanes_test SOURCES SerialLanesTest.cpp LABELS unit tsan LIBS wqschedd)
# The shared flushes of arriving jobs' files.
wq_add_test(NAME schedd_spool_flush_test SOURCES SpoolFlushTest.cpp LABELS unit tsan LIBS wqschedd)
