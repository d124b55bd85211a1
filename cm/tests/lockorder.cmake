# The central manager's locks in the run-time order check (death tests).
wq_add_test(NAME cm_lock_order_test SOURCES LockOrderTest.cpp LABELS unit tsan LIBS wqcm_testmodel TIMEOUT 120)
