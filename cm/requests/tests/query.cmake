# The user commands and queries: the real Waveq_negotiator and Waveq_schedd,
# a job submitted with wqsubmit, and a client of the library's query calls.
add_executable(cm_query_client ${CMAKE_CURRENT_LIST_DIR}/QueryClient.cpp)
target_link_libraries(cm_query_client PRIVATE wqapi)
wq_add_test(NAME cm_query_integration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/QueryIntegrationTest.cpp LABELS integration
  LIBS wqharness TIMEOUT 300)
if(TARGET cm_query_integration_test)
  target_compile_definitions(cm_query_integration_test PRIVATE NEGOTIATOR_PATH="$<TARGET_FILE:Waveq_negotiator>"
    SCHEDD_PATH="$<TARGET_FILE:Waveq_schedd>" WQSUBMIT_PATH="$<TARGET_FILE:wqsubmit>"
    QUERY_CLIENT_PATH="$<TARGET_FILE:cm_query_client>")
  add_dependencies(cm_query_integration_test Waveq_negotiator Waveq_schedd wqsubmit cm_query_client)
endif()
