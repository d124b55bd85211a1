# job model: memory held by 10,000 decoded one-step jobs
wq_add_bench(bench_job_memory ${CMAKE_CURRENT_SOURCE_DIR}/bench_job_memory.cpp)
