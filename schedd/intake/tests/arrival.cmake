# Job arrival, spool files, the command table and the submit client.
wq_add_test(NAME schedd_arrival_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ArrivalTest.cpp LABELS unit tsan LIBS wqschedd)
wq_add_test(NAME schedd_arrival_integration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ArrivalIntegrationTest.cpp LABELS integration
  LIBS wqschedd wqharness TIMEOUT 300)
if(TARGET schedd_arrival_integration_test)
  target_compile_definitions(schedd_arrival_integration_test PRIVATE SCHEDD_PATH="$<TARGET_FILE:Waveq_schedd>")
  add_dependencies(schedd_arrival_integration_test Waveq_schedd wqtestpeer)
endif()
# The emptied spool files kept for later arrivals.
wq_add_test(NAME schedd_spool_reuse_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SpoolReuseTest.cpp LABELS unit tsan LIBS wqschedd)
# Identical executables stored once in the spool.
wq_add_test(NAME schedd_spool_share_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SpoolShareTest.cpp LABELS unit tsan LIBS wqschedd)
