# A machine of one starter takes one step at a time: the real
# Waveq_negotiator with test peers as the schedule and start daemons.
wq_add_test(NAME cm_one_starter_integration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/OneStarterIntegrationTest.cpp LABELS integration
  LIBS wqharness TIMEOUT 300)
if(TARGET cm_one_starter_integration_test)
  target_compile_definitions(cm_one_starter_integration_test PRIVATE NEGOTIATOR_PATH="$<TARGET_FILE:Waveq_negotiator>")
  add_dependencies(cm_one_starter_integration_test Waveq_negotiator wqtestpeer)
endif()
