# The traffic with the start daemons and starters of a step, the job query
# (through a client of the library's query calls) and the information
# requests.
add_executable(traffic_query_client ${CMAKE_CURRENT_LIST_DIR}/TrafficQueryClient.cpp)
target_link_libraries(traffic_query_client PRIVATE wqapi)
wq_add_test(NAME schedd_traffic_integration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/TrafficIntegrationTest.cpp LABELS integration root
  LIBS wqschedd wqharness TIMEOUT 300)
if(TARGET schedd_traffic_integration_test)
  target_compile_definitions(schedd_traffic_integration_test PRIVATE SCHEDD_PATH="$<TARGET_FILE:Waveq_schedd>"
    QUERY_CLIENT_PATH="$<TARGET_FILE:traffic_query_client>")
  add_dependencies(schedd_traffic_integration_test Waveq_schedd wqtestpeer traffic_query_client)
endif()
wq_add_test(NAME schedd_traffic_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/TrafficUnitTest.cpp LABELS unit LIBS wqschedd)
