# The install rules of the Linux build: `cmake --install` puts the program, its manual page, the
# copyright file and the bash completion in the usual places below the prefix. Folders it makes
# get mode 0755 whatever the umask, as the system's own do.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(GNUInstallDirs)

# bash-completion loads a command's completion from <data dir>/bash-completion/completions/<name>
# the first time it is needed, for every data dir in XDG_DATA_DIRS (by default /usr/local/share
# and /usr/share). Its pkg-config file names that folder; taken relative to its prefix, the same
# folder below our own prefix is where it looks for /usr/local and /usr alike.
set(pg_completions share/bash-completion/completions)
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_get_variable(pg_bc_prefix bash-completion prefix)
  pkg_get_variable(pg_bc_dir bash-completion completionsdir)
  string(LENGTH "${pg_bc_prefix}/" pg_n)
  string(SUBSTRING "${pg_bc_dir}" 0 ${pg_n} pg_head)
  if(pg_bc_prefix AND pg_head STREQUAL "${pg_bc_prefix}/")
    string(SUBSTRING "${pg_bc_dir}" ${pg_n} -1 pg_completions)
  endif()
endif()
set(PG_BASH_COMPLETION_DIR ${pg_completions} CACHE STRING
    "Folder of the bash completion, relative to the install prefix unless absolute")
# The folders that an install makes, deepest first, in install_dirs.txt beside the manifest of its
# files, so that the undo can remove them and leave the folders that were already there. Written
# before any file goes in, and only for an install into the system (no DESTDIR; the package's
# staging install is one).
set(pg_record [=[
  if("$ENV{DESTDIR}" STREQUAL "" AND NOT CMAKE_INSTALL_PREFIX MATCHES "/_CPack_Packages/")
    set(pg_made "")
    foreach(pg_dir @pg_dirs@)
      if(NOT IS_ABSOLUTE "${pg_dir}")
        set(pg_dir "${CMAKE_INSTALL_PREFIX}/${pg_dir}")
      endif()
      while(NOT EXISTS "${pg_dir}")
        list(FIND pg_made "${pg_dir}" pg_at)  # not IN_LIST: install scripts run with old policies
        if(NOT pg_at EQUAL -1)
          break()
        endif()
        list(APPEND pg_made "${pg_dir}")
        get_filename_component(pg_dir "${pg_dir}" DIRECTORY)
      endwhile()
    endforeach()
    list(SORT pg_made ORDER DESCENDING)
    list(JOIN pg_made "\n" pg_text)
    if(pg_made)
      string(APPEND pg_text "\n")
    endif()
    file(WRITE "@CMAKE_BINARY_DIR@/install_dirs.txt" "${pg_text}")
  endif()
]=])
set(pg_dirs ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR}/man1 ${CMAKE_INSTALL_DOCDIR}
    ${PG_BASH_COMPLETION_DIR})
string(CONFIGURE "${pg_record}" pg_record @ONLY)
install(CODE "${pg_record}")

install(TARGETS pathgauge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/pathgauge.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(FILES ${PROJECT_SOURCE_DIR}/completion/pathgauge DESTINATION ${PG_BASH_COMPLETION_DIR})

# With PG_SETCAP the installed binary gets the capability for the raw socket, as the package's
# postinst gives it. The user asked for it, so an install that cannot grant it fails rather than
# leaving a binary that ordinary users may not be able to run.
option(PG_SETCAP "cmake --install grants the installed binary cap_net_raw+ep (setcap; needs root)"
       OFF)
if(PG_SETCAP)
  find_program(PG_SETCAP_PROGRAM setcap PATHS /usr/sbin /sbin)
  if(NOT PG_SETCAP_PROGRAM)
    message(FATAL_ERROR "PG_SETCAP=ON needs setcap (Debian package libcap2-bin)")
  endif()
  set(pg_setcap_code [=[
    set(pg_bin "@CMAKE_INSTALL_BINDIR@/pathgauge")
    if(NOT IS_ABSOLUTE "${pg_bin}")
      set(pg_bin "${CMAKE_INSTALL_PREFIX}/${pg_bin}")
    endif()
    set(pg_bin "$ENV{DESTDIR}${pg_bin}")
    message(STATUS "Granting cap_net_raw+ep: ${pg_bin}")
    execute_process(COMMAND "@PG_SETCAP_PROGRAM@" cap_net_raw+ep "${pg_bin}"
                    RESULT_VARIABLE pg_status ERROR_VARIABLE pg_error)
    if(NOT pg_status EQUAL 0)
      message(FATAL_ERROR "setcap cap_net_raw+ep ${pg_bin} failed: ${pg_status} ${pg_error}"
              "It needs root (CAP_SETFCAP) and a filesystem that holds capabilities; "
              "configure with -DPG_SETCAP=OFF to install without it.")
    endif()
  ]=])
  string(CONFIGURE "${pg_setcap_code}" pg_setcap_code @ONLY)
  # A component of its own, so that the package (whose postinst does this) leaves it out.
  install(CODE "${pg_setcap_code}" COMPONENT setcap)
endif()
