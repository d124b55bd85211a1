# The time-slice matrix query in process.
wq_add_test(NAME cm_matrix_query_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/MatrixQueryTest.cpp LABELS unit LIBS wqcm wqcm_testmodel)
