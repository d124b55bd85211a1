# The gang scheduler's disjoint sets and placements on a model of machines.
wq_add_test(NAME cm_gang_disjoint_set_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/DisjointSetTest.cpp
  LABELS unit LIBS wqcm wqcm_testmodel)
wq_add_test(NAME cm_gang_placement_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/GangPlacementTest.cpp
  LABELS unit LIBS wqcm wqcm_testmodel)
wq_add_test(NAME cm_gang_placement_host_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/GangPlacementHostTest.cpp
  LABELS unit LIBS wqcm wqcm_testmodel)
if(TARGET cm_gang_placement_host_test)
  target_include_directories(cm_gang_placement_host_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
    ${CMAKE_CURRENT_SOURCE_DIR}/../scheduler/tests)
endif()
