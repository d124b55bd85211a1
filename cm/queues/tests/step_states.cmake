wq_add_test(NAME cm_step_states_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/StepStatesTest.cpp LABELS unit LIBS wqcm_testmodel)
