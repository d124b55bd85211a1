# The step timer queues and the periodic work: the queues in process on
# their own threads with a test clock; monitoring against the real
# Waveq_negotiator.
wq_add_test(NAME cm_timer_queues_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/TimerQueuesTest.cpp LABELS unit tsan LIBS wqcm_testmodel)
wq_add_test(NAME cm_monitor_integration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/MonitorIntegrationTest.cpp LABELS integration
  LIBS wqharness TIMEOUT 300)
if(TARGET cm_monitor_integration_test)
  target_compile_definitions(cm_monitor_integration_test PRIVATE NEGOTIATOR_PATH="$<TARGET_FILE:Waveq_negotiator>")
  add_dependencies(cm_monitor_integration_test Waveq_negotiator wqtestpeer)
endif()
wq_add_test(NAME cm_monitor_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/MonitorTest.cpp LABELS unit tsan LIBS wqcm wqcm_testmodel)
