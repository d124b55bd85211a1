# libFuzzer target for the central manager's inbound transactions: each
# accepted code's handler run on a central manager in memory.
#   cmake --build build-fuzz --target cm_inbound_fuzz
#   build-fuzz/fuzz/cm_inbound_fuzz -max_total_time=60 -max_len=8192 CORPUS
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND TARGET wqcm)
  wq_add_fuzzer(cm_inbound_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/cm_inbound_fuzz.cpp)
  target_link_libraries(cm_inbound_fuzz PRIVATE wqcm)
endif()
