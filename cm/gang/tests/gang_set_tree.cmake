# The gang scheduler's set tree from outside its cycle: the matrix query, a machine joining a set, the tree's lock.
wq_add_test(NAME cm_gang_set_tree_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/GangSetTreeTest.cpp
  LABELS unit tsan LIBS wqcm wqcm_testmodel TIMEOUT 120)
if(TARGET cm_gang_set_tree_test)
  target_include_directories(cm_gang_set_tree_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endif()
