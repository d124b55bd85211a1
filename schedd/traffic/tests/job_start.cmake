# The central manager's start order and the orders to the start daemons.
wq_add_test(NAME schedd_job_start_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/JobStartTest.cpp LABELS unit tsan LIBS wqschedd)
wq_add_test(NAME schedd_job_start_integration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/JobStartIntegrationTest.cpp LABELS integration
  LIBS wqschedd wqharness TIMEOUT 300)
if(TARGET schedd_job_start_integration_test)
  target_compile_definitions(schedd_job_start_integration_test PRIVATE SCHEDD_PATH="$<TARGET_FILE:Waveq_schedd>"
    STARTD_PATH="$<TARGET_FILE:Waveq_startd>")
  add_dependencies(schedd_job_start_integration_test Waveq_schedd Waveq_startd wqtestpeer)
endif()
# What a start order prepares: switch tables, token renewal, the user-environment flag.
wq_add_test(NAME schedd_start_preparation_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/StartPreparationTest.cpp LABELS unit LIBS wqschedd)
