# The central manager's step orders to a schedule daemon, in process over a
# socket pair.
wq_add_test(NAME cm_step_orders_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/StepOrdersTest.cpp LABELS unit LIBS wqcm wqcm_testmodel)
