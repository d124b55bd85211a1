# A QueryJobs for every job over 10,000 idle steps held by a real central
# manager (started through the integration-test harness): its time and the
# size of its answer.
if(WQ_TESTS)
  wq_add_bench(bench_cm_query ${CMAKE_CURRENT_LIST_DIR}/bench_cm_query.cpp)
  target_link_libraries(bench_cm_query PRIVATE wqharness)
  target_include_directories(bench_cm_query PRIVATE ${CMAKE_SOURCE_DIR}/cm/tests)
  target_compile_definitions(bench_cm_query PRIVATE NEGOTIATOR_PATH="$<TARGET_FILE:Waveq_negotiator>")
  add_dependencies(bench_cm_query Waveq_negotiator)
endif()
