# The schedulers' placement core on records built in the test.
wq_add_test(NAME cm_placement_records_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/PlacementRecordsTest.cpp
  LABELS unit LIBS wqcm wqcm_testmodel)
wq_add_test(NAME cm_machine_tests_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/MachineTestsTest.cpp
  LABELS unit LIBS wqcm wqcm_testmodel)
if(TARGET cm_machine_tests_test)
  target_include_directories(cm_machine_tests_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endif()
wq_add_test(NAME cm_commit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/CommitTest.cpp
  LABELS unit LIBS wqcm wqcm_testmodel)
if(TARGET cm_commit_test)
  target_include_directories(cm_commit_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endif()
wq_add_test(NAME cm_placement_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/PlacementTest.cpp
  LABELS unit LIBS wqcm wqcm_testmodel)
if(TARGET cm_placement_test)
  target_include_directories(cm_placement_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endif()
wq_add_test(NAME cm_preempt_tracker_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/TrackerTest.cpp
  LABELS unit LIBS wqcm wqcm_testmodel)
if(TARGET cm_preempt_tracker_test)
  target_include_directories(cm_preempt_tracker_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endif()
wq_add_test(NAME cm_hard_cycle_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/HardCycleTest.cpp
  LABELS unit tsan LIBS wqcm wqcm_testmodel)
if(TARGET cm_hard_cycle_test)
  target_include_directories(cm_hard_cycle_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endif()
wq_add_test(NAME cm_hard_charges_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/HardChargesTest.cpp
  LABELS unit tsan LIBS wqcm wqcm_testmodel)
if(TARGET cm_hard_charges_test)
  target_include_directories(cm_hard_charges_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endif()
wq_add_test(NAME cm_hard_preempt_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/HardPreemptTest.cpp
  LABELS unit LIBS wqcm wqcm_testmodel)
if(TARGET cm_hard_preempt_test)
  target_include_directories(cm_hard_preempt_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endif()
wq_add_test(NAME cm_backfill_window_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/BackfillWindowTest.cpp
  LABELS unit LIBS wqcm wqcm_testmodel)
if(TARGET cm_backfill_window_test)
  target_include_directories(cm_backfill_window_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endif()
wq_add_test(NAME cm_top_step_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/TopStepTest.cpp
  LABELS unit LIBS wqcm wqcm_testmodel)
if(TARGET cm_top_step_test)
  target_include_directories(cm_top_step_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endif()
wq_add_test(NAME cm_hard_resume_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/HardResumeTest.cpp
  LABELS unit LIBS wqcm wqcm_testmodel)
if(TARGET cm_hard_resume_test)
  target_include_directories(cm_hard_resume_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endif()
wq_add_test(NAME cm_vector_map_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/VectorMapTest.cpp
  LABELS unit LIBS wqcm wqcm_testmodel)
if(TARGET cm_vector_map_test)
  target_include_directories(cm_vector_map_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endif()
