# expression scanning and evaluation
wq_add_bench(bench_expr ${CMAKE_CURRENT_SOURCE_DIR}/bench_expr.cpp)
