# Work kept in order per key on a few threads (the report and mail lanes).
wq_add_test(NAME schedd_lanes_test SOURCES SerialLanesTest.cpp LABELS unit tsan LIBS wqschedd)
