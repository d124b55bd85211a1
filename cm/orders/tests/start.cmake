# Assigning and starting steps, job keys, the start order, step scans and
# dumps: in process, and the real Waveq_negotiator through the harness.
wq_add_test(NAME cm_assign_start_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/AssignStartTest.cpp LABELS unit LIBS wqcm wqcm_testmodel)
wq_add_test(NAME cm_start_integration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/StartIntegrationTest.cpp LABELS integration
  LIBS wqharness wqcm wqcm_testmodel TIMEOUT 300)
if(TARGET cm_start_integration_test)
  target_compile_definitions(cm_start_integration_test PRIVATE NEGOTIATOR_PATH="$<TARGET_FILE:Waveq_negotiator>")
  add_dependencies(cm_start_integration_test Waveq_negotiator wqtestpeer)
endif()
