# The Debian package: `cmake --workflow --preset package` writes
# build-package/pipes_VERSION_amd64.deb. CPack installs everything into a
# staging folder under the prefix /usr, packaging/debian.cmake adds what
# Debian asks of a package beyond an install, and dpkg-shlibdeps finds the
# libraries the programs need. The package's programs are linked against
# the system's C library, not statically as a build from source is: each
# fix of Debian's libc6 then reaches them, as it reaches every other
# program on the system.
set(CPACK_GENERATOR DEB)
set(CPACK_VERBATIM_VARIABLES ON)  # the description's quotes reach the package as they are
set(CPACK_PACKAGE_NAME pipes)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Folders made by the install, whatever the umask of whoever packs.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
# For debian.cmake.
set(CPACK_PIPES_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_PIPES_BINARY_DIR ${CMAKE_BINARY_DIR})
set(CPACK_PIPES_STATIC ${pipes_static})

# pipes_VERSION_amd64.deb: a native package, with no Debian revision.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Set -DCPACK_DEBIAN_PACKAGE_MAINTAINER="Name <address>" to sign a build of your own.
if(NOT CPACK_DEBIAN_PACKAGE_MAINTAINER)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "pipes authors <pipes-authors@example.org>")
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "pipe and FIFO hand-offs to learn from, and a walkthrough of them")
# Read here: CPack would take CPACK_PACKAGE_DESCRIPTION_FILE's quotes as XML.
file(READ ${CMAKE_CURRENT_LIST_DIR}/description CPACK_DEBIAN_PACKAGE_DESCRIPTION)
# The C library, as the programs were linked against it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The walkthrough's: the versions it is tested with (Debian 12's).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3 (>= 3.11), strace (>= 6.1)")
# Only for the walkthrough's page, to step through a run.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS chromium)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
