# The gang scheduler over eight machines: blocking rows, sets, start classes, a victim's resources.
wq_add_test(NAME cm_gang_blocking_cycle_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/GangBlockingCycleTest.cpp
  LABELS unit tsan LIBS wqcm wqcm_testmodel)
if(TARGET cm_gang_blocking_cycle_test)
  target_include_directories(cm_gang_blocking_cycle_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endif()
