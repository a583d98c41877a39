# The Windows zip: `cpack -G ZIP` makes pathgauge-<version>-win64.zip holding one folder with the
# program, the README, the manual as text, the Windows notes and the licence. Included by CMakeLists.txt in place of the Debian package.
# Also gives the exe its version resource and application manifest (Windows 10 and 11, UTF-8 as
# the process's code page), from the project's version.
set(PG_WIN_VERSION ${PROJECT_VERSION})
# Four numbers for the resource and the manifest: 0.1.0 is 0.1.0.0.
string(REGEX MATCHALL "[0-9]+" pg_win_parts "${PG_WIN_VERSION}")
list(APPEND pg_win_parts 0 0 0 0)
list(SUBLIST pg_win_parts 0 4 pg_win_parts)
list(JOIN pg_win_parts "," PG_WIN_VERSION_COMMAS)
list(JOIN pg_win_parts "." PG_WIN_VERSION4)
enable_language(RC)
set(PG_WIN_MANIFEST ${CMAKE_BINARY_DIR}/pathgauge.manifest)
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/pathgauge.manifest ${PG_WIN_MANIFEST} @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/pathgauge.rc.in
               ${CMAKE_BINARY_DIR}/pathgauge.rc @ONLY)
target_sources(pathgauge PRIVATE ${CMAKE_BINARY_DIR}/pathgauge.rc)
set_source_files_properties(${CMAKE_BINARY_DIR}/pathgauge.rc PROPERTIES
  OBJECT_DEPENDS ${PG_WIN_MANIFEST})
# The program enters at wmain(), which gets the command line in UTF-16 (src/main/main.cc).
target_link_options(pathgauge PRIVATE -municode)

# The manual page as plain UTF-8 text, for a system without man: rendered by groff (groff-base)
# at build time, without bold, underlining or hyphenation.
find_program(PG_GROFF groff REQUIRED)
set(PG_MANUAL_TEXT ${CMAKE_BINARY_DIR}/pathgauge.txt)
add_custom_command(OUTPUT ${PG_MANUAL_TEXT}
  COMMAND sh -c "\"$1\" -t -man -Tutf8 -rLL=78n -rHY=0 -P-cbou \"$2\" >\"$3\"" sh ${PG_GROFF}
          ${CMAKE_SOURCE_DIR}/man/pathgauge.1 ${PG_MANUAL_TEXT}
  DEPENDS ${CMAKE_SOURCE_DIR}/man/pathgauge.1
  VERBATIM)
add_custom_target(pg_manual_text ALL DEPENDS ${PG_MANUAL_TEXT})

install(TARGETS pathgauge RUNTIME DESTINATION .)
install(FILES README.md ${PG_MANUAL_TEXT} DESTINATION .)
if(EXISTS ${CMAKE_SOURCE_DIR}/docs/windows.md)
  install(FILES docs/windows.md DESTINATION .)
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/LICENSE)
  install(FILES LICENSE DESTINATION .)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME pathgauge)
set(CPACK_PACKAGE_VERSION ${PG_WIN_VERSION})
set(CPACK_PACKAGE_FILE_NAME pathgauge-${PG_WIN_VERSION}-win64)
set(CPACK_STRIP_FILES ON)
include(CPack)
