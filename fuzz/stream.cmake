# libFuzzer target for the record decoder (memory streams, every routed
# kind, elements). Built only with clang, in the fuzz configuration:
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DWQ_FUZZ=ON -DWQ_TESTS=OFF -DWQ_WERROR=OFF
#   cmake --build build-fuzz --target stream_fuzz
#   build-fuzz/fuzz/stream_fuzz -max_total_time=60 -max_len=8192 CORPUS fuzz/seeds/stream_fuzz
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  wq_add_fuzzer(stream_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/stream_fuzz.cpp)
endif()
