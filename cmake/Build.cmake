# Project-wide compile settings and the test helper every directory uses.

add_compile_options(-Wall -Wextra -Wpedantic -Wshadow=local -Wno-unused-parameter)
if(WQ_WERROR)
  add_compile_options(-Werror)
endif()

if(WQ_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(WQ_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT WQ_SANITIZE STREQUAL "")
  message(FATAL_ERROR "WQ_SANITIZE must be empty, address or thread")
endif()

# wq_add_test(NAME name SOURCES ... [LABELS ...] [LIBS ...])
# One GoogleTest executable registered as one CTest test; the labels say
# which runs pick it up (unit, integration, root, tsan).
function(wq_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LABELS;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE wqapi GTest::gtest GTest::gtest_main GTest::gmock ${T_LIBS})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "WQ_TEST_SRCDIR=${CMAKE_SOURCE_DIR};WQ_TEST_BINDIR=${CMAKE_BINARY_DIR}")
endfunction()
