# The gang scheduler's rescheduling of preempted and recovering steps.
wq_add_test(NAME cm_gang_reschedule_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/GangRescheduleTest.cpp
  LABELS unit tsan LIBS wqcm wqcm_testmodel)
if(TARGET cm_gang_reschedule_test)
  target_include_directories(cm_gang_reschedule_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endif()
