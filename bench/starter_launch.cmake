# Time from the start of a step's starter (the start daemon's launch after
# it accepted JobStart) to the user's task running, median and 99th
# percentile over 200 serial steps, with a test start daemon and schedule
# daemon on the real sockets (needs root: the steps run as a user made for
# the benchmark).
if(WQ_TESTS)
  wq_add_bench(bench_starter_launch ${CMAKE_CURRENT_LIST_DIR}/bench_starter_launch.cpp)
  target_link_libraries(bench_starter_launch PRIVATE wqharness)
  target_include_directories(bench_starter_launch PRIVATE ${CMAKE_SOURCE_DIR}/starter/tests)
  target_compile_definitions(bench_starter_launch PRIVATE STARTER_PATH="$<TARGET_FILE:Waveq_starter>"
    CHECKPRIV_PATH="$<TARGET_FILE:wqcheckpriv>")
  add_dependencies(bench_starter_launch Waveq_starter wqcheckpriv)
endif()
