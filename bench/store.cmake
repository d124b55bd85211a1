# Durable writes of the job queue store: job stores and step updates per
# second, with one writer and with sixteen writers sharing commits.
wq_add_bench(bench_store ${CMAKE_CURRENT_LIST_DIR}/bench_store.cpp)
