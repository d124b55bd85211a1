# The job control commands against the real Waveq_negotiator and
# Waveq_schedd: jobs of a test user and of root, changed through the
# commands and read back through the library's query calls.
add_executable(cm_control_client ${CMAKE_CURRENT_LIST_DIR}/ControlClient.cpp)
target_link_libraries(cm_control_client PRIVATE wqapi)
wq_add_test(NAME cm_control_integration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ControlIntegrationTest.cpp LABELS integration root
  LIBS wqharness TIMEOUT 300)
if(TARGET cm_control_integration_test)
  target_compile_definitions(cm_control_integration_test PRIVATE NEGOTIATOR_PATH="$<TARGET_FILE:Waveq_negotiator>"
    SCHEDD_PATH="$<TARGET_FILE:Waveq_schedd>" WQSUBMIT_PATH="$<TARGET_FILE:wqsubmit>"
    CLIENT_PATH="$<TARGET_FILE:cm_control_client>" BIN_DIR="$<TARGET_FILE_DIR:wqhold>")
  add_dependencies(cm_control_integration_test Waveq_negotiator Waveq_schedd wqsubmit cm_control_client wqhold
    wqcancel wqprio wqfavorjob wqfavoruser)
endif()
