# The expression scanner and evaluator: any text, as scan and eval_c get it.
# Built in the fuzz configuration, and only with clang.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  wq_add_fuzzer(expr_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/expr_fuzz.cpp)
endif()
