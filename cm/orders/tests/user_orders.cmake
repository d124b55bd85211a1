# The central manager's orders to a schedule daemon after a user command,
# on the real Waveq_negotiator and Waveq_schedd; also run in the
# thread-checked build (label tsan), daemons included.
wq_add_test(NAME cm_user_orders_integration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/UserOrdersIntegrationTest.cpp LABELS integration tsan
  LIBS wqharness TIMEOUT 300)
if(TARGET cm_user_orders_integration_test)
  target_compile_definitions(cm_user_orders_integration_test PRIVATE NEGOTIATOR_PATH="$<TARGET_FILE:Waveq_negotiator>"
    SCHEDD_PATH="$<TARGET_FILE:Waveq_schedd>" WQSUBMIT_PATH="$<TARGET_FILE:wqsubmit>" BIN_DIR="$<TARGET_FILE_DIR:wqhold>")
  add_dependencies(cm_user_orders_integration_test Waveq_negotiator Waveq_schedd wqsubmit wqhold wqprio wqfavorjob)
endif()
