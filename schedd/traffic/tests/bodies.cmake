# The declared transaction bodies: the daemon's senders against the
# library's body types, and both against the real daemon.
wq_add_test(NAME schedd_body_integration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/BodyIntegrationTest.cpp LABELS integration
  LIBS wqschedd wqharness TIMEOUT 300)
if(TARGET schedd_body_integration_test)
  target_compile_definitions(schedd_body_integration_test PRIVATE SCHEDD_PATH="$<TARGET_FILE:Waveq_schedd>")
  add_dependencies(schedd_body_integration_test Waveq_schedd wqtestpeer)
endif()
wq_add_test(NAME schedd_report_body_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ReportBodyTest.cpp LABELS unit LIBS wqschedd)
# The central manager's reservation orders at the real daemon.
wq_add_test(NAME schedd_reservation_integration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ReservationIntegrationTest.cpp LABELS integration
  LIBS wqschedd wqharness TIMEOUT 300)
if(TARGET schedd_reservation_integration_test)
  target_compile_definitions(schedd_reservation_integration_test PRIVATE SCHEDD_PATH="$<TARGET_FILE:Waveq_schedd>")
  add_dependencies(schedd_reservation_integration_test Waveq_schedd wqtestpeer)
endif()
