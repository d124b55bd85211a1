# configuration parsing (a cluster of 1,000 machines)
wq_add_bench(bench_config ${CMAKE_CURRENT_SOURCE_DIR}/bench_config.cpp)
