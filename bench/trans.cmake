# transactions: small exchanges through a machine queue on one reused
# loopback connection, and with a new authenticated connection each
wq_add_bench(bench_trans ${CMAKE_CURRENT_LIST_DIR}/bench_trans.cpp)
