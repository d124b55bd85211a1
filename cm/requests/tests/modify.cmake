# The job modify request against the real Waveq_negotiator: a test peer
# plays the schedule daemon that receives the orders, a client sends the
# requests as root or as a user made for the test.
add_executable(cm_modify_client ${CMAKE_CURRENT_LIST_DIR}/ModifyClient.cpp)
target_link_libraries(cm_modify_client PRIVATE wqapi)
wq_add_test(NAME cm_modify_integration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ModifyIntegrationTest.cpp LABELS integration root tsan
  LIBS wqharness TIMEOUT 300)
if(TARGET cm_modify_integration_test)
  target_compile_definitions(cm_modify_integration_test PRIVATE NEGOTIATOR_PATH="$<TARGET_FILE:Waveq_negotiator>"
    CLIENT_PATH="$<TARGET_FILE:cm_modify_client>")
  add_dependencies(cm_modify_integration_test Waveq_negotiator wqtestpeer cm_modify_client)
endif()
wq_add_test(NAME cm_modify_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ModifyTest.cpp LABELS unit LIBS wqcm wqcm_testmodel)
