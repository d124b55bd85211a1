# Declared senders: the framework's refusal of a sender a row's role does not admit.
wq_add_test(NAME schedd_sender_integration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SenderIntegrationTest.cpp LABELS integration root
  LIBS wqharness TIMEOUT 300)
if(TARGET schedd_sender_integration_test)
  target_compile_definitions(schedd_sender_integration_test PRIVATE SCHEDD_PATH="$<TARGET_FILE:Waveq_schedd>")
  add_dependencies(schedd_sender_integration_test Waveq_schedd wqtestpeer)
endif()
