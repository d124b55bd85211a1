# Start-up rebuild, history files, reports, recovery and shutdown of the
# schedule daemon.
wq_add_test(NAME schedd_startup_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/StartupTest.cpp LABELS unit tsan LIBS wqschedd)
wq_add_test(NAME schedd_startup_integration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/StartupIntegrationTest.cpp LABELS integration
  LIBS wqschedd wqharness TIMEOUT 300)
if(TARGET schedd_startup_integration_test)
  target_compile_definitions(schedd_startup_integration_test PRIVATE SCHEDD_PATH="$<TARGET_FILE:Waveq_schedd>")
  add_dependencies(schedd_startup_integration_test Waveq_schedd)
endif()

# SSL between clusters at start-up: the secure port and the failure mail.
wq_add_test(NAME schedd_cluster_ssl_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ClusterSslIntegrationTest.cpp LABELS integration
  LIBS wqschedd wqharness TIMEOUT 300)
if(TARGET schedd_cluster_ssl_test)
  target_compile_definitions(schedd_cluster_ssl_test PRIVATE SCHEDD_PATH="$<TARGET_FILE:Waveq_schedd>")
  add_dependencies(schedd_cluster_ssl_test Waveq_schedd)
endif()
