# RSAAPI_PLATFORM_LIBDIR: where the platform libraries are installed, relative to the prefix.
# Beside the library (LIBDIR), or with RSAAPI_DEBIAN_LAYOUT in LIBDIR/rsaapi, the private folder
# Debian gives the source package rsaapi: there the platform's own libraries of the same names
# (libplatform_logging.so.1, ...) cannot clash with these, and only what names the folder in its
# run path loads them.
if(RSAAPI_DEBIAN_LAYOUT)
  set(RSAAPI_PLATFORM_LIBDIR ${CMAKE_INSTALL_LIBDIR}/rsaapi)
else()
  set(RSAAPI_PLATFORM_LIBDIR ${CMAKE_INSTALL_LIBDIR})
endif()

# rsaapi_platform_runpath(TARGET DIR): TARGET, installed in DIR (relative to the prefix), finds
# the platform libraries through its run path, relative to its own folder ($ORIGIN), so that the
# installed tree may move. Linux only; elsewhere the target's run path is left alone.
function(rsaapi_platform_runpath target dir)
  file(RELATIVE_PATH to_platform "/prefix/${dir}" "/prefix/${RSAAPI_PLATFORM_LIBDIR}")
  set(runpath "$ORIGIN")
  if(NOT to_platform STREQUAL "")
    string(APPEND runpath "/${to_platform}")
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$<$<PLATFORM_ID:Linux>:${runpath}>")
endfunction()
