# The Debian package: `cmake --build <build> --target package` (or cpack in
# the build folder) makes quillmar_<version>_amd64.deb of what `cmake
# --install` lays out under /usr. Its dependencies are the shared libraries of
# its programs (dpkg-shlibdeps) and what it reaches at run time (below); the
# Node.js that the Solvan host runs on is the pinned runtime in
# share/quillmar/solvan-host/node, so none is asked for.
# Needs Desktop.cmake first (the version).

# Debian orders a pre-release before its release with "~".
string(REPLACE "-" "~" QUILLMAR_DEBIAN_VERSION "${QUILLMAR_VERSION_TEXT}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmar)
set(CPACK_PACKAGE_VERSION ${QUILLMAR_DEBIAN_VERSION})
set(CPACK_PACKAGE_VENDOR "Solvan Loom")
set(CPACK_PACKAGE_CONTACT "Solvan Loom <quillmar@solvanloom.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quillmar for Solvan: work with the coding agent Pi in Journeys")
set(CPACK_PACKAGE_DESCRIPTION "Quillmar is a desktop application in which one person works with the coding agent Pi \
over long conversations, organised by Journeys kept in a Solvan home, each exchange delivered durably to that home.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The install runs with DESTDIR and the package's own prefix, so what is
# written at install time (the desktop entry's Exec) names /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beside the libraries: the trust store of its HTTPS requests, and the sound
# server's source that dictation records from.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gstreamer1.0-pipewire | gstreamer1.0-pulseaudio")
# Fast to make and to unpack; dpkg reads it since Debian 12.
set(CPACK_DEBIAN_COMPRESSION_TYPE zstd)
include(CPack)
