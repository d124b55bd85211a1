# The step queues on the model.
wq_add_test(NAME cm_queues_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/QueuesTest.cpp LABELS unit LIBS wqcm_testmodel)
