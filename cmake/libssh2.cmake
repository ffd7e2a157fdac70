# Finds libssh2 1.11.1 or later and sets KR250_LIBSSH2 to the target to link.
#
# libssh2's own CMake package comes first (the prefix scripts/libssh2.sh
# builds, vcpkg, the Windows cross build), then pkg-config (a system whose own
# libssh2 is recent enough, e.g. Debian 13). Older libssh2 is refused: it has
# no chacha20-poly1305 or AES-GCM, no RSA-SHA2 host key signatures, no strict
# key exchange, and a fixed 60 s limit on every packet it waits for.
# Never the user package registry: a libssh2 built for another target (the
# Windows cross build) registers itself there.
set(KR250_LIBSSH2_MINIMUM 1.11.1)
set(KR250_LIBSSH2_HOWTO "build it with scripts/libssh2.sh and pass its prefix as -DCMAKE_PREFIX_PATH (scripts/build.sh does both)")

find_package(libssh2 ${KR250_LIBSSH2_MINIMUM} CONFIG QUIET
  NO_CMAKE_PACKAGE_REGISTRY NO_CMAKE_SYSTEM_PACKAGE_REGISTRY)
if(TARGET libssh2::libssh2_static)
  set(KR250_LIBSSH2 libssh2::libssh2_static)
elseif(TARGET libssh2::libssh2)
  set(KR250_LIBSSH2 libssh2::libssh2)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBSSH2 QUIET IMPORTED_TARGET GLOBAL "libssh2>=${KR250_LIBSSH2_MINIMUM}")
  if(NOT LIBSSH2_FOUND)
    message(FATAL_ERROR "kr250-update needs libssh2 ${KR250_LIBSSH2_MINIMUM} or later: ${KR250_LIBSSH2_HOWTO}")
  endif()
  set(KR250_LIBSSH2 PkgConfig::LIBSSH2)
endif()
