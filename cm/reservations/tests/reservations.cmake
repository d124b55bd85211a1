# Reservations at the central manager in process: the machine's view, the
# reservation object, its timer queues, the machine choice and binding.
wq_add_test(NAME cm_reservation_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ReservationTest.cpp LABELS unit LIBS wqcm wqcm_testmodel)
wq_add_test(NAME cm_reservation_integration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ReservationIntegrationTest.cpp LABELS integration
  LIBS wqharness TIMEOUT 300)
if(TARGET cm_reservation_integration_test)
  target_compile_definitions(cm_reservation_integration_test PRIVATE NEGOTIATOR_PATH="$<TARGET_FILE:Waveq_negotiator>")
  add_dependencies(cm_reservation_integration_test Waveq_negotiator)
endif()
wq_add_test(NAME cm_reservation_cycle_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ReservationCycleTest.cpp LABELS unit tsan LIBS wqcm wqcm_testmodel)
if(TARGET cm_reservation_cycle_test)
  target_include_directories(cm_reservation_cycle_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../scheduler/tests
    ${CMAKE_CURRENT_SOURCE_DIR})
endif()
