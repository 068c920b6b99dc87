# Installation and packages.
#
#   cmake --install build --prefix P     P/bin/ysend, its manual page, and
#                                        README, licence and an example
#                                        Config.ini in P/share/doc/ysend
#   cmake --build build --target package            ysend_<version>_<arch>.deb
#   cmake --build build-windows --target package    ysend-<version>-win64.zip
#
# The version comes from project(); devsim and the tests are never installed.

set(YSEND_MAINTAINER "ysend developers <ysend@example.org>")

set(CPACK_PACKAGE_NAME ysend)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the ysend developers")
set(CPACK_PACKAGE_CONTACT "${YSEND_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "send a file to a device over a serial port with YMODEM")
# One paragraph, wrapped as the Debian control file shows it.
set(CPACK_PACKAGE_DESCRIPTION [[
ysend sends one file over a serial port to an embedded device that receives
it with YMODEM (CRC-16, 1024-byte blocks), such as a bootloader in receive
mode or U-Boot's loady. It prints the progress and the outcome, then shows
everything the device writes, so that its boot log can be watched. The
settings come from a Config.ini file, from console prompts or from the command
line, and a command-line run ends with an exit status that scripts can test.]])
set(CPACK_STRIP_FILES ON)
# Directories made while staging a package get these whatever the umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# No source package: the sources are the repository.
set(CPACK_SOURCE_GENERATOR "")

file(READ ${PROJECT_SOURCE_DIR}/LICENSE YSEND_LICENSE_TEXT)
string(STRIP "${YSEND_LICENSE_TEXT}" YSEND_LICENSE_TEXT)

if(WIN32)
  # The zip for Windows: ysend.exe, README.txt and Config.ini.example side by
  # side, the text files with CR LF line ends so that Notepad shows them
  # right. README.txt is made from README.md at every build that changed it
  # (cmake/readme_txt.cmake), with the licence at its end.
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/README.txt
    COMMAND ${CMAKE_COMMAND} -DREADME=${PROJECT_SOURCE_DIR}/README.md
            -DTEMPLATE=${PROJECT_SOURCE_DIR}/packaging/README.txt.in
            -DLICENSE=${PROJECT_SOURCE_DIR}/LICENSE -DPROJECT_VERSION=${PROJECT_VERSION}
            -DOUTPUT=${CMAKE_CURRENT_BINARY_DIR}/README.txt
            -P ${PROJECT_SOURCE_DIR}/cmake/readme_txt.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/README.txt.in
            ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/cmake/readme_txt.cmake
    VERBATIM)
  add_custom_target(readme_txt ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/README.txt)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/Config.ini.example Config.ini.example
                 @ONLY NEWLINE_STYLE CRLF)
  install(TARGETS ysend RUNTIME DESTINATION .)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt
                ${CMAKE_CURRENT_BINARY_DIR}/Config.ini.example
          DESTINATION .)

  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_PACKAGE_FILE_NAME ysend-${PROJECT_VERSION}-win64)
  else()
    set(CPACK_PACKAGE_FILE_NAME ysend-${PROJECT_VERSION}-win32)
  endif()
  set(CPACK_GENERATOR ZIP)
  # Explorer's "Extract All" already makes a folder named after the zip.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  include(CPack)
  return()
endif()

include(GNUInstallDirs)
set(YSEND_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/ysend)

configure_file(${PROJECT_SOURCE_DIR}/docs/ysend.1.in ysend.1 @ONLY)

# What every installation gets, also the Debian package.
install(TARGETS ysend RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/Config.ini.example
        DESTINATION ${YSEND_DOC_DIR} COMPONENT documentation)
# A plain installation gets the manual page and the licence as they are; the
# Debian package gets them in Debian's form instead (below).
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ysend.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT manual)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${YSEND_DOC_DIR} COMPONENT licence)

find_program(GZIP_PROGRAM gzip)
find_program(DPKG_PROGRAM dpkg)
if(NOT GZIP_PROGRAM OR NOT DPKG_PROGRAM)
  message(STATUS "No Debian package: it needs gzip and dpkg")
  return()
endif()

# The Debian changelog's latest entry must name this version, so that a new
# version cannot be packaged without its entry.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog YSEND_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT YSEND_CHANGELOG_TOP MATCHES "^ysend \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: the first entry is not for version "
                      "${PROJECT_VERSION}: ${YSEND_CHANGELOG_TOP}")
endif()

# /usr/share/doc/ysend/copyright in Debian's machine-readable format, made
# from LICENSE: its copyright line, then the licence text as the paragraph of
# the License field (each line indented, blank lines written as " .").
if(NOT YSEND_LICENSE_TEXT MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(.*)$")
  message(FATAL_ERROR "LICENSE: no line \"Copyright (c) ...\" followed by the licence text")
endif()
set(YSEND_COPYRIGHT "${CMAKE_MATCH_1}")
set(YSEND_LICENSE_PARAGRAPHS "${CMAKE_MATCH_2}")
string(REPLACE "\n\n" "\n.\n" YSEND_LICENSE_PARAGRAPHS "${YSEND_LICENSE_PARAGRAPHS}")
string(REPLACE "\n" "\n " YSEND_LICENSE_PARAGRAPHS " ${YSEND_LICENSE_PARAGRAPHS}")
set(debian_dir ${CMAKE_CURRENT_BINARY_DIR}/debian)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in ${debian_dir}/copyright @ONLY)

# Debian wants the manual page and the changelog compressed with gzip -9n
# (no name or time stamp, so the same sources give the same package). The
# package is made here from our own tree, with no Debian revision in its
# version, so it is a native package and its changelog is changelog.gz.
add_custom_command(
  OUTPUT ${debian_dir}/ysend.1.gz ${debian_dir}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_BINARY_DIR}/ysend.1 ${debian_dir}/ysend.1
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
          ${debian_dir}/changelog
  COMMAND ${GZIP_PROGRAM} -9nf ${debian_dir}/ysend.1 ${debian_dir}/changelog
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/ysend.1 ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  VERBATIM)
add_custom_target(debian_files ALL
                  DEPENDS ${debian_dir}/ysend.1.gz ${debian_dir}/changelog.gz)
install(FILES ${debian_dir}/ysend.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${debian_dir}/copyright ${debian_dir}/changelog.gz
        DESTINATION ${YSEND_DOC_DIR} COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The package: the program, the documentation and the Debian forms of the
# manual page and the licence, without the plain ones.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};ysend;program;/"
    "${CMAKE_BINARY_DIR};ysend;documentation;/"
    "${CMAKE_BINARY_DIR};ysend;debian;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${YSEND_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
