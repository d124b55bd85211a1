# Project-wide compile settings and the test helper every directory uses.

add_compile_options(-Wall -Wextra -Wpedantic -Wno-unused-parameter)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wshadow=local)
  # GCC 12 reports -Wrestrict inside libstdc++'s own string code when it
  # inlines at -O2 and above (a known false positive); keep it a warning.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    add_compile_options(-Wno-error=restrict)
  endif()
else()
  add_compile_options(-Wshadow-uncaptured-local)
endif()
if(WQ_WERROR)
  add_compile_options(-Werror)
endif()

if(WQ_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # With ASan's instrumentation GCC reports -Wmaybe-uninitialized inside
  # libstdc++'s own std::regex and std::function code (a known false
  # positive); keep it a warning in this build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-error=maybe-uninitialized)
  endif()
elseif(WQ_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT WQ_SANITIZE STREQUAL "")
  message(FATAL_ERROR "WQ_SANITIZE must be empty, address or thread")
endif()

# The lock rank check (thread/LockRanks.h): on in debug, sanitizer and the
# default builds the tests run in; off in the optimised builds benchmarks use.
if(WQ_LOCK_CHECK AND NOT CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$")
  add_compile_definitions(WQ_LOCK_CHECK)
  message(STATUS "Lock rank check: on")
else()
  message(STATUS "Lock rank check: off")
endif()

if(WQ_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "WQ_FUZZ needs clang (CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# wq_add_test(NAME name SOURCES ... [LABELS ...] [LIBS ...] [ARGS ...])
# One GoogleTest executable registered as one CTest test; the labels say
# which runs pick it up (unit, integration, root, tsan). ARGS are given to
# the executable (a --gtest_filter that leaves some tests to another run).
function(wq_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LABELS;LIBS;ARGS" ${ARGN})
  if(NOT WQ_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE wqapi wqtestutil GTest::gtest GTest::gtest_main GTest::gmock ${T_LIBS})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} ${T_ARGS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "WQ_TEST_SRCDIR=${CMAKE_SOURCE_DIR};WQ_TEST_BINDIR=${CMAKE_BINARY_DIR}")
  # A run by label (the sanitizer stages) builds only that label's tests:
  # the target wq_<label>_tests (wq_add_label_targets).
  foreach(label IN LISTS T_LABELS)
    set_property(GLOBAL APPEND PROPERTY WQ_LABEL_TESTS_${label} ${T_NAME})
    set_property(GLOBAL APPEND PROPERTY WQ_TEST_LABELS ${label})
  endforeach()
endfunction()

# wq_add_test_run(NAME name OF executable ARGS ... [LABELS ...] [TIMEOUT s]):
# a second CTest test over an executable of wq_add_test, with its own
# arguments, so that the long tests of one file run beside the rest.
function(wq_add_test_run)
  cmake_parse_arguments(R "" "NAME;OF;TIMEOUT" "ARGS;LABELS" ${ARGN})
  if(NOT WQ_TESTS)
    return()
  endif()
  add_test(NAME ${R_NAME} COMMAND ${R_OF} ${R_ARGS})
  if(NOT R_TIMEOUT)
    set(R_TIMEOUT 300)
  endif()
  set_tests_properties(${R_NAME} PROPERTIES LABELS "${R_LABELS}" TIMEOUT ${R_TIMEOUT}
    ENVIRONMENT "WQ_TEST_SRCDIR=${CMAKE_SOURCE_DIR};WQ_TEST_BINDIR=${CMAKE_BINARY_DIR}")
endfunction()

# wq_test_needs(TESTS t... PROGRAMS p...): the tests start these programs,
# so the programs are built first (a target this host does not build is
# left out).
function(wq_test_needs)
  cmake_parse_arguments(N "" "" "TESTS;PROGRAMS" ${ARGN})
  foreach(t IN LISTS N_TESTS)
    if(TARGET ${t})
      foreach(p IN LISTS N_PROGRAMS)
        if(TARGET ${p})
          add_dependencies(${t} ${p})
        endif()
      endforeach()
    endif()
  endforeach()
endfunction()

# wq_add_label_targets(): one target per test label, wq_<label>_tests, that
# builds the tests of that label. A label listed in the global property
# WQ_LABELS_THAT_INSTALL has a test that installs the build: its target
# builds everything the install takes too (WQ_INSTALLED_TARGETS).
function(wq_add_label_targets)
  get_property(labels GLOBAL PROPERTY WQ_TEST_LABELS)
  get_property(installing GLOBAL PROPERTY WQ_LABELS_THAT_INSTALL)
  get_property(installed GLOBAL PROPERTY WQ_INSTALLED_TARGETS)
  list(REMOVE_DUPLICATES labels)
  foreach(label IN LISTS labels)
    get_property(tests GLOBAL PROPERTY WQ_LABEL_TESTS_${label})
    add_custom_target(wq_${label}_tests)
    add_dependencies(wq_${label}_tests ${tests})
    if(label IN_LIST installing)
      add_dependencies(wq_${label}_tests ${installed})
    endif()
  endforeach()
endfunction()

# wq_add_embedded_command(name [STATIC] sources...)
# A command that runs once per job (wqsubmit) spends most of its CPU time in
# the dynamic loader: mapping fifteen shared objects (libwqapi, the C++
# runtime, MUNGE, TI-RPC and the Kerberos libraries TI-RPC needs) and
# binding their symbols. Such a command gets the library's and the command
# frame's object files linked into it, and the C++ runtime, MUNGE and TI-RPC
# from their static archives, so that the loader maps libc, libm and SQLite
# only. The code is the same objects libwqapi.so is made of. Sanitizer and
# fuzzer builds, and hosts without the archives, link it as any command.
find_library(WQ_MUNGE_ARCHIVE NAMES libmunge.a)
find_library(WQ_TIRPC_ARCHIVE NAMES libtirpc.a)
# OpenSSL (TLS between clusters) comes from its archives too.
find_library(WQ_SSL_ARCHIVE NAMES libssl.a)
find_library(WQ_CRYPTO_ARCHIVE NAMES libcrypto.a)
# A command started for every job (wqsubmit) is linked wholly static when
# the C library's and SQLite's archives are there: even the three shared
# objects left cost it more CPU at each start (the loader's relocations and
# page faults) than the rest of a submission. Users and groups are then
# still looked up through the system's name service modules, which the C
# library loads at run time; the binary must run with the C library it was
# built against, as it is when built on the cluster's machines.
find_library(WQ_LIBC_ARCHIVE NAMES libc.a)
find_library(WQ_SQLITE_ARCHIVE NAMES libsqlite3.a)
function(wq_embedding_possible out)
  if(NOT WQ_SANITIZE STREQUAL "" OR WQ_FUZZ OR NOT WQ_MUNGE_ARCHIVE OR NOT WQ_TIRPC_ARCHIVE OR NOT WQ_SSL_ARCHIVE
     OR NOT WQ_CRYPTO_ARCHIVE)
    set(${out} FALSE PARENT_SCOPE)
  else()
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# The library's objects and the static archives linked into an executable
# made of `sources` (wq_add_embedded_command and the starter); STATIC links
# it wholly static when the archives allow. NO_TLS leaves out the library's
# TLS layer and OpenSSL for the stand-in that fails every wq::tls call
# (net/NoTls.cpp): for a program that never talks to another cluster.
function(wq_embed_library name)
  cmake_parse_arguments(EMB "STATIC;NO_TLS" "" "" ${ARGN})
  set(ssl ${WQ_SSL_ARCHIVE} ${WQ_CRYPTO_ARCHIVE})
  if(EMB_NO_TLS)
    target_sources(${name} PRIVATE "$<FILTER:$<TARGET_OBJECTS:wqapi>,EXCLUDE,/net/Tls\\.cpp\\.o$>"
      $<TARGET_OBJECTS:wqnotls>)
    set(ssl)
  else()
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:wqapi>)
  endif()
  target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:wqapi,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(${name} PRIVATE $<TARGET_PROPERTY:wqapi,INTERFACE_COMPILE_DEFINITIONS>)
  if(EMB_STATIC AND WQ_LIBC_ARCHIVE AND WQ_SQLITE_ARCHIVE)
    target_link_libraries(${name} PRIVATE ${WQ_MUNGE_ARCHIVE} ${WQ_TIRPC_ARCHIVE} ${ssl} ${WQ_SQLITE_ARCHIVE}
      Threads::Threads ${CMAKE_DL_LIBS})
    target_link_options(${name} PRIVATE -static -Wl,--as-needed)
  else()
    target_link_libraries(${name} PRIVATE ${WQ_MUNGE_ARCHIVE} ${WQ_TIRPC_ARCHIVE} ${ssl} sqlite3 Threads::Threads
      ${CMAKE_DL_LIBS})
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed)
  endif()
endfunction()

function(wq_add_embedded_command name)
  cmake_parse_arguments(EMB "STATIC;NO_TLS" "" "" ${ARGN})
  set(sources ${EMB_UNPARSED_ARGUMENTS})
  wq_embedding_possible(embed)
  if(NOT embed)
    wq_add_command(${name} ${sources})
    return()
  endif()
  add_executable(${name} ${sources} $<TARGET_OBJECTS:wqcmdframe>)
  target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:wqcmdframe,INTERFACE_INCLUDE_DIRECTORIES>)
  set(how)
  if(EMB_STATIC)
    list(APPEND how STATIC)
  endif()
  if(EMB_NO_TLS)
    list(APPEND how NO_TLS)
  endif()
  wq_embed_library(${name} ${how})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()
