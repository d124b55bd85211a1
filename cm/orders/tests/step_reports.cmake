# The reports that take a step out of execution (rejected, removed,
# vacated) and the reject queue, on the real Waveq_negotiator with test
# peers playing the schedule daemon and the start daemons.
wq_add_test(NAME cm_step_reports_integration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/StepReportsIntegrationTest.cpp LABELS integration
  LIBS wqharness wqcm TIMEOUT 300)
if(TARGET cm_step_reports_integration_test)
  target_compile_definitions(cm_step_reports_integration_test PRIVATE NEGOTIATOR_PATH="$<TARGET_FILE:Waveq_negotiator>")
  add_dependencies(cm_step_reports_integration_test Waveq_negotiator wqtestpeer)
endif()
