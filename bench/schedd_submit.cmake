# Jobs accepted per second by a real schedule daemon (started through the
# integration-test harness with its own munged), from 8 concurrent
# submitters: GetJobid and JobArrived with one executable and the job
# command file, each acknowledged once durable.
if(WQ_TESTS)
  wq_add_bench(bench_schedd_submit ${CMAKE_CURRENT_LIST_DIR}/bench_schedd_submit.cpp)
  target_link_libraries(bench_schedd_submit PRIVATE wqharness)
  target_compile_definitions(bench_schedd_submit PRIVATE SCHEDD_PATH="$<TARGET_FILE:Waveq_schedd>")
  add_dependencies(bench_schedd_submit Waveq_schedd)
endif()
