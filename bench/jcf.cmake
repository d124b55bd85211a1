# job command file parsing (the submit path's first cost)
wq_add_bench(bench_jcf ${CMAKE_CURRENT_SOURCE_DIR}/bench_jcf.cpp)
