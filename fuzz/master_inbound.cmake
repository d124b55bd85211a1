# libFuzzer target for the master's inbound transactions: each accepted
# code's handler run on a master in memory.
#   cmake --build build-fuzz --target master_inbound_fuzz
#   build-fuzz/fuzz/master_inbound_fuzz -max_total_time=60 -max_len=8192 CORPUS
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND TARGET wqmaster)
  wq_add_fuzzer(master_inbound_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/master_inbound_fuzz.cpp)
  target_link_libraries(master_inbound_fuzz PRIVATE wqmaster)
endif()
