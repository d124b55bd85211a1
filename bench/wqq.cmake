# The real wqq over 10,000 idle steps held by a real central manager
# (started through the integration-test harness): wall time and peak memory.
if(WQ_TESTS)
  wq_add_bench(bench_wqq ${CMAKE_CURRENT_LIST_DIR}/bench_wqq.cpp)
  target_link_libraries(bench_wqq PRIVATE wqharness)
  target_include_directories(bench_wqq PRIVATE ${CMAKE_SOURCE_DIR}/cm/tests)
  target_compile_definitions(bench_wqq PRIVATE NEGOTIATOR_PATH="$<TARGET_FILE:Waveq_negotiator>"
    WQQ_PATH="$<TARGET_FILE:wqq>")
  add_dependencies(bench_wqq Waveq_negotiator wqq)
endif()
