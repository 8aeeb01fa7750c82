# The release for Windows users: velmora-<version>-win32.zip with both
# programs, README.txt and LICENSE.txt. After the Windows build:
#   cmake --build --preset windows --target package
# The texts get CR LF line ends, which every Windows editor shows as lines.
set(velmora_package_texts "${CMAKE_BINARY_DIR}/package-texts")
configure_file(README.md "${velmora_package_texts}/README.txt" @ONLY NEWLINE_STYLE CRLF)
configure_file(LICENSE "${velmora_package_texts}/LICENSE.txt" @ONLY NEWLINE_STYLE CRLF)

install(TARGETS velmora velmora-export RUNTIME DESTINATION .)
install(FILES "${velmora_package_texts}/README.txt" "${velmora_package_texts}/LICENSE.txt" DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR "the Velmora authors")
set(CPACK_PACKAGE_FILE_NAME "velmora-${PROJECT_VERSION}-win32")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
# Only Velmora's own install rules; GoogleTest's are off.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};Velmora;ALL;/")
include(CPack)
