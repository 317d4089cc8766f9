# rsaapi_manual_page(PAGE COMPONENT): installs the manual page PAGE (a path, its section the
# file's extension: rsapw.1, rsaapi-routes.5) compressed as Debian ships manual pages
# (gzip -9 -n, so the package is the same at every build), into man/manSECTION of COMPONENT.
include_guard(GLOBAL)
include(GNUInstallDirs)

function(rsaapi_manual_page page component)
  get_filename_component(name ${page} NAME)
  string(REGEX MATCH "[^.]+$" section ${name})
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
  execute_process(COMMAND gzip -9 -n -c ${page} OUTPUT_FILE ${compressed} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${page}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${page})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
    COMPONENT ${component})
endfunction()
