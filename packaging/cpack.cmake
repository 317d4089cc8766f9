# Debian packages, one for each install component that has something to install, split as
# Debian splits its libraries:
#   library     -> librsaapi1: the shared library, and the platform libraries it is built with
#                  in their private folder (RSAAPI_PLATFORM_LIBDIR)
#   development -> librsaapi-dev: the header, the .so link, the CMake package, rsaapi.pc and the
#                  example caller
#   rsapw   -> rsapw: the operator's tool
#   rsakeyd -> rsakeyd: the key server, its systemd unit, system user, defaults and example
#              routes file, with the maintainer scripts that make its user
# A new program joins by installing with COMPONENT rsakeyd (or a component named here).
# Included last by the top-level CMakeLists.txt, once every install rule is known.
# Made by scripts/package.sh, which configures for /usr with RSAAPI_DEBIAN_LAYOUT and runs
# `cpack -G DEB`.

include(CPackComponent)

set(rsaapi_package_names
  library=librsaapi1 development=librsaapi-dev rsapw=rsapw rsakeyd=rsakeyd)

set(CPACK_PACKAGE_NAME rsaapi)
set(CPACK_PACKAGE_VENDOR "rsaapi developers")
set(CPACK_PACKAGE_CONTACT "rsaapi developers <rsaapi@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's summary is the first line of its component's description, not a common one.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE rsaapi)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies on Debian's own packages (OpenSSL, ACE, Snacc, the C++ runtime) come from the
# binaries themselves; those between these packages come from the components.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# dpkg-shlibdeps finds the library and the platform libraries, which no installed package holds
# yet, in the build tree; the library's own package finds the platform libraries in itself,
# through the library's run path.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${PROJECT_BINARY_DIR}/src ${PROJECT_BINARY_DIR}/platform)

cpack_add_component(library DISPLAY_NAME "rsaapi library"
  DESCRIPTION "RSA encryption of passwords for the platform's server processes
The shared library librsaapi encrypts passwords of any length with RSA
(PKCS #1 v1.5, in blocks) into lowercase hexadecimal text and decrypts them
again, with the caller's key or the process's default key from the
platform's key server. This package holds the shared library and, in a
folder of its own, the platform libraries it is built with.")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# Shared libraries: a shlibs file for the packages built against the library, and ldconfig run
# by dpkg's trigger (packaging/triggers). CPack also writes a postinst and a postrm that call
# ldconfig themselves, which the trigger replaces, and names the private platform libraries in
# the shlibs file too: packaging/library_control.cmake takes both out of the made package.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/library_control.cmake)
if(NOT RSAAPI_PLATFORM_LIBDIR STREQUAL CMAKE_INSTALL_LIBDIR)
  set(CPACK_RSAAPI_PLATFORM_LIBDIR ${CMAKE_INSTALL_PREFIX}/${RSAAPI_PLATFORM_LIBDIR})
endif()

cpack_add_component(development DISPLAY_NAME "rsaapi development files" DEPENDS library
  DESCRIPTION "development files for rsaapi, RSA encryption of passwords
The shared library librsaapi encrypts passwords of any length with RSA
(PKCS #1 v1.5, in blocks) into lowercase hexadecimal text and decrypts them
again, with the caller's key or the process's default key from the
platform's key server. This package holds what a caller builds with: the
header rsaapi.h, the link to the shared library, the CMake package
(find_package(rsaapi)), the pkg-config file rsaapi.pc and an example
caller.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# Control files get the modes Debian asks for, whatever the checkout's umask left on them.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

cpack_add_component(rsapw DISPLAY_NAME "rsapw" DEPENDS library
  DESCRIPTION "operator's tool for rsaapi encrypted passwords
rsapw makes RSA key files, encrypts passwords (read from the terminal
without echo, or from standard input) into the ciphertext text that the
platform's processes decrypt, decrypts such text, and shows a key file as
the texts of an RsaKey.")
set(CPACK_DEBIAN_RSAPW_PACKAGE_SECTION utils)

cpack_add_component(rsakeyd DISPLAY_NAME "rsakeyd" DEPENDS library
  DESCRIPTION "key server for rsaapi's default key
rsakeyd holds an RSA private key and hands it, as the library's default key,
to the processes that are allowed to have it: over a Unix socket to local
processes (by their uid or gid), and over TLS with client certificates to
processes on other machines (by their certificate's subject).")
set(CPACK_DEBIAN_RSAKEYD_PACKAGE_SECTION admin)
if(RSAAPI_DEBIAN_LAYOUT)
  # Its user comes from systemd-sysusers, or from adduser where there is no systemd (lintian
  # asks for the dependency either way); the unit's reload signals the server with /bin/kill,
  # which is procps's (as openssh-server depends on it for the same line); the defaults in
  # /etc/default are the administrator's, kept across upgrades.
  set(CPACK_DEBIAN_RSAKEYD_PACKAGE_DEPENDS "adduser, procps")
  set(CPACK_DEBIAN_RSAKEYD_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/rsakeyd/postinst
    ${PROJECT_SOURCE_DIR}/packaging/rsakeyd/prerm
    ${PROJECT_SOURCE_DIR}/packaging/rsakeyd/postrm
    ${PROJECT_SOURCE_DIR}/packaging/rsakeyd/conffiles)
endif()

# Every package carries the copyright and changelog files Debian asks for, and the lintian
# overrides of packaging/PACKAGE.lintian-overrides where a tag must stay (each with its reason).
set(rsaapi_changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
execute_process(COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/changelog
  OUTPUT_FILE ${rsaapi_changelog_gz} RESULT_VARIABLE rsaapi_gzip_result)
if(NOT rsaapi_gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip failed on packaging/changelog")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)

get_cmake_property(rsaapi_components COMPONENTS)
foreach(entry IN LISTS rsaapi_package_names)
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 component)
  list(GET entry 1 package)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  # Debian's files only: the Windows archive has COPYRIGHT.txt and README.txt instead.
  if(component IN_LIST rsaapi_components AND NOT WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${rsaapi_changelog_gz}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
    set(overrides ${PROJECT_SOURCE_DIR}/packaging/${package}.lintian-overrides)
    if(EXISTS ${overrides})
      install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME ${package} COMPONENT ${component})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${overrides})
    endif()
  endif()
endforeach()
set(CPACK_COMPONENTS_ALL ${rsaapi_components})

# The example caller, for a caller to read and build (the README gives its pkg-config line); in
# the Windows archive, examples\.
set(rsaapi_examples_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME}/examples)
if(WIN32)
  set(rsaapi_examples_dir examples)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/examples/password_roundtrip.cpp
  DESTINATION ${rsaapi_examples_dir} COMPONENT development)

if(WIN32)
  include(${PROJECT_SOURCE_DIR}/packaging/windows.cmake)
endif()
include(CPack)
