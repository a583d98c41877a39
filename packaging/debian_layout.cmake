# Run by CPack between staging the files and building the .deb, to lay them out as Debian packages
# do: the binary stripped of its symbols and of the compiler's .comment and .note notes, manual
# pages compressed with gzip -9n (no name, no time stamp, so builds are reproducible), a
# changelog.Debian.gz beside the copyright file, lintian's overrides for this package, and Debian's
# modes throughout.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed: ${status} ${error}")
  endif()
endfunction()

if(NOT CPACK_PG_STRIP)
  message(FATAL_ERROR "no strip program found: the package would ship its symbols")
endif()
run("${CPACK_PG_STRIP}" --remove-section=.comment --remove-section=.note
    "${root}/${CPACK_PG_BINDIR}/pathgauge")

file(GLOB_RECURSE pages "${root}/${CPACK_PG_MANDIR}/man*/*.[0-9]")
foreach(page ${pages})
  run(gzip -9nf "${page}")
endforeach()

set(changelog "${root}/${CPACK_PG_DOCDIR}/changelog.Debian")
file(COPY_FILE "${CPACK_PG_CHANGELOG}" "${changelog}")
run(gzip -9nf "${changelog}")

set(overrides "${root}/share/lintian/overrides")
file(MAKE_DIRECTORY "${overrides}")
file(COPY_FILE "${CPACK_PG_OVERRIDES}" "${overrides}/pathgauge")

# Debian's modes on every entry, whatever the umask and the source tree's (a tarball unpacked as
# root keeps its group-writable ones): 0755 for folders and programs, 0644 for every other file.
file(GLOB_RECURSE files "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
file(GLOB_RECURSE dirs LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
list(REMOVE_ITEM dirs ${files})
file(GLOB programs "${root}/${CPACK_PG_BINDIR}/*")
file(CHMOD ${files} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(CHMOD "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" ${dirs} ${programs}
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                 WORLD_EXECUTE)
