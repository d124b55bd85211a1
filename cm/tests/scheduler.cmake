# The schedulers' placement core on records built in the test.
wq_add_test(NAME cm_placement_records_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/../scheduler/tests/PlacementRecordsTest.cpp
  LABELS unit LIBS wqcm wqcm_testmodel)
