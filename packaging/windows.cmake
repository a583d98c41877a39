# The Windows zip: `cpack -G ZIP` makes pathgauge-<version>-win64.zip holding one folder with the
# program, the README and the licence. Included by CMakeLists.txt in place of the Debian package.
install(TARGETS pathgauge RUNTIME DESTINATION .)
install(FILES README.md DESTINATION .)
if(EXISTS ${CMAKE_SOURCE_DIR}/LICENSE)
  install(FILES LICENSE DESTINATION .)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME pathgauge)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME pathgauge-${PROJECT_VERSION}-win64)
set(CPACK_STRIP_FILES ON)
include(CPack)
