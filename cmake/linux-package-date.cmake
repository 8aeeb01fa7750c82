# CPack reads this before it writes each package: the archives' entries are
# dated from SOURCE_DATE_EPOCH, so it is set here, when it is not set
# already, to the commit's date, and two builds of one commit give the
# same bytes.
include("${CMAKE_CURRENT_LIST_DIR}/source-date-epoch.cmake")
velmora_source_date_epoch(epoch "${CPACK_VELMORA_GIT}" "${CPACK_VELMORA_SOURCE_DIR}")
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
