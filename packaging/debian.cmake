# The Debian package of the Linux build: `cpack -G DEB` packs what packaging/install.cmake
# installs, rooted at /usr, with a postinst that grants the capability, a changelog and lintian's
# overrides (packaging/debian_layout.cmake lays them out).
set(CPACK_PACKAGE_NAME pathgauge)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live view of the network path to an IPv4 host")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "PathGauge traces the path to one IPv4 host over and over with ICMP Echo\n"
       "Requests and shows, in a full-screen table redrawn five times a second, who\n"
       "answered at each hop, its reverse name, the loss, the round-trip times and a\n"
       "strip of the latest results.\n"
       "\n"
       "The package grants the program the capability for raw ICMP sockets, so that\n"
       "ordinary users can run it; the program gives up every right once its socket\n"
       "is open.")
# Whoever builds the package maintains it: packagers set their own name and address.
set(PG_MAINTAINER "PathGauge packager <packager@example.org>" CACHE STRING
    "Maintainer of the Debian package: \"Name <address>\"")
set(CPACK_PACKAGE_CONTACT "${PG_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PG_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Only the default component: the setcap step (packaging/install.cmake) is for `cmake --install`
# alone.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};pathgauge;Unspecified;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)  # the postinst's user; shlibdeps adds the libraries
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS libcap2-bin)  # setcap, for the postinst
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(PG_PACKAGE_BINARY "${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/pathgauge")
# The comment of the user the postinst makes: the postrm removes only a user that bears it.
set(PG_PACKAGE_USER_COMMENT "PathGauge, once it gives up root")
configure_file(${PROJECT_SOURCE_DIR}/packaging/postinst.in packaging/postinst @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/postrm.in packaging/postrm @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_BINARY_DIR}/packaging/postinst"
    "${CMAKE_BINARY_DIR}/packaging/postrm")
string(TIMESTAMP PG_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in packaging/changelog @ONLY)
# Strips the binary, compresses the manual page and adds the changelog and lintian's overrides in
# the staging tree, as Debian packages do. CPack hands only CPACK_* variables on to that script.
set(CPACK_PG_CHANGELOG "${CMAKE_BINARY_DIR}/packaging/changelog")
set(CPACK_PG_OVERRIDES "${PROJECT_SOURCE_DIR}/packaging/lintian-overrides")
set(CPACK_PG_STRIP "${CMAKE_STRIP}")
set(CPACK_PG_BINDIR "${CMAKE_INSTALL_BINDIR}")
set(CPACK_PG_DOCDIR "${CMAKE_INSTALL_DOCDIR}")
set(CPACK_PG_MANDIR "${CMAKE_INSTALL_MANDIR}")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/debian_layout.cmake")
include(CPack)
