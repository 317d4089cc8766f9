# rsaapi_windows_version(TARGET DESCRIPTION): on Windows, gives the DLL TARGET a version resource
# (file and product version from the project's version, the description, the file's name), so that
# Explorer's properties and GetFileVersionInfo tell which build a folder holds. Elsewhere nothing.
function(rsaapi_windows_version target description)
  if(NOT WIN32)
    return()
  endif()
  set(RSAAPI_RC_NAME ${target})
  set(RSAAPI_RC_FILE lib${target}.dll)
  set(RSAAPI_RC_DESCRIPTION "${description}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows_version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
