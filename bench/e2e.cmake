# The whole road on one machine: 2,000 one-step /bin/true jobs from 8
# concurrent wqsubmit loops through a real central manager, schedule daemon,
# start daemon and Waveq_starter to their history records; submissions per
# second and jobs per second end to end (needs root; see bench_e2e.cpp).
if(WQ_TESTS)
  wq_add_bench(bench_e2e ${CMAKE_CURRENT_LIST_DIR}/bench_e2e.cpp ${CMAKE_CURRENT_LIST_DIR}/E2eTimeline.cpp)
  target_link_libraries(bench_e2e PRIVATE wqharness)
  target_compile_definitions(bench_e2e PRIVATE
    NEGOTIATOR_PATH="$<TARGET_FILE:Waveq_negotiator>" SCHEDD_PATH="$<TARGET_FILE:Waveq_schedd>"
    STARTD_PATH="$<TARGET_FILE:Waveq_startd>" STARTER_PATH="$<TARGET_FILE:Waveq_starter>"
    CHECKPRIV_PATH="$<TARGET_FILE:wqcheckpriv>" WQSUBMIT_PATH="$<TARGET_FILE:wqsubmit>"
    WQQ_PATH="$<TARGET_FILE:wqq>")
  add_dependencies(bench_e2e Waveq_negotiator Waveq_schedd Waveq_startd Waveq_starter wqcheckpriv wqsubmit wqq)
endif()
wq_add_test(NAME bench_e2e_timeline_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/E2eTimelineTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/E2eTimeline.cpp LABELS unit)
if(TARGET bench_e2e_timeline_test)
  target_include_directories(bench_e2e_timeline_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
endif()
# The long-lived submitter bench_e2e runs with WQ_BENCH_E2E_SUBMITTER=library
# (named apart from the bench_ programs that scripts/bench runs).
if(WQ_TESTS)
  add_executable(e2e_submit_loop ${CMAKE_CURRENT_LIST_DIR}/submit_loop.cpp)
  target_link_libraries(e2e_submit_loop PRIVATE wqcmdframe wqapi)
  target_include_directories(e2e_submit_loop PRIVATE ${PROJECT_SOURCE_DIR}/commands)
  target_compile_definitions(bench_e2e PRIVATE SUBMIT_LOOP_PATH="$<TARGET_FILE:e2e_submit_loop>")
  add_dependencies(bench_e2e e2e_submit_loop)
endif()
