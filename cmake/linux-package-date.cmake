# CPack reads this before it writes each package: the archives' entries are
# dated from SOURCE_DATE_EPOCH, so when it is not set it is set here to the
# commit's date (else 1980-01-01, for a source tree outside git), and two
# builds of one commit give the same bytes.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(epoch "")
  if(CPACK_VELMORA_GIT)
    execute_process(COMMAND "${CPACK_VELMORA_GIT}" -C "${CPACK_VELMORA_SOURCE_DIR}" log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                    RESULT_VARIABLE failed)
    if(failed)
      set(epoch "")
    endif()
  endif()
  if(epoch STREQUAL "")
    set(epoch 315532800)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
