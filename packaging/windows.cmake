# The Windows package: `cpack -G ZIP` in a Windows build (scripts/windows-check.sh names the
# command) makes one archive with the DLL, its import library, the header, the platform DLLs, the
# compiler's runtime DLLs they need and a README with the routes file's place and form. Included
# by cpack.cmake for Windows builds. A build with the test tree's Snacc runtime makes no package.

set(CPACK_GENERATOR ZIP)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_PACKAGE_FILE_NAME "rsaapi-${PROJECT_VERSION}-win32")
set(CPACK_RSAAPI_SNACC_TEST_RUNTIME "${RSAAPI_SNACC_TEST_RUNTIME}")
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/windows_refuse_test_runtime.cmake)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt DESTINATION . COMPONENT library)
# The compiler's runtime, which the DLLs load.
foreach(runtime IN ITEMS libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
    OUTPUT_VARIABLE runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${runtime_path}" AND EXISTS "${runtime_path}")
    install(FILES "${runtime_path}" DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library)
  endif()
endforeach()
