# Start verification, drain/flush/resume, the interval timers and the
# control transactions.
wq_add_test(NAME schedd_ctl_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/CtlTest.cpp LABELS unit tsan LIBS wqschedd)
wq_add_test(NAME schedd_ctl_integration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/CtlIntegrationTest.cpp LABELS integration
  LIBS wqschedd wqharness TIMEOUT 300)
if(TARGET schedd_ctl_integration_test)
  target_compile_definitions(schedd_ctl_integration_test PRIVATE SCHEDD_PATH="$<TARGET_FILE:Waveq_schedd>")
  add_dependencies(schedd_ctl_integration_test Waveq_schedd wqtestpeer)
endif()
wq_add_test(NAME schedd_ctl_submit_integration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/CtlSubmitIntegrationTest.cpp LABELS integration
  LIBS wqharness TIMEOUT 300)
if(TARGET schedd_ctl_submit_integration_test)
  target_compile_definitions(schedd_ctl_submit_integration_test PRIVATE SCHEDD_PATH="$<TARGET_FILE:Waveq_schedd>"
    WQSUBMIT_PATH="$<TARGET_FILE:wqsubmit>")
  add_dependencies(schedd_ctl_submit_integration_test Waveq_schedd wqsubmit wqtestpeer)
endif()
