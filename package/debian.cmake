# The Debian package's own documents, made from the project's files, and the rules that install
# them with the programs:
#   copyright            the machine-readable copyright file, generated from LICENSE
#   changelog.Debian.gz  package/changelog, compressed (its first entry names the package version)
#   man1/*.1.gz          the manual pages (made in doc/), compressed with gzip -9n as Debian
#                        policy asks
# They are installed by cmake --install as well, so the package is exactly what an install
# makes: the documents in share/doc/serial-tools/, the pages in share/man/man1/.

# Writes OUTPUT, the copyright file in the Debian machine-readable format, from the MIT licence
# in LICENSE_FILE: its "Copyright ..." line gives the holders, the text after it the licence.
function(serial_tools_debian_copyright license_file output)
  file(READ ${license_file} license)
  if(NOT license MATCHES "\nCopyright ([^\n]+)\n\n(.*)$")
    message(FATAL_ERROR "${license_file}: no \"Copyright\" line followed by the licence text")
  endif()
  set(holders ${CMAKE_MATCH_1})
  string(STRIP "${CMAKE_MATCH_2}" text)
  # One space before each line, a lone "." for an empty one.
  string(REGEX REPLACE "\n\n" "\n.\n" text "${text}")
  string(REPLACE "\n" "\n " text " ${text}")
  file(WRITE ${output}.new "\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${SERIAL_TOOLS_PACKAGE}
Upstream-Contact: ${CPACK_PACKAGE_CONTACT}

Files: *
Copyright: ${holders}
License: Expat
${text}
")
  configure_file(${output}.new ${output} COPYONLY)  # touched only when it changed
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${license_file})
endfunction()

# The first line of CHANGELOG must name this version of the package.
function(serial_tools_check_changelog changelog version)
  file(STRINGS ${changelog} first LIMIT_COUNT 1)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
  if(NOT first MATCHES "^${SERIAL_TOOLS_PACKAGE} \\(([^)]+)\\) ")
    message(FATAL_ERROR "${changelog}: the first line is no changelog entry: ${first}")
  endif()
  if(NOT CMAKE_MATCH_1 STREQUAL version)
    message(FATAL_ERROR "${changelog}: the newest entry is ${CMAKE_MATCH_1}, the package is "
                        "${version}; add an entry for ${version}")
  endif()
endfunction()

# gzip -9n SOURCE into OUTPUT (no name, no time stamp: the same bytes on every build).
function(serial_tools_gzip source output)
  get_filename_component(folder ${output} DIRECTORY)
  string(REGEX REPLACE "\\.gz$" "" plain ${output})
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${plain}
    COMMAND gzip -9nf ${plain}
    DEPENDS ${source}
    COMMENT "Compressing ${source}"
    VERBATIM)
endfunction()
