# Finds the Snacc ASN.1 compiler and its C++ runtime (Debian: snacc, libsnacc-dev) and defines
# Snacc::Snacc (the runtime), Snacc_COMPILER (snacc, run on the build machine) and
# Snacc_USEFUL_TYPES (its module of useful types, for snacc -u; may be empty).
find_path(Snacc_INCLUDE_DIR asn-incl.h PATH_SUFFIXES snacc/c++)
find_library(Snacc_LIBRARY NAMES asn1c++)
find_program(Snacc_COMPILER snacc)
find_file(Snacc_USEFUL_TYPES asn-useful.asn1 PATH_SUFFIXES snacc/asn1)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Snacc REQUIRED_VARS Snacc_LIBRARY Snacc_INCLUDE_DIR Snacc_COMPILER)
if(Snacc_FOUND AND NOT TARGET Snacc::Snacc)
  add_library(Snacc::Snacc UNKNOWN IMPORTED)
  set_target_properties(Snacc::Snacc PROPERTIES
    IMPORTED_LOCATION ${Snacc_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${Snacc_INCLUDE_DIR})
endif()
