# Connections no client can freeze: stalled and trickling peers, idle
# openings, oversized records and busy submit hosts against the real daemon.
wq_add_test(NAME schedd_connection_integration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ConnectionIntegrationTest.cpp LABELS integration
  LIBS wqharness TIMEOUT 240)
if(TARGET schedd_connection_integration_test)
  target_compile_definitions(schedd_connection_integration_test PRIVATE SCHEDD_PATH="$<TARGET_FILE:Waveq_schedd>")
  add_dependencies(schedd_connection_integration_test Waveq_schedd)
endif()
