# `cmake --install build --prefix DIR`: the daemons, the starter and the
# commands into DIR/bin, the library into DIR/lib and the message catalogue
# into DIR/share/waveq. The programs find the library beside them through
# their run path ($ORIGIN/../lib, set before the targets are made), so an
# installed tree can be moved as a whole.
#
# Every program that the build puts into build/bin is installed: a new
# daemon or command is picked up without a line here.
function(wq_install_programs)
  set(programs)
  foreach(dir ${ARGN})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      get_target_property(out ${t} RUNTIME_OUTPUT_DIRECTORY)
      if(type STREQUAL "EXECUTABLE" AND out STREQUAL "${CMAKE_BINARY_DIR}/bin")
        list(APPEND programs ${t})
        get_target_property(options ${t} LINK_OPTIONS)
        if("-static" IN_LIST options)
          # A static program has no run path to rewrite.
          set_target_properties(${t} PROPERTIES INSTALL_RPATH "")
        else()
          # One that links the library's objects into itself (wqsubmit)
          # has no run path of its own for the install to rewrite: it gets
          # the build tree's.
          set_property(TARGET ${t} APPEND PROPERTY BUILD_RPATH "${CMAKE_BINARY_DIR}/libwqapi")
        endif()
      endif()
    endforeach()
  endforeach()
  install(TARGETS ${programs} RUNTIME DESTINATION bin)
  set_property(GLOBAL APPEND PROPERTY WQ_INSTALLED_TARGETS ${programs})
endfunction()

wq_install_programs(${CMAKE_SOURCE_DIR}/master ${CMAKE_SOURCE_DIR}/cm ${CMAKE_SOURCE_DIR}/schedd
  ${CMAKE_SOURCE_DIR}/startd ${CMAKE_SOURCE_DIR}/starter ${CMAKE_SOURCE_DIR}/commands ${CMAKE_SOURCE_DIR}/kbdd)
install(TARGETS wqapi LIBRARY DESTINATION lib)
set_property(GLOBAL APPEND PROPERTY WQ_INSTALLED_TARGETS wqapi waveq_catalog)
install(FILES ${WQ_CATALOG_FILE} DESTINATION share/waveq)
