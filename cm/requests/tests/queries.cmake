# The queries in process: a client that stops reading holds no lock.
wq_add_test(NAME cm_query_stall_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/QueryStallTest.cpp LABELS unit tsan LIBS wqcm)
