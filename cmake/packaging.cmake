# The Debian package: what `cmake --install` puts where, and CPack's DEB
# generator (`cpack -G DEB` in the build directory; scripts/release.sh does
# it). Paths are relative to the prefix, /usr in the package.
include(GNUInstallDirs)

set(KR250_PACKAGE_MAINTAINER "kr250-update developers <kr250-update@example.com>"
    CACHE STRING "Maintainer field of the Debian package and its changelog entry")
set(KR250_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/kr250-update")
set(KR250_PACKAGING_DIR "${CMAKE_CURRENT_BINARY_DIR}/packaging")

# Debian's policy: manual pages and changelogs gzip-compressed at the highest
# level, without a time stamp or file name, so the same sources give the same
# package. The changelog entry is dated by SOURCE_DATE_EPOCH when it is set
# (scripts/release.sh sets it to the commit's time).
string(TIMESTAMP KR250_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP KR250_MAN_DATE "%Y-%m-%d" UTC)
configure_file(packaging/changelog.in "${KR250_PACKAGING_DIR}/changelog" @ONLY)
configure_file(packaging/copyright.in "${KR250_PACKAGING_DIR}/copyright" @ONLY)
configure_file(packaging/kr250-update.1.in "${KR250_PACKAGING_DIR}/kr250-update.1" @ONLY)
foreach(name IN ITEMS changelog kr250-update.1)
  add_custom_command(
    OUTPUT "${KR250_PACKAGING_DIR}/${name}.gz"
    COMMAND gzip -9nf -k "${KR250_PACKAGING_DIR}/${name}"
    DEPENDS "${KR250_PACKAGING_DIR}/${name}"
    VERBATIM)
endforeach()
add_custom_target(kr250_package_files ALL
  DEPENDS "${KR250_PACKAGING_DIR}/changelog.gz" "${KR250_PACKAGING_DIR}/kr250-update.1.gz")

install(TARGETS kr250-update RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${KR250_PACKAGING_DIR}/kr250-update.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES README.md "${KR250_PACKAGING_DIR}/copyright" "${KR250_PACKAGING_DIR}/changelog.gz"
        DESTINATION "${KR250_DOC_DIR}")
install(FILES packaging/lintian-overrides DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides"
        RENAME kr250-update)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kr250-update)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${KR250_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "update a KR250 device to a new software release over SSH")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KR250_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack puts the summary above this as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "kr250-update brings one networked KR250 device to a new software release.
Run in a directory that holds the release package WebserverKR250.tar.gz.gpg,
it uploads the package and a signing key file to the device by SCP, has the
device decrypt, unpack and install it, and reboots the device, printing one
status line per step. The device's host key is checked before the password
is sent.")
# The libraries the program is linked against, and their versions, as
# dpkg-shlibdeps finds them (libssh2 and the C++ runtime are linked in).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
