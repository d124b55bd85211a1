# central manager: its CPU while 10,000 machines report to it at the default
# intervals (a real Waveq_negotiator, the machines' start daemons played in
# process over kept connections), and wqstatus over them
if(WQ_TESTS)
  wq_add_bench(bench_cm_reports ${CMAKE_CURRENT_LIST_DIR}/bench_cm_reports.cpp)
  target_link_libraries(bench_cm_reports PRIVATE wqharness)
  target_include_directories(bench_cm_reports PRIVATE ${CMAKE_SOURCE_DIR}/cm/tests)
  target_compile_definitions(bench_cm_reports PRIVATE NEGOTIATOR_PATH="$<TARGET_FILE:Waveq_negotiator>"
    WQSTATUS_PATH="$<TARGET_FILE:wqstatus>")
  add_dependencies(bench_cm_reports Waveq_negotiator wqstatus)
endif()
