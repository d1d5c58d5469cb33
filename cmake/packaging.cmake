# The Debian package: `cpack -G DEB` in a build directory makes
# rapello_<version>_<arch>.deb holding the program, its manual page and its
# bash completion.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rapello)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "rapello maintainers <maintainers@rapello.dev>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "download one http or https resource over up to 20 byte ranges at once")
# Lines of the long description as dpkg shows them, under 80 columns.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "rapello fetches one http or https resource into one file over up to 20"
  "byte ranges at once, each on its own connection, with a live speed figure"
  "and one progress bar per part. Every answer is checked, transient faults"
  "are retried from the first missing byte, slow connections hand their work"
  "to fast ones, an interrupted download resumes where it stopped, and no"
  "existing file is ever overwritten. https servers are verified against"
  "root certificates built into the program.")

# Where the files land on the target system, whatever CMAKE_INSTALL_PREFIX the
# build directory was configured with (a developer's /usr/local included).
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# A symbol table helps nobody who installs the package.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps (package dpkg-dev) derives the libraries and their least
# versions from the binary itself, under the names of the distribution it
# is built on (libssl3 on Debian 12, libssl3t64 on Debian 13), which a fixed
# list would get wrong. The symbols do not show that the protocol options
# the program sets by name (CURLOPT_PROTOCOLS_STR) need libcurl 7.85: that
# floor is stated here, for both names of the package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85) | libcurl4t64 (>= 7.85)")

include(CPack)
