# Finds the Snacc ASN.1 compiler and its C++ runtime (Debian: snacc, libsnacc-dev) and defines
# Snacc::Snacc (the runtime), Snacc_COMPILER (snacc, run on the build machine) and
# Snacc_USEFUL_TYPES (its module of useful types, for snacc -u; may be empty).
# With RSAAPI_SNACC_TEST_RUNTIME, Snacc::Snacc is the test tree's own small runtime, built from
# source against the headers in Snacc_INCLUDE_DIR: for the Windows test run only.
option(RSAAPI_SNACC_TEST_RUNTIME
  "Link the test tree's Snacc runtime instead of libasn1c++ (for testing only; never shipped)" OFF)
find_path(Snacc_INCLUDE_DIR asn-incl.h PATH_SUFFIXES snacc/c++)
if(RSAAPI_SNACC_TEST_RUNTIME)
  set(Snacc_LIBRARY rsaapi_snacc_test_runtime)
else()
  find_library(Snacc_LIBRARY NAMES asn1c++)
endif()
find_program(Snacc_COMPILER snacc)
find_file(Snacc_USEFUL_TYPES asn-useful.asn1 PATH_SUFFIXES snacc/asn1)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Snacc REQUIRED_VARS Snacc_LIBRARY Snacc_INCLUDE_DIR Snacc_COMPILER)
if(Snacc_FOUND AND RSAAPI_SNACC_TEST_RUNTIME AND NOT TARGET Snacc::Snacc)
  include(${PROJECT_SOURCE_DIR}/tests/snacc_runtime/snacc_runtime.cmake)
  add_library(Snacc::Snacc ALIAS rsaapi_snacc_test_runtime)
  message(STATUS "Snacc: the test tree's runtime (tests/snacc_runtime), for testing only")
elseif(Snacc_FOUND AND NOT TARGET Snacc::Snacc)
  add_library(Snacc::Snacc UNKNOWN IMPORTED)
  set_target_properties(Snacc::Snacc PROPERTIES
    IMPORTED_LOCATION ${Snacc_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${Snacc_INCLUDE_DIR})
endif()
