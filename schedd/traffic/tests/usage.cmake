# What a step used: a real step run by the real start daemon and starter,
# its usage summed into the step's totals in its history record.
wq_add_test(NAME schedd_usage_integration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/UsageIntegrationTest.cpp LABELS root integration
  LIBS wqschedd wqharness TIMEOUT 300)
if(TARGET schedd_usage_integration_test)
  target_compile_definitions(schedd_usage_integration_test PRIVATE NEGOTIATOR_PATH="$<TARGET_FILE:Waveq_negotiator>"
    SCHEDD_PATH="$<TARGET_FILE:Waveq_schedd>" STARTD_PATH="$<TARGET_FILE:Waveq_startd>"
    STARTER_PATH="$<TARGET_FILE:Waveq_starter>" WQSUBMIT_PATH="$<TARGET_FILE:wqsubmit>")
  add_dependencies(schedd_usage_integration_test Waveq_negotiator Waveq_schedd Waveq_startd Waveq_starter wqsubmit)
endif()
wq_add_test(NAME schedd_usage_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/UsageTest.cpp LABELS unit tsan LIBS wqschedd)
