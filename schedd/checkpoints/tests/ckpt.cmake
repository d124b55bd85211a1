# Checkpoint orders and updates with the real schedule daemon and central
# manager, a peer playing the start daemon, and the library's checkpoint
# call run by a small program of the tests.
add_executable(wqckptcall ${CMAKE_CURRENT_LIST_DIR}/CkptCall.cpp)
target_link_libraries(wqckptcall PRIVATE wqapi)
wq_add_test(NAME schedd_ckpt_integration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/CkptIntegrationTest.cpp LABELS integration
  LIBS wqharness TIMEOUT 300)
if(TARGET schedd_ckpt_integration_test)
  target_compile_definitions(schedd_ckpt_integration_test PRIVATE NEGOTIATOR_PATH="$<TARGET_FILE:Waveq_negotiator>"
    SCHEDD_PATH="$<TARGET_FILE:Waveq_schedd>" WQSUBMIT_PATH="$<TARGET_FILE:wqsubmit>"
    WQQ_PATH="$<TARGET_FILE:wqq>" CKPT_CALL_PATH="$<TARGET_FILE:wqckptcall>")
  add_dependencies(schedd_ckpt_integration_test Waveq_negotiator Waveq_schedd wqsubmit wqq wqckptcall wqtestpeer)
endif()
