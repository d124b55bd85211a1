# A job's history record written once across a daemon killed at any moment
# of its termination.
wq_add_test(NAME schedd_history_once_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/HistoryOnceTest.cpp LABELS unit tsan LIBS wqschedd)
