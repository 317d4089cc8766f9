# Run by CPack before it packs a Windows build (CPACK_PRE_BUILD_SCRIPTS, see windows.cmake): a
# build linked with the test tree's Snacc runtime is for the Windows test run only.
if(CPACK_RSAAPI_SNACC_TEST_RUNTIME)
  message(FATAL_ERROR "this build is linked with the test-only Snacc runtime of tests/snacc_runtime: "
                      "no Windows package is made from it (give RSAAPI_MINGW_SNACC_PREFIX, "
                      "RSAAPI_MINGW_SNACC_SOURCE or RSAAPI_MINGW_SNACC_ARCHIVE to "
                      "scripts/windows-check.sh)")
endif()
