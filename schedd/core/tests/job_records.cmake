# Job records, trees, insertion and termination of the schedule daemon.
wq_add_test(NAME schedd_records_job_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecordsJobTest.cpp LABELS unit tsan LIBS wqschedd)
wq_add_test(NAME schedd_records_tree_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecordsTreeTest.cpp LABELS unit tsan LIBS wqschedd)
wq_add_test(NAME schedd_records_insertion_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecordsInsertionTest.cpp LABELS unit tsan LIBS wqschedd)
