# What the start and schedule daemons report about their machines, heard by
# the real Waveq_negotiator from the test peer.
wq_add_test(NAME cm_machine_info_integration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/MachineInfoIntegrationTest.cpp LABELS integration
  LIBS wqharness TIMEOUT 300)
if(TARGET cm_machine_info_integration_test)
  target_compile_definitions(cm_machine_info_integration_test PRIVATE
    NEGOTIATOR_PATH="$<TARGET_FILE:Waveq_negotiator>")
  add_dependencies(cm_machine_info_integration_test Waveq_negotiator wqtestpeer)
endif()
wq_add_test(NAME cm_machine_info_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/MachineInfoTest.cpp LABELS unit tsan LIBS wqcm wqcm_testmodel)
