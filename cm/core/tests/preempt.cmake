# Stopping steps (preemption, removal, vacating) and their orders to the
# schedule daemons; CPU and MCM accounting.
# The orders a step lists are added and withdrawn from the queues' threads.
wq_add_test(NAME cm_preempt_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/PreemptTest.cpp LABELS unit tsan LIBS wqcm wqcm_testmodel)
wq_add_test(NAME cm_cpu_accounting_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/CpuAccountingTest.cpp LABELS unit LIBS wqcm wqcm_testmodel)
wq_add_test(NAME cm_mcm_accounting_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/McmAccountingTest.cpp LABELS unit LIBS wqcm wqcm_testmodel)
wq_add_test(NAME cm_step_cpus_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/StepCpusTest.cpp LABELS unit LIBS wqcm wqcm_testmodel)
# The backfill scheduler's starting steps that wait for their victims.
wq_add_test(NAME cm_job_start_preempt_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/JobStartPreemptTest.cpp LABELS unit LIBS wqcm wqcm_testmodel)
wq_add_test(NAME cm_daemon_info_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/DaemonInfoTest.cpp LABELS unit LIBS wqcm wqcm_testmodel)
