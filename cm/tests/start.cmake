# Assigning and starting steps, job keys, the start order, step scans and
# dumps: in process, and the real Waveq_negotiator through the harness.
wq_add_test(NAME cm_assign_start_test SOURCES AssignStartTest.cpp LABELS unit LIBS wqcm wqcm_testmodel)
