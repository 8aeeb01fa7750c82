# CPack runs this after writing the packages: writes the .tar.gz again so
# that it depends on its content and the commit only (normalise_tar.py):
# CPack writes its entries in the order the file system lists them. The deb
# needs nothing: CPack sorts its entries and dates them from
# SOURCE_DATE_EPOCH (linux-package-date.cmake).
if(NOT CPACK_GENERATOR STREQUAL "TGZ")
  return()
endif()
if(NOT CPACK_VELMORA_PYTHON)
  message(FATAL_ERROR "Python 3 is needed to write the .tar.gz; CMake did not find it")
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND "${CPACK_VELMORA_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/normalise_tar.py"
                          "${package}" "$ENV{SOURCE_DATE_EPOCH}"
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot write ${package} again")
  endif()
endforeach()
