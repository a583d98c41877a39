# Run by CPack between staging the files and building the .deb: Debian ships manual pages
# compressed with gzip -9n (no name, no time stamp, so builds are reproducible) and a
# changelog.Debian.gz beside the copyright file.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")

file(GLOB_RECURSE pages "${root}/${CPACK_PG_MANDIR}/man*/*.[0-9]")
foreach(page ${pages})
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${page} failed: ${status}")
  endif()
endforeach()

set(changelog "${root}/${CPACK_PG_DOCDIR}/changelog.Debian")
file(COPY_FILE "${CPACK_PG_CHANGELOG}" "${changelog}")
execute_process(COMMAND gzip -9nf "${changelog}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip ${changelog} failed: ${status}")
endif()
