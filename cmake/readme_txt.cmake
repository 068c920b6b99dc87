# Makes the Windows zip's README.txt from README.md when the package is
# built, so that it cannot fall behind the README: the README's sections for
# users, as plain text, in the frame of packaging/README.txt.in, with CR LF
# line ends so that Notepad shows them right.
#
#   cmake -DREADME=README.md -DTEMPLATE=packaging/README.txt.in
#         -DLICENSE=LICENSE -DPROJECT_VERSION=1.0.0 -DOUTPUT=README.txt
#         -P cmake/readme_txt.cmake

cmake_minimum_required(VERSION 3.25)

foreach(variable README TEMPLATE LICENSE PROJECT_VERSION OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "readme_txt.cmake: ${variable} is not set")
  endif()
endforeach()

# Sections for those who build, test or change ysend, or that need Linux.
set(left_out "The demo" "Try it on a real bootloader" "Building" "Windows" "Layout" "Licence")

file(READ "${README}" readme)
# What stands before the first section, the title and the commands that
# build and test, is for developers as well.
string(FIND "${readme}" "\n## " at)
if(at EQUAL -1)
  message(FATAL_ERROR "readme_txt.cmake: ${README} has no sections")
endif()
string(SUBSTRING "${readme}" ${at} -1 rest)
set(kept "")
while(NOT rest STREQUAL "")
  # rest starts with "\n## Title"; the section runs to the next one.
  string(SUBSTRING "${rest}" 1 -1 after)
  string(FIND "${after}" "\n## " next)
  if(next EQUAL -1)
    set(section "${after}")
    set(rest "")
  else()
    string(SUBSTRING "${after}" 0 ${next} section)
    string(SUBSTRING "${after}" ${next} -1 rest)
  endif()
  string(REGEX MATCH "^## ([^\n]*)" heading "${section}")
  if(NOT CMAKE_MATCH_1 IN_LIST left_out)
    string(APPEND kept "${section}\n")
  endif()
endwhile()

# Links as plain text: a link within the README is its text, a web link its
# text and address, a link to a file of the repository its text.
string(REGEX REPLACE "\\[([^]]*)\\]\\(#[^)\n]*\\)" "\\1" kept "${kept}")
string(REGEX REPLACE "\\[([^]]*)\\]\\((https?:[^)\n]*)\\)" "\\1 (\\2)" kept "${kept}")
string(REGEX REPLACE "\\[([^]]*)\\]\\([^)\n]*\\)" "\\1" kept "${kept}")
string(STRIP "${kept}" kept)

file(READ "${LICENSE}" licence)
string(STRIP "${licence}" licence)

# configure_file changes the line ends of the template only.
string(REPLACE "\n" "\r\n" YSEND_README_TEXT "${kept}")
string(REPLACE "\n" "\r\n" YSEND_LICENSE_TEXT "${licence}")
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY NEWLINE_STYLE CRLF)
