# Machine reports, the server path, the machines' accounting and the step
# counters: in process, and with the real Waveq_negotiator hearing peers.
wq_add_test(NAME cm_server_path_integration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ServerPathIntegrationTest.cpp LABELS integration
  LIBS wqharness TIMEOUT 300)
if(TARGET cm_server_path_integration_test)
  target_compile_definitions(cm_server_path_integration_test PRIVATE
    NEGOTIATOR_PATH="$<TARGET_FILE:Waveq_negotiator>")
  add_dependencies(cm_server_path_integration_test Waveq_negotiator wqtestpeer)
endif()
wq_add_test(NAME cm_server_path_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ServerPathTest.cpp LABELS unit tsan LIBS wqcm)
wq_add_test(NAME cm_counters_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/CountersTest.cpp LABELS unit LIBS wqcm wqcm_testmodel)
