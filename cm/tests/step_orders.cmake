# The central manager's step orders to a schedule daemon, in process over a
# socket pair.
wq_add_test(NAME cm_step_orders_test SOURCES StepOrdersTest.cpp LABELS unit LIBS wqcm wqcm_testmodel)
