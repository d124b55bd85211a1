# Receiving steps into the model, and the steps a schedule daemon purged.
wq_add_test(NAME cm_receive_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ReceiveTest.cpp LABELS unit LIBS wqcm_testmodel)
wq_add_test(NAME cm_purged_steps_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/PurgedStepsTest.cpp LABELS unit tsan
  LIBS wqcm_testmodel)
