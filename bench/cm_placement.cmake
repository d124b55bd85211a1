# central manager: placing one step of 64 nodes with the scheduler's
# placement core over 1,000 and over 10,000 machines
wq_add_bench(bench_cm_placement ${CMAKE_CURRENT_SOURCE_DIR}/bench_cm_placement.cpp)
target_link_libraries(bench_cm_placement PRIVATE wqcm)
