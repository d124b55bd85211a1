# record streams: encode and decode in memory, bulk opaque data, request
# and reply over a socketpair
wq_add_bench(bench_stream ${CMAKE_CURRENT_SOURCE_DIR}/bench_stream.cpp)
