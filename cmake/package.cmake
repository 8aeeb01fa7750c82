# The release for Windows users: velmora-<version>-win32.zip with both
# programs, README.txt and LICENSE.txt. After the Windows build:
#   cmake --build --preset windows --target package
# README.txt is the one for the people who unpack the zip on Windows
# (resources/README.txt; README.md is the developers'). The texts get CR LF
# line ends, which every Windows editor shows as lines.
#
# The zip is the same bytes from every build of one commit, wherever and
# whenever it is built: the programs are stripped without a new PE time
# stamp (package-strip.cmake), and the archive is written again with its
# entries in name order, dated from SOURCE_DATE_EPOCH or else the commit, and
# without owners or Unix modes (package-zip.cmake).
set(velmora_package_texts "${CMAKE_BINARY_DIR}/package-texts")
configure_file(resources/README.txt "${velmora_package_texts}/README.txt" @ONLY NEWLINE_STYLE CRLF)
configure_file(LICENSE "${velmora_package_texts}/LICENSE.txt" @ONLY NEWLINE_STYLE CRLF)

install(TARGETS velmora velmora-export RUNTIME DESTINATION .)
install(FILES "${velmora_package_texts}/README.txt" "${velmora_package_texts}/LICENSE.txt" DESTINATION .)

find_package(Python3 COMPONENTS Interpreter)
find_package(Git QUIET)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR "the Velmora authors")
set(CPACK_PACKAGE_FILE_NAME "velmora-${PROJECT_VERSION}-win32")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
# CPack's own strip writes the time of the build into each PE header.
set(CPACK_STRIP_FILES OFF)
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/package-strip.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/package-zip.cmake")
# What those scripts need, handed on through CPackConfig.cmake.
set(CPACK_VELMORA_STRIP "${CMAKE_STRIP}")
set(CPACK_VELMORA_PYTHON "${Python3_EXECUTABLE}")
set(CPACK_VELMORA_GIT "${GIT_EXECUTABLE}")
set(CPACK_VELMORA_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
# Only Velmora's own install rules; GoogleTest's are off.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};Velmora;ALL;/")
include(CPack)
