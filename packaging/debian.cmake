# Run by CPack once it has installed into its staging folder, before it
# packs (CPACK_PRE_BUILD_SCRIPTS): what Debian asks of a package that an
# install does not give. The manual pages compressed with gzip -9n (no
# name, no time: the same bytes each time); the changelog, whose latest
# entry must be the version packed, compressed likewise; and the copyright
# file in Debian's machine-readable form, made from LICENSE. Also, it drops
# the staging install's record from the build folder.
set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")
set(source "${CPACK_PIPES_SOURCE_DIR}")
set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The staging install noted its files and folders in the build folder as
# an install under /usr: the uninstall target would then remove the
# package's files from under dpkg.
file(REMOVE "${CPACK_PIPES_BINARY_DIR}/install_manifest.txt"
  "${CPACK_PIPES_BINARY_DIR}/install_created_dirs.txt")

if(CPACK_PIPES_STATIC)
  message(FATAL_ERROR "The programs are linked statically: a Debian package takes them linked "
    "against the system's C library (cmake --workflow --preset package, or -DPIPES_STATIC=OFF)")
endif()

file(STRINGS "${source}/packaging/changelog" latest LIMIT_COUNT 1)
if(NOT latest MATCHES "^${CPACK_PACKAGE_NAME} \\(([^)]+)\\) ")
  message(FATAL_ERROR "packaging/changelog does not begin with an entry: ${latest}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL CPACK_PACKAGE_VERSION)
  message(FATAL_ERROR "packaging/changelog's latest entry is ${CMAKE_MATCH_1}, project(VERSION) "
    "is ${CPACK_PACKAGE_VERSION}: give ${CPACK_PACKAGE_VERSION} an entry")
endif()
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${source}/packaging/changelog" "${doc}/changelog")

# LICENSE is the MIT licence: its title, its copyright line, its text.
file(READ "${source}/LICENSE" licence)
if(NOT licence MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(.+[^\n])\n*$")
  message(FATAL_ERROR "LICENSE is not the MIT licence as packaging/debian.cmake reads it")
endif()
set(holders "${CMAKE_MATCH_1}")
# Its paragraphs as one field: each line indented, a blank one as " .".
string(REPLACE "\n\n" "\n.\n" text "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " text "${text}")
file(WRITE "${doc}/copyright" "\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${CPACK_PACKAGE_NAME}
Comment: Expat is this form's name for the MIT licence, the text of
 LICENSE: other licences too have been called MIT.

Files: *
Copyright: ${holders}
License: Expat

License: Expat
 ${text}
")

file(GLOB pages "${root}/share/man/man1/*.1")
execute_process(COMMAND gzip -9n ${pages} "${doc}/changelog" COMMAND_ERROR_IS_FATAL ANY)
file(GLOB written "${doc}/*" "${root}/share/man/man1/*")
file(CHMOD ${written} PERMISSIONS ${readable})
