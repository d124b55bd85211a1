# start daemon: the process-table sample with 2,000 processes (fixture
# files), and start orders carried out by a real Waveq_startd whose
# starters (the tests' stand-in starter) fetch their steps
wq_add_bench(bench_startd_proctab ${CMAKE_CURRENT_LIST_DIR}/bench_startd_proctab.cpp)
target_link_libraries(bench_startd_proctab PRIVATE wqstartd)
if(WQ_TESTS)
  wq_add_bench(bench_startd_starts ${CMAKE_CURRENT_LIST_DIR}/bench_startd_starts.cpp)
  target_link_libraries(bench_startd_starts PRIVATE wqharness)
  target_compile_definitions(bench_startd_starts PRIVATE STARTD_PATH="$<TARGET_FILE:Waveq_startd>"
    TEST_STARTER_PATH="$<TARGET_FILE:wqteststarter>")
  add_dependencies(bench_startd_starts Waveq_startd wqteststarter)
endif()
