# The companion for Linux users: installed by `cmake --install BUILD
# [--prefix P]` (and DESTDIR), and packaged by the package target as
#   velmora-export_<version>_<arch>.deb     (Debian, installs under /usr)
#   velmora-export-<version>-linux-<arch>.tar.gz   (the install's tree, to
#                                           unpack anywhere)
# The program, its manual page and completions come from cli/; this file
# adds the documents (the Linux user's README and the licence) and the
# packages. Only velmora-export is packaged: the window program is
# Windows'.
#
# Both packages are the same bytes from every build of one commit,
# wherever, whenever and under whatever umask it is built: CPack's
# archives are dated from SOURCE_DATE_EPOCH, which the package step sets
# from the commit when it is not set already (linux-package-date.cmake);
# the install makes its folders 0755 (install-folders.cmake); the program
# is stripped, and the deb gets what Debian asks of a package
# (linux-package-staged.cmake); the .tar.gz is written again in name order
# and the deb's members' modes fixed (linux-package-written.cmake).
# Packaging needs Python 3, and gzip and dpkg-shlibdeps from dpkg-dev.
include(GNUInstallDirs)
set(velmora_doc "${CMAKE_INSTALL_DATAROOTDIR}/doc/velmora-export")
velmora_install(FILES cli/README.linux DESTINATION "${velmora_doc}" RENAME README)
velmora_install(FILES LICENSE DESTINATION "${velmora_doc}")

find_package(Git QUIET)
find_package(Python3 COMPONENTS Interpreter)
find_program(VELMORA_GZIP gzip)

set(VELMORA_DEB_MAINTAINER "the Velmora authors <velmora@example.org>" CACHE STRING
    "The Maintainer field of the Debian package")

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(velmora_arch amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(velmora_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^i.86$")
  set(velmora_arch i386)
else()
  set(velmora_arch "${CMAKE_SYSTEM_PROCESSOR}")
endif()

set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_PACKAGE_NAME velmora-export)
set(CPACK_PACKAGE_VENDOR "the Velmora authors")
set(CPACK_PACKAGE_CONTACT "${VELMORA_DEB_MAINTAINER}")
set(CPACK_PACKAGE_FILE_NAME "velmora-export-${PROJECT_VERSION}-linux-${velmora_arch}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "write a folder's hierarchy as one JSON document")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
# Stripped by linux-package-staged.cmake, which takes the sections
# CPack's strip leaves too.
set(CPACK_STRIP_FILES OFF)
# Only Velmora's own install rules.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};Velmora;ALL;/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${velmora_arch}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELMORA_DEB_MAINTAINER}")
# Depends from the shared libraries the program links (dpkg-shlibdeps,
# from dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The synopsis, CPACK_PACKAGE_DESCRIPTION_SUMMARY, comes before it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "velmora-export walks the folders below one folder and writes them as a\n"
    "single plain-ASCII JSON document: the folder's path as the only key, each\n"
    "subfolder a key whose value holds its own subfolders. The walk is shared\n"
    "among threads, the document streams while it is written and is the same\n"
    "for any number of threads, and an existing output file is replaced only\n"
    "once the new document is whole. Folders that cannot be read are named.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")

set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/linux-package-date.cmake")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/linux-package-staged.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/linux-package-written.cmake")
# What those scripts need, handed on through CPackConfig.cmake.
set(CPACK_VELMORA_GZIP "${VELMORA_GZIP}")
set(CPACK_VELMORA_STRIP "${CMAKE_STRIP}")
set(CPACK_VELMORA_PYTHON "${Python3_EXECUTABLE}")
set(CPACK_VELMORA_DEBIAN_TEXTS "${PROJECT_SOURCE_DIR}/cmake/debian")
set(CPACK_VELMORA_GIT "${GIT_EXECUTABLE}")
set(CPACK_VELMORA_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
include(CPack)
