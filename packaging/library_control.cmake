# Run by CPack once it has made the packages (CPACK_POST_BUILD_SCRIPTS, see cpack.cmake): puts the
# library's Debian package's control files as Debian wants them, where CPack's DEB generator
# writes them otherwise:
# - takes out the postinst and postrm that CPack writes for every package with shared libraries
#   in /usr/lib. They only call ldconfig, which the package's dpkg trigger (packaging/triggers,
#   "activate-noawait ldconfig") does instead, as Debian's policy asks. A script that holds
#   anything else fails the packaging, so nothing is dropped unseen.
# - takes out of its shlibs file the platform libraries in their private folder
#   (CPACK_RSAAPI_PLATFORM_LIBDIR, set in cpack.cmake): no other package may link them, so no
#   other package's dependency may come from them.
# The package is rebuilt with dpkg-deb from its own unpacked tree.

if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

# What CPack writes, blanks folded: ldconfig when configured, or when removed.
set(ldconfig_script_postinst [[^#!/bin/sh set -e if \[ "\$1" = "configure" \]; then ldconfig fi $]])
set(ldconfig_script_postrm [[^#!/bin/sh set -e if \[ "\$1" = "remove" \]; then ldconfig fi $]])

set(compression "${CPACK_DEBIAN_COMPRESSION_TYPE}")
if(compression STREQUAL "")
  set(compression gzip)
endif()
if(NOT compression MATCHES "^(gzip|xz|zstd|none)$")
  message(FATAL_ERROR "library_control.cmake: dpkg-deb cannot compress with ${compression}")
endif()

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  if(NOT name MATCHES "^${CPACK_DEBIAN_LIBRARY_PACKAGE_NAME}_.*\\.deb$")
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${deb}" "${tree}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-deb could not unpack ${name}")
  endif()

  if(NOT EXISTS "${tree}/DEBIAN/triggers")
    message(FATAL_ERROR "${name} has no triggers file: its ldconfig calls must stay")
  endif()
  foreach(script postinst postrm)
    set(file "${tree}/DEBIAN/${script}")
    if(NOT EXISTS "${file}")
      continue()
    endif()
    file(READ "${file}" text)
    string(REGEX REPLACE "[ \t\n]+" " " folded "${text}")
    if(NOT folded MATCHES "${ldconfig_script_${script}}")
      message(FATAL_ERROR "${name}'s ${script} does more than call ldconfig; not taken out:\n${text}")
    endif()
    file(REMOVE "${file}")
  endforeach()

  # The shlibs file without the private libraries; its line "NAME SOVERSION PACKAGE (...)"
  # names the library NAME.so.SOVERSION.
  set(shlibs "${tree}/DEBIAN/shlibs")
  if(CPACK_RSAAPI_PLATFORM_LIBDIR AND EXISTS "${shlibs}")
    file(STRINGS "${shlibs}" lines)
    set(public "")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "^([^ ]+) ([^ ]+) ")
        message(FATAL_ERROR "${name}'s shlibs has a line that names no library: ${line}")
      endif()
      if(NOT EXISTS "${tree}${CPACK_RSAAPI_PLATFORM_LIBDIR}/${CMAKE_MATCH_1}.so.${CMAKE_MATCH_2}")
        string(APPEND public "${line}\n")
      endif()
    endforeach()
    if(public STREQUAL "")
      message(FATAL_ERROR "${name}'s shlibs names no public library:\n${lines}")
    endif()
    file(WRITE "${shlibs}" "${public}")
  endif()

  # The files are root's in the package, whoever runs the packaging.
  execute_process(COMMAND dpkg-deb --root-owner-group -Z${compression} --build "${tree}" "${deb}"
    OUTPUT_QUIET RESULT_VARIABLE result)
  file(REMOVE_RECURSE "${tree}")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-deb could not build ${name} again")
  endif()
endforeach()

