# central manager: one default negotiation cycle over 10,000 idle steps and
# 1,000 machines, and a second one with nothing changed
wq_add_bench(bench_cm_cycle ${CMAKE_CURRENT_SOURCE_DIR}/bench_cm_cycle.cpp)
target_link_libraries(bench_cm_cycle PRIVATE wqcm)
