# Finds libssh2 1.11.1 or later with libssh2_channel_has_exit_status and sets
# KR250_LIBSSH2 to the target to link.
#
# libssh2's own CMake package comes first (the prefix scripts/libssh2.sh
# builds, the Windows cross build, vcpkg), then pkg-config. Older libssh2 is
# refused: it has no chacha20-poly1305 or AES-GCM, no RSA-SHA2 host key
# signatures, no strict key exchange, and a fixed 60 s limit on every packet
# it waits for. A libssh2 without libssh2_channel_has_exit_status is refused
# too, which is every release up to now: our patch series
# (scripts/libssh2-patches), which scripts/libssh2.sh and windows/build.sh
# apply, adds it.
# Never the user package registry: a libssh2 built for another target (the
# Windows cross build) registers itself there.
set(KR250_LIBSSH2_MINIMUM 1.11.1)
if(WIN32)
  set(KR250_LIBSSH2_HOWTO "windows/build.sh builds one with our patches (scripts/libssh2-patches) and the program with it")
else()
  set(KR250_LIBSSH2_HOWTO "build one with our patches (scripts/libssh2-patches) by scripts/libssh2.sh and pass its prefix as -DCMAKE_PREFIX_PATH (scripts/build.sh does both)")
endif()

find_package(libssh2 ${KR250_LIBSSH2_MINIMUM} CONFIG QUIET
  NO_CMAKE_PACKAGE_REGISTRY NO_CMAKE_SYSTEM_PACKAGE_REGISTRY)
set(KR250_LIBSSH2_FOUND_AS "libssh2 ${libssh2_VERSION} of ${libssh2_DIR}")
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
  set(KR250_LIBSSH2_FOUND_AS "libssh2 ${LIBSSH2_VERSION} of pkg-config (${LIBSSH2_LINK_LIBRARIES})")
endif()

# The link check's result is cached only when it passes, so that a configure
# run after the libssh2 has been fixed checks again.
include(CheckCXXSymbolExists)
include(CMakePushCheckState)
cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_LIBRARIES ${KR250_LIBSSH2})
check_cxx_symbol_exists(libssh2_channel_has_exit_status libssh2.h KR250_LIBSSH2_HAS_EXIT_STATUS)
cmake_pop_check_state()
if(NOT KR250_LIBSSH2_HAS_EXIT_STATUS)
  unset(KR250_LIBSSH2_HAS_EXIT_STATUS CACHE)
  message(FATAL_ERROR "kr250-update needs a libssh2 that has libssh2_channel_has_exit_status, "
    "which the ${KR250_LIBSSH2_FOUND_AS} lacks: ${KR250_LIBSSH2_HOWTO}")
endif()
