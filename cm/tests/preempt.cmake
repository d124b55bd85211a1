# Stopping steps (preemption, removal, vacating) and their orders to the
# schedule daemons; CPU and MCM accounting.
# The orders a step lists are added and withdrawn from the queues' threads.
wq_add_test(NAME cm_preempt_test SOURCES PreemptTest.cpp LABELS unit tsan LIBS wqcm wqcm_testmodel)
wq_add_test(NAME cm_cpu_accounting_test SOURCES CpuAccountingTest.cpp LABELS unit LIBS wqcm wqcm_testmodel)
wq_add_test(NAME cm_mcm_accounting_test SOURCES McmAccountingTest.cpp LABELS unit LIBS wqcm wqcm_testmodel)
wq_add_test(NAME cm_step_cpus_test SOURCES StepCpusTest.cpp LABELS unit LIBS wqcm wqcm_testmodel)
# The backfill scheduler's starting steps that wait for their victims.
wq_add_test(NAME cm_job_start_preempt_test SOURCES JobStartPreemptTest.cpp LABELS unit LIBS wqcm wqcm_testmodel)
wq_add_test(NAME cm_daemon_info_test SOURCES DaemonInfoTest.cpp LABELS unit LIBS wqcm wqcm_testmodel)
