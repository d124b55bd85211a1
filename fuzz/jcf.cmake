# libFuzzer target for the job command file parser: any text, parsed with
# and without a configuration. Built only with clang, in the fuzz
# configuration:
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DWQ_FUZZ=ON -DWQ_TESTS=OFF -DWQ_WERROR=OFF
#   cmake --build build-fuzz --target jcf_fuzz
#   build-fuzz/fuzz/jcf_fuzz -max_total_time=60 -max_len=16384 CORPUS fuzz/seeds/jcf_fuzz
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  wq_add_fuzzer(jcf_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/jcf_fuzz.cpp)
endif()
