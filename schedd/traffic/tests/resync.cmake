# Resynchronisation of the schedule daemon with a central manager that
# restarted: the real Waveq_negotiator and the real Waveq_schedd.
wq_add_test(NAME schedd_resync_integration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ResyncIntegrationTest.cpp LABELS integration
  LIBS wqschedd wqharness TIMEOUT 300)
if(TARGET schedd_resync_integration_test)
  target_compile_definitions(schedd_resync_integration_test PRIVATE SCHEDD_PATH="$<TARGET_FILE:Waveq_schedd>"
    NEGOTIATOR_PATH="$<TARGET_FILE:Waveq_negotiator>")
  add_dependencies(schedd_resync_integration_test Waveq_schedd Waveq_negotiator wqtestpeer)
endif()
