# central manager: filing and requeueing 10,000 steps
wq_add_bench(bench_queues ${CMAKE_CURRENT_SOURCE_DIR}/bench_queues.cpp)
target_link_libraries(bench_queues PRIVATE wqcm_model)
