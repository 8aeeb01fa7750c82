# CPack runs this after writing the packages, so that their bytes depend on
# their content and the commit alone, whatever the umask and the file
# system of the build: the .tar.gz is written again in name order
# (normalise_tar.py), as CPack writes its entries in the order the file
# system lists them; the .deb's members get mode 0644 in its ar headers
# (normalise_deb.py), where CPack copies what the umask made. CPack sorts
# the deb's entries itself, and both are dated from SOURCE_DATE_EPOCH
# (linux-package-date.cmake).
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(normalise normalise_tar.py)
elseif(CPACK_GENERATOR STREQUAL "DEB")
  set(normalise normalise_deb.py)
else()
  return()
endif()
if(NOT CPACK_VELMORA_PYTHON)
  message(FATAL_ERROR "Python 3 is needed to write the packages; CMake did not find it")
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  set(command "${CPACK_VELMORA_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/${normalise}" "${package}")
  if(CPACK_GENERATOR STREQUAL "TGZ")
    list(APPEND command "$ENV{SOURCE_DATE_EPOCH}")
  endif()
  execute_process(COMMAND ${command} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot write ${package} again")
  endif()
endforeach()
