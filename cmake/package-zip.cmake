# CPack runs this after writing the zip: writes it again so that it depends
# on its content and the commit only (normalise_zip.py). The entries' date is
# SOURCE_DATE_EPOCH when that is set, else the commit's date, else the
# earliest a zip can hold (a source tree outside git).
if(NOT CPACK_VELMORA_PYTHON)
  message(FATAL_ERROR "Python 3 is needed to write the package; CMake did not find it")
endif()
include("${CMAKE_CURRENT_LIST_DIR}/source-date-epoch.cmake")
velmora_source_date_epoch(epoch "${CPACK_VELMORA_GIT}" "${CPACK_VELMORA_SOURCE_DIR}")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND "${CPACK_VELMORA_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/normalise_zip.py"
                          "${package}" "${epoch}"
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot write ${package} again")
  endif()
endforeach()
