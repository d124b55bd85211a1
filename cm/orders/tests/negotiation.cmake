# The negotiation thread and the default negotiation cycle in process, and
# the real Waveq_negotiator refusing a scheduler kind it does not have.
wq_add_test(NAME cm_cycle_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/DefaultCycleTest.cpp LABELS unit LIBS wqcm wqcm_testmodel)
wq_add_test(NAME cm_negotiation_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/NegotiationTest.cpp LABELS unit tsan LIBS wqcm wqcm_testmodel)
wq_add_test(NAME cm_negotiation_integration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/NegotiationIntegrationTest.cpp LABELS integration
  LIBS wqharness TIMEOUT 300)
if(TARGET cm_negotiation_integration_test)
  target_compile_definitions(cm_negotiation_integration_test PRIVATE NEGOTIATOR_PATH="$<TARGET_FILE:Waveq_negotiator>")
  add_dependencies(cm_negotiation_integration_test Waveq_negotiator)
endif()
