# The gang scheduler's cycle placing blocking steps over eight machines.
wq_add_test(NAME cm_gang_blocking_cycle_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/../gang/tests/GangBlockingCycleTest.cpp
  LABELS unit LIBS wqcm wqcm_testmodel)
if(TARGET cm_gang_blocking_cycle_test)
  target_include_directories(cm_gang_blocking_cycle_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endif()
