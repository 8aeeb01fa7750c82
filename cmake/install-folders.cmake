# The folders an install makes are 0755 whatever the umask, as a package
# holds them: under umask 077, completions and documents in folders that
# only root may enter would be there for no other user. CMake 3.25 makes
# the folders on the way to a DESTINATION with mkdir, which the umask masks
# (CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS included), so the first
# install rule makes them itself:
#
#   velmora_install(...)          install(...), and its DESTINATION kept
#   velmora_install_folders()     after the last velmora_install: writes
#                                 the destinations where the first rule,
#                                 added when this file is included, reads
#                                 them
#
# That rule makes each missing folder on the way to each destination below
# $DESTDIR, from the top down, and gives it 0755; folders that exist
# already are left as they are. CPack installs through the same rules, so
# the packages' folders are 0755 too.

set(VELMORA_INSTALL_FOLDERS_FILE "${CMAKE_BINARY_DIR}/velmora-install-folders.cmake")
install(CODE "include(\"${VELMORA_INSTALL_FOLDERS_FILE}\")")

function(velmora_install)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "DESTINATION" "")
  if(NOT arg_DESTINATION)
    message(FATAL_ERROR "velmora_install: no DESTINATION in ${ARGV}")
  endif()
  install(${ARGV})
  set_property(GLOBAL APPEND PROPERTY VELMORA_INSTALL_DESTINATIONS "${arg_DESTINATION}")
endfunction()

function(velmora_install_folders)
  get_property(destinations GLOBAL PROPERTY VELMORA_INSTALL_DESTINATIONS)
  list(REMOVE_DUPLICATES destinations)
  file(CONFIGURE OUTPUT "${VELMORA_INSTALL_FOLDERS_FILE}" @ONLY CONTENT [===[
# Written by cmake/install-folders.cmake: makes the folders on the way to
# each install destination that are missing, each 0755.
set(destinations [==[@destinations@]==])
foreach(destination IN LISTS destinations)
  if(NOT IS_ABSOLUTE "${destination}")
    set(destination "${CMAKE_INSTALL_PREFIX}/${destination}")
  endif()
  get_filename_component(folder "$ENV{DESTDIR}${destination}" ABSOLUTE)
  set(missing "")
  while(NOT EXISTS "${folder}")
    list(PREPEND missing "${folder}")
    get_filename_component(folder "${folder}" DIRECTORY)
  endwhile()
  foreach(folder IN LISTS missing)
    file(MAKE_DIRECTORY "${folder}")
    file(CHMOD "${folder}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
endforeach()
]===])
endfunction()
