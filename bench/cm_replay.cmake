# central manager: a workload trace (Standard Workload Format) replayed
# through the real scheduler, model and queues on the replay's clock, under
# HOLD_AND_DEFER and BACKFILL
add_library(wqcm_replay STATIC ${CMAKE_CURRENT_LIST_DIR}/Replay.cpp)
target_include_directories(wqcm_replay PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(wqcm_replay PUBLIC wqcm)
wq_add_bench(bench_cm_replay ${CMAKE_CURRENT_LIST_DIR}/bench_cm_replay.cpp)
target_link_libraries(bench_cm_replay PRIVATE wqcm_replay)
target_compile_definitions(bench_cm_replay PRIVATE
  REPLAY_DEFAULT_TRACE="${CMAKE_CURRENT_LIST_DIR}/replay_small.swf")
wq_add_test(NAME bench_cm_replay_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ReplayTest.cpp LABELS unit
  LIBS wqcm_replay)
if(TARGET bench_cm_replay_test)
  target_compile_definitions(bench_cm_replay_test PRIVATE REPLAY_TESTS_DIR="${CMAKE_CURRENT_LIST_DIR}/tests")
endif()
# A trace of the KTH SP2 log's size and shape (28,475 jobs on 100
# machines, a deep queue), made from its seed rather than kept in the tree:
#   bench_cm_replay <build>/bench/replay_kth_like.swf
find_package(Python3 COMPONENTS Interpreter)
if(TARGET bench_cm_replay AND Python3_Interpreter_FOUND)
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/replay_kth_like.swf
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/make_swf.py --jobs 28475 --procs 100 --load 0.9 --seed 35
            --output ${CMAKE_CURRENT_BINARY_DIR}/replay_kth_like.swf
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make_swf.py
    COMMENT "Writing the KTH-sized replay trace" VERBATIM)
  add_custom_target(replay_kth_like_swf DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/replay_kth_like.swf)
  add_dependencies(bench_cm_replay replay_kth_like_swf)
endif()
