wq_add_test(NAME cm_step_states_test SOURCES StepStatesTest.cpp LABELS unit LIBS wqcm_testmodel)
