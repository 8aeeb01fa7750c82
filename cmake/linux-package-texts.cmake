# CPack runs this after staging a package and before packing it. For the
# deb: the manual page gzipped, and the copyright and changelog that Debian
# looks for in /usr/share/doc/<package>/. Each is gzipped with -9n (no name,
# no time in the header) and made mode 0644, so the bytes do not depend on
# the build's umask or time.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
if(NOT CPACK_VELMORA_GZIP)
  message(FATAL_ERROR "gzip is needed to write the deb; CMake did not find it")
endif()

function(velmora_gzip file)
  execute_process(COMMAND "${CPACK_VELMORA_GZIP}" -9nf "${file}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot gzip ${file}")
  endif()
  file(CHMOD "${file}.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

set(root "${CPACK_TEMPORARY_DIRECTORY}")
file(GLOB_RECURSE pages LIST_DIRECTORIES false "${root}/*.1")
foreach(page IN LISTS pages)
  if(page MATCHES "/man/man1/[^/]+\\.1$")
    velmora_gzip("${page}")
  endif()
endforeach()

set(doc "${root}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}")
file(CHMOD "${doc}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
file(COPY_FILE "${CPACK_VELMORA_DEBIAN_TEXTS}/copyright" "${doc}/copyright")
file(CHMOD "${doc}/copyright" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(PROJECT_VERSION "${CPACK_PACKAGE_VERSION}")
set(VELMORA_DEB_MAINTAINER "${CPACK_DEBIAN_PACKAGE_MAINTAINER}")
configure_file("${CPACK_VELMORA_DEBIAN_TEXTS}/changelog" "${doc}/changelog" @ONLY)
velmora_gzip("${doc}/changelog")
