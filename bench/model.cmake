# job model: encoding and decoding a three-step job
wq_add_bench(bench_model ${CMAKE_CURRENT_SOURCE_DIR}/bench_model.cpp)
