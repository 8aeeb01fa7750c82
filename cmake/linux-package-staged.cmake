# CPack runs this after staging a package and before packing it. For both
# packages: the program stripped as Debian strips one (no symbols, and no
# .comment or .note section: the compiler's name and version are no use to
# anyone running it). For the deb, what Debian asks of a package:
#   - the manual page gzipped;
#   - the zsh completion in /usr/share/zsh/vendor-completions, where
#     Debian's zsh looks for a package's completions (the install's
#     share/zsh/site-functions is zsh's place below /usr/local);
#   - in /usr/share/doc/velmora-export: copyright, which holds the licence
#     (so no LICENSE beside it), the changelog, dated from
#     SOURCE_DATE_EPOCH as the entries are (linux-package-date.cmake), and
#     the README; the changelog gzipped, and any other document over 4 KiB
#     but copyright, as Debian's policy asks.
# Each gzip is -9n (no name, no time in the header), and what this writes
# is made 0644 (0755 for a folder), so the bytes depend neither on the
# build's umask nor its time.
if(NOT CPACK_GENERATOR MATCHES "^(DEB|TGZ)$")
  return()
endif()

set(root "${CPACK_TEMPORARY_DIRECTORY}")
set(file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(folder_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(NOT CPACK_VELMORA_STRIP)
  message(FATAL_ERROR "strip is needed to write the packages; CMake did not find it")
endif()
file(GLOB_RECURSE programs LIST_DIRECTORIES false "${root}/*")
list(FILTER programs INCLUDE REGEX "/bin/[^/]+$")
foreach(program IN LISTS programs)
  execute_process(COMMAND "${CPACK_VELMORA_STRIP}" --strip-all --remove-section=.comment
                          --remove-section=.note "${program}"
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot strip ${program}")
  endif()
endforeach()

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
  file(CHMOD "${file}.gz" PERMISSIONS ${file_mode})
endfunction()

# CPack makes the prefix's folders itself, before the install runs, under
# the umask.
set(usr "${root}${CPACK_PACKAGING_INSTALL_PREFIX}")
file(RELATIVE_PATH prefix "${root}" "${usr}")
string(REPLACE "/" ";" parts "${prefix}")
set(folder "${root}")
foreach(part IN LISTS parts)
  set(folder "${folder}/${part}")
  file(CHMOD "${folder}" PERMISSIONS ${folder_mode})
endforeach()
file(GLOB pages LIST_DIRECTORIES false "${usr}/share/man/man1/*.1")
foreach(page IN LISTS pages)
  velmora_gzip("${page}")
endforeach()

file(GLOB zsh LIST_DIRECTORIES false "${usr}/share/zsh/site-functions/*")
if(zsh)
  file(MAKE_DIRECTORY "${usr}/share/zsh/vendor-completions")
  file(CHMOD "${usr}/share/zsh/vendor-completions" PERMISSIONS ${folder_mode})
  foreach(completion IN LISTS zsh)
    get_filename_component(name "${completion}" NAME)
    file(RENAME "${completion}" "${usr}/share/zsh/vendor-completions/${name}")
  endforeach()
  file(GLOB left "${usr}/share/zsh/site-functions/*")
  if(NOT left)
    file(REMOVE_RECURSE "${usr}/share/zsh/site-functions")
  endif()
endif()

set(doc "${usr}/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}")
file(CHMOD "${doc}" PERMISSIONS ${folder_mode})
file(REMOVE "${doc}/LICENSE")
file(COPY_FILE "${CPACK_VELMORA_DEBIAN_TEXTS}/copyright" "${doc}/copyright")
file(CHMOD "${doc}/copyright" PERMISSIONS ${file_mode})
set(PROJECT_VERSION "${CPACK_PACKAGE_VERSION}")
set(VELMORA_DEB_MAINTAINER "${CPACK_DEBIAN_PACKAGE_MAINTAINER}")
# In the form Debian's changelog takes, in English whatever the locale.
string(TIMESTAMP VELMORA_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file("${CPACK_VELMORA_DEBIAN_TEXTS}/changelog" "${doc}/changelog" @ONLY)
velmora_gzip("${doc}/changelog")
file(GLOB documents LIST_DIRECTORIES false "${doc}/*")
foreach(document IN LISTS documents)
  file(SIZE "${document}" size)
  if(size GREATER 4096 AND NOT document MATCHES "/copyright$|\\.gz$")
    velmora_gzip("${document}")
  endif()
endforeach()
