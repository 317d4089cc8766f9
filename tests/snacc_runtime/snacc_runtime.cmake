# The test-only Snacc C++ runtime: exactly the classes and functions that the generated key
# messages and the channel use, compiled against Snacc's own headers (Snacc_INCLUDE_DIR, Debian's
# /usr/include/snacc/c++) so that its interface cannot drift from theirs. It stands in for
# libasn1c++ in the Windows test run when no runtime built for the target is at hand; it is never
# installed or shipped, and snacc_test_runtime_test proves it equal to libasn1c++ on Linux.
# Defines the static library rsaapi_snacc_test_runtime, once.
if(NOT TARGET rsaapi_snacc_test_runtime)
  add_library(rsaapi_snacc_test_runtime STATIC
    ${CMAKE_CURRENT_LIST_DIR}/asn_octs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ber_primitives.cpp)
  target_include_directories(rsaapi_snacc_test_runtime PUBLIC ${Snacc_INCLUDE_DIR})
  set_target_properties(rsaapi_snacc_test_runtime PROPERTIES POSITION_INDEPENDENT_CODE ON)
endif()
