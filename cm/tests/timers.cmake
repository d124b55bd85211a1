# The step timer queues and the periodic work: the queues in process on
# their own threads with a test clock; monitoring against the real
# Waveq_negotiator.
wq_add_test(NAME cm_timer_queues_test SOURCES TimerQueuesTest.cpp LABELS unit tsan LIBS wqcm_testmodel)
