# Receiving jobs: the real Waveq_negotiator hears the real Waveq_schedd (a
# job submitted with wqsubmit) and the test peer playing schedule daemons.
wq_add_test(NAME cm_receive_integration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ReceiveIntegrationTest.cpp LABELS integration
  LIBS wqharness TIMEOUT 300)
if(TARGET cm_receive_integration_test)
  target_compile_definitions(cm_receive_integration_test PRIVATE NEGOTIATOR_PATH="$<TARGET_FILE:Waveq_negotiator>"
    SCHEDD_PATH="$<TARGET_FILE:Waveq_schedd>" WQSUBMIT_PATH="$<TARGET_FILE:wqsubmit>" WQQ_PATH="$<TARGET_FILE:wqq>")
  add_dependencies(cm_receive_integration_test Waveq_negotiator Waveq_schedd wqsubmit wqq wqtestpeer)
endif()
