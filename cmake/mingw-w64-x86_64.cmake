# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (packages
# g++-mingw-w64-x86-64-posix and its gcc).
#
# The posix thread model variant of the compilers is used: GCC 12's win32
# variant has no std::thread or std::mutex. The executables are linked
# statically, so that kr250-update.exe needs no DLL beside it (libstdc++,
# libgcc and winpthreads are linked in; only Windows' own DLLs remain).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KR250_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${KR250_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KR250_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KR250_MINGW_TRIPLE}-windres)

# Libraries and headers come from the mingw-w64 tree and from the prefixes
# named in CMAKE_PREFIX_PATH (the cross-built libssh2 and OpenSSL), never
# from the build machine's own /usr.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${KR250_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Programs built for Windows run on this machine under wine, if it is there
# (try_run and the like).
find_program(KR250_WINE NAMES wine)
if(KR250_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KR250_WINE}")
endif()
