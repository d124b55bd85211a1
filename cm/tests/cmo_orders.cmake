# The central manager's step orders to a schedule daemon, in process over a
# socket pair.
wq_add_test(NAME cmo_orders_test SOURCES CmoOrdersTest.cpp LABELS unit LIBS wqcm wqcm_testmodel)
