# The gang matrices a central manager keeps and resends.
wq_add_test(NAME cm_gang_matrix_manager_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/GangMatrixManagerTest.cpp
  LABELS unit tsan LIBS wqcm)
