# Cross-builds for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix). The posix
# thread variant: the win32 one of GCC 12 has no std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PG_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PG_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PG_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PG_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PG_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything static (libstdc++, libgcc, winpthreads), so the program needs no DLL beyond the
# system's own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest runs the test programs under wine where it is installed.
find_program(PG_WINE wine)
if(PG_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PG_WINE})
endif()
