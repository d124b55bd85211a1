# The job query in process: a client that stops reading holds no job lock.
wq_add_test(NAME schedd_job_query_stall_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/JobQueryStallTest.cpp LABELS unit tsan LIBS wqschedd)
# The multicluster query's answer: two records whatever the count.
wq_add_test(NAME schedd_mcluster_answer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/MclusterAnswerTest.cpp LABELS unit LIBS wqschedd)
