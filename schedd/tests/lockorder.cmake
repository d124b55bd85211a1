# The schedule daemon's locks in the run-time order check (death tests).
wq_add_test(NAME schedd_lock_order_test SOURCES LockOrderTest.cpp LABELS unit tsan LIBS wqschedd TIMEOUT 120)
