# velmora_source_date_epoch(OUT GIT SOURCE_DIR): the date a release's
# entries carry, in seconds since 1970: SOURCE_DATE_EPOCH when it is set,
# else the commit's date, else 1980-01-01 (the earliest a zip can hold; a
# source tree outside git). The package scripts include it.
function(velmora_source_date_epoch out git source_dir)
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  if(epoch STREQUAL "" AND git)
    execute_process(COMMAND "${git}" -C "${source_dir}" log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                    RESULT_VARIABLE failed)
    if(failed)
      set(epoch "")
    endif()
  endif()
  if(epoch STREQUAL "")
    set(epoch 315532800)
  endif()
  set(${out} "${epoch}" PARENT_SCOPE)
endfunction()
