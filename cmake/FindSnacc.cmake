# Finds the Snacc ASN.1 C++ runtime (Debian: libsnacc-dev) and defines Snacc::Snacc.
find_path(Snacc_INCLUDE_DIR asn-incl.h PATH_SUFFIXES snacc/c++)
find_library(Snacc_LIBRARY NAMES asn1c++)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Snacc REQUIRED_VARS Snacc_LIBRARY Snacc_INCLUDE_DIR)
if(Snacc_FOUND AND NOT TARGET Snacc::Snacc)
  add_library(Snacc::Snacc UNKNOWN IMPORTED)
  set_target_properties(Snacc::Snacc PROPERTIES
    IMPORTED_LOCATION ${Snacc_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${Snacc_INCLUDE_DIR})
endif()
