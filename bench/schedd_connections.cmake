# Jobs accepted per second by a real schedule daemon from 8 concurrent
# submitters while 0 or 1,000 other connections stand authenticated and
# idle, with the daemon's resident memory and thread count.
if(WQ_TESTS)
  wq_add_bench(bench_schedd_connections ${CMAKE_CURRENT_LIST_DIR}/bench_schedd_connections.cpp)
  target_link_libraries(bench_schedd_connections PRIVATE wqharness)
  target_compile_definitions(bench_schedd_connections PRIVATE SCHEDD_PATH="$<TARGET_FILE:Waveq_schedd>")
  add_dependencies(bench_schedd_connections Waveq_schedd)
endif()
