# The negotiation thread and the default negotiation cycle in process, and
# the real Waveq_negotiator refusing a scheduler kind it does not have.
wq_add_test(NAME cm_cycle_test SOURCES DefaultCycleTest.cpp LABELS unit LIBS wqcm wqcm_testmodel)
