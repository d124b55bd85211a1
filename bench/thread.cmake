# Benchmarks of the thread module: Semaphore p/v and pr/v, TimeDelayQueue.
wq_add_bench(bench_thread ${CMAKE_CURRENT_LIST_DIR}/bench_thread.cpp)
