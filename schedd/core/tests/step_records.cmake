# Step records, machine step queues, step transactions, requeue and the
# job termination thread.
wq_add_test(NAME schedd_step_record_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/StepRecordTest.cpp LABELS unit LIBS wqschedd)
wq_add_test(NAME schedd_step_transaction_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/StepTransactionTest.cpp LABELS unit tsan LIBS wqschedd)
wq_add_test(NAME schedd_step_requeue_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/StepRequeueTest.cpp LABELS unit tsan LIBS wqschedd)
