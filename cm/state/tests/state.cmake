# The central manager's model: steps, records, machines and their sizes.
wq_add_test(NAME cm_step_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/StepTest.cpp LABELS unit LIBS wqcm_testmodel)
wq_add_test(NAME cm_records_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecordsTest.cpp LABELS unit LIBS wqcm_testmodel)
wq_add_test(NAME cm_machine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/MachineTest.cpp LABELS unit tsan LIBS wqcm_testmodel)
wq_add_test(NAME cm_size_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SizeTest.cpp LABELS unit LIBS wqcm_testmodel)
wq_add_test(NAME cm_shared_task_vars_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SharedTaskVarsTest.cpp LABELS unit LIBS wqcm_testmodel)
