# The external scheduler's start order: the shape and adapter-list rules.
wq_add_test(NAME cm_external_start_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ExternalStartShapeTest.cpp LABELS unit LIBS wqcm wqcm_testmodel)
# The restart of a preempted step where it was, and its undoing.
wq_add_test(NAME cm_preempt_restart_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/PreemptRestartTest.cpp LABELS unit LIBS wqcm wqcm_testmodel)
