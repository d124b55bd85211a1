# libFuzzer target for the transaction body decoders: the first byte picks a
# body of the catalogue, the rest is its plain XDR. Built only with clang,
# in the fuzz configuration:
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DWQ_FUZZ=ON -DWQ_TESTS=OFF -DWQ_WERROR=OFF
#   cmake --build build-fuzz --target body_fuzz
#   build-fuzz/fuzz/body_fuzz -max_total_time=60 -max_len=8192 CORPUS
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  wq_add_fuzzer(body_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/body_fuzz.cpp)
endif()
