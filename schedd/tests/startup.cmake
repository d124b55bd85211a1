# Start-up rebuild, history files, reports, recovery and shutdown of the
# schedule daemon.
wq_add_test(NAME schedd_startup_test SOURCES StartupTest.cpp LABELS unit tsan LIBS wqschedd)
wq_add_test(NAME schedd_startup_integration_test SOURCES StartupIntegrationTest.cpp LABELS integration
  LIBS wqschedd wqharness TIMEOUT 300)
if(TARGET schedd_startup_integration_test)
  target_compile_definitions(schedd_startup_integration_test PRIVATE SCHEDD_PATH="$<TARGET_FILE:Waveq_schedd>")
  add_dependencies(schedd_startup_integration_test Waveq_schedd)
endif()
