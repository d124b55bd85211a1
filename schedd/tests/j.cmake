# The central manager's start order and the orders to the start daemons.
wq_add_test(NAME schedd_job_start_test SOURCES JobStartTest.cpp LABELS unit tsan LIBS wqschedd)
