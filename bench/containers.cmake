# Sorted index benchmarks: BTreeManager at 100k elements.
wq_add_bench(bench_containers ${CMAKE_CURRENT_LIST_DIR}/bench_containers.cpp)
