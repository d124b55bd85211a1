# libFuzzer target for the start daemon's inbound transactions: each
# accepted code's handler run on a start daemon in memory.
#   cmake --build build-fuzz --target startd_inbound_fuzz
#   build-fuzz/fuzz/startd_inbound_fuzz -max_total_time=60 -max_len=8192 CORPUS
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND TARGET wqstartd)
  wq_add_fuzzer(startd_inbound_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/startd_inbound_fuzz.cpp)
  target_link_libraries(startd_inbound_fuzz PRIVATE wqstartd)
endif()
