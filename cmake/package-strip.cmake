# CPack runs this after staging the package and before zipping it: strips
# the programs. keeps the PE time stamp the linker wrote
# (none, with --no-insert-timestamp) instead of the time of this run, so the
# header and its checksum are the same from build to build. A build without
# a strip tool (MSVC) ships the programs as linked; they hold no symbols.
if(NOT CPACK_VELMORA_STRIP)
  return()
endif()
file(GLOB_RECURSE programs LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*.exe")
foreach(program IN LISTS programs)
  execute_process(COMMAND "${CPACK_VELMORA_STRIP}" --strip-all --preserve-dates "${program}"
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot strip ${program}")
  endif()
endforeach()
