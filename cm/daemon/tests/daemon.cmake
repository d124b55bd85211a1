# The central manager daemon: its object, command table and settings in
# process, and the real Waveq_negotiator started through the harness.
wq_add_test(NAME cm_daemon_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/DaemonTest.cpp LABELS unit tsan LIBS wqcm)
wq_add_test(NAME cm_daemon_integration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/DaemonIntegrationTest.cpp LABELS integration
  LIBS wqharness TIMEOUT 300)
if(TARGET cm_daemon_integration_test)
  target_compile_definitions(cm_daemon_integration_test PRIVATE NEGOTIATOR_PATH="$<TARGET_FILE:Waveq_negotiator>")
  add_dependencies(cm_daemon_integration_test Waveq_negotiator wqtestpeer)
endif()
