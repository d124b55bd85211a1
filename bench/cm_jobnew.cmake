# Steps filed per second by a real central manager (started through the
# integration-test harness with its own munged) from 4 concurrent schedule
# daemons sending JobNew of one-step jobs, and its resident memory per idle
# step.
if(WQ_TESTS)
  wq_add_bench(bench_cm_jobnew ${CMAKE_CURRENT_LIST_DIR}/bench_cm_jobnew.cpp)
  target_link_libraries(bench_cm_jobnew PRIVATE wqharness)
  target_include_directories(bench_cm_jobnew PRIVATE ${CMAKE_SOURCE_DIR}/cm/tests)
  target_compile_definitions(bench_cm_jobnew PRIVATE NEGOTIATOR_PATH="$<TARGET_FILE:Waveq_negotiator>")
  add_dependencies(bench_cm_jobnew Waveq_negotiator)
endif()
