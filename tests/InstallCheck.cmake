# Installs the build into a prefix of its own and runs installed programs
# from there: they must find libwqapi.so beside their bin directory
# through their run path, with no LD_LIBRARY_PATH.
#   cmake -DBUILD=<build dir> -DPREFIX=<scratch prefix> -P InstallCheck.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX} RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install into ${PREFIX} failed: ${rc}")
endif()
foreach(f bin/Waveq_master bin/Waveq_negotiator bin/Waveq_schedd bin/Waveq_startd bin/Waveq_starter bin/wqsubmit
    bin/wqq bin/wqstatus lib/libwqapi.so share/waveq/waveq.cat)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "the install has no ${f}")
  endif()
endforeach()
# The master's usage and a command without a configuration
# (exit 1 with its message): neither may fail in the loader (127).
execute_process(COMMAND env -u LD_LIBRARY_PATH ${PREFIX}/bin/Waveq_master -h RESULT_VARIABLE rc OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(rc EQUAL 127 OR NOT "${out}${err}" MATCHES "Usage: Waveq_master")
  message(FATAL_ERROR "the installed Waveq_master -h ended with ${rc}: ${out}${err}")
endif()
execute_process(COMMAND env -i ${PREFIX}/bin/wqq RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT "${out}${err}" MATCHES "configuration")
  message(FATAL_ERROR "the installed wqq ended with ${rc}: ${out}${err}")
endif()
file(REMOVE_RECURSE ${PREFIX})
