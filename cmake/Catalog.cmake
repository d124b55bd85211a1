# Message catalogues: a list of WQ_MSG(set, number, "text") lines becomes a
# gencat source (written by a small generator built for this host, so the
# compiler decodes the C escapes) and then a catalogue file.
#
#   wq_add_catalog(NAME <target> DEF <list.def> OUTPUT <file.cat>)
#
# adds the target <target> (built by default) that makes OUTPUT.

find_program(WQ_GENCAT gencat REQUIRED)
set(WQ_MSGGEN_SOURCE ${CMAKE_SOURCE_DIR}/libwqapi/log/msggen.cpp)

function(wq_add_catalog)
  cmake_parse_arguments(C "" "NAME;DEF;OUTPUT" "" ${ARGN})
  if(NOT C_NAME OR NOT C_DEF OR NOT C_OUTPUT)
    message(FATAL_ERROR "wq_add_catalog needs NAME, DEF and OUTPUT")
  endif()
  get_filename_component(def ${C_DEF} ABSOLUTE)
  get_filename_component(outdir ${C_OUTPUT} DIRECTORY)
  set(msg ${CMAKE_CURRENT_BINARY_DIR}/${C_NAME}.msg)

  add_executable(${C_NAME}_msggen ${WQ_MSGGEN_SOURCE})
  target_compile_definitions(${C_NAME}_msggen PRIVATE WQ_MSG_DEF="${def}")

  add_custom_command(OUTPUT ${msg}
    COMMAND ${C_NAME}_msggen ${msg}
    DEPENDS ${C_NAME}_msggen ${def}
    COMMENT "Writing the gencat source of ${C_DEF}"
    VERBATIM)
  add_custom_command(OUTPUT ${C_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${outdir}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${C_OUTPUT}
    COMMAND ${WQ_GENCAT} --new -o ${C_OUTPUT} ${msg}
    DEPENDS ${msg}
    COMMENT "Building message catalogue ${C_OUTPUT}"
    VERBATIM)
  add_custom_target(${C_NAME} ALL DEPENDS ${C_OUTPUT})
endfunction()
