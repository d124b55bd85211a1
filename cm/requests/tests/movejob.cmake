# The order that moves a job to another cluster: in process, and through
# the machine queue to a test peer playing the schedule daemon; also run in
# the thread-checked build (label tsan).
wq_add_test(NAME cm_move_job_integration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/MoveJobIntegrationTest.cpp LABELS integration tsan
  LIBS wqharness wqcm wqcm_testmodel TIMEOUT 300)
if(TARGET cm_move_job_integration_test)
  add_dependencies(cm_move_job_integration_test wqtestpeer)
endif()
