# The gang scheduler driven by hand on the settable clock.
wq_add_test(NAME cm_gang_scheduler_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/GangSchedulerTest.cpp
  LABELS unit tsan LIBS wqcm wqcm_testmodel)
if(TARGET cm_gang_scheduler_test)
  target_include_directories(cm_gang_scheduler_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endif()
