# The life of a step: the state machine and the step's end in process, and
# with the real schedule daemon and central manager, peers playing the
# start daemons.
wq_add_test(NAME schedd_life_integration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/LifeIntegrationTest.cpp LABELS integration
  LIBS wqharness TIMEOUT 300)
if(TARGET schedd_life_integration_test)
  target_compile_definitions(schedd_life_integration_test PRIVATE NEGOTIATOR_PATH="$<TARGET_FILE:Waveq_negotiator>"
    SCHEDD_PATH="$<TARGET_FILE:Waveq_schedd>" WQSUBMIT_PATH="$<TARGET_FILE:wqsubmit>")
  add_dependencies(schedd_life_integration_test Waveq_negotiator Waveq_schedd wqsubmit wqtestpeer)
endif()
wq_add_test(NAME schedd_life_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/LifeStateMachineTest.cpp LABELS unit tsan LIBS wqschedd)
wq_add_test(NAME schedd_life_tracker_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/LifeTrackerTest.cpp LABELS root integration LIBS wqschedd TIMEOUT 120)
