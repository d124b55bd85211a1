# The traffic with the start daemons and starters of a step, and the
# information requests.
wq_add_test(NAME schedd_traffic_integration_test SOURCES TrafficIntegrationTest.cpp LABELS integration root
  LIBS wqschedd wqharness TIMEOUT 300)
if(TARGET schedd_traffic_integration_test)
  target_compile_definitions(schedd_traffic_integration_test PRIVATE SCHEDD_PATH="$<TARGET_FILE:Waveq_schedd>")
  add_dependencies(schedd_traffic_integration_test Waveq_schedd wqtestpeer)
endif()
