# Benchmarks of the log module: the cost of a line whose category is off.
wq_add_bench(bench_log ${CMAKE_CURRENT_LIST_DIR}/bench_log.cpp)
