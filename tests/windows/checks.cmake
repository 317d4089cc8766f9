# The Windows build's own checks as CTest tests with fixtures: its Wine prefix, the example, a
# caller built against the installed DLL, the ZIP package (a build with a real Snacc runtime only)
# and the end-to-end run against rsakeyd on Linux (when RSAAPI_LINUX_RSAKEYD and RSAAPI_LINUX_RSAPW
# name the Linux programs). Included by tests/CMakeLists.txt before its test programs, for Windows
# builds run under Wine (CMAKE_CROSSCOMPILING_EMULATOR): each of them runs through tests/windows/
# wine_run.sh in this build's own prefix and requires the fixture windows_wine
# (rsaapi_wine_test_properties, rsaapi_wine_discovery_options).
set(RSAAPI_LINUX_RSAKEYD "" CACHE FILEPATH "rsakeyd built for Linux, for the end-to-end run")
set(RSAAPI_LINUX_RSAPW "" CACHE FILEPATH "rsapw built for Linux, for the end-to-end run")
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(FATAL_ERROR "the Windows tests run under Wine: give CMAKE_CROSSCOMPILING_EMULATOR")
endif()

set(check_dir ${CMAKE_BINARY_DIR}/check)
set(check_settings ${check_dir}/settings.sh)
# The folders of the compiler's runtime DLLs, which every program of ours needs.
set(runtime_dirs "")
foreach(dll IN ITEMS libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${found}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} knows no ${dll}")
  endif()
  get_filename_component(found "${found}" DIRECTORY)
  list(APPEND runtime_dirs "${found}")
endforeach()
list(REMOVE_DUPLICATES runtime_dirs)
list(JOIN runtime_dirs ":" runtime_path)
# OpenSSL's DLLs sit in bin/ beside the lib/ of their import libraries.
get_filename_component(openssl_bin "${OPENSSL_CRYPTO_LIBRARY}" DIRECTORY)
get_filename_component(openssl_bin "${openssl_bin}/../bin" ABSOLUTE)
if(NOT EXISTS "${openssl_bin}/libcrypto-3.dll")
  message(FATAL_ERROR "no libcrypto-3.dll in ${openssl_bin}, beside ${OPENSSL_CRYPTO_LIBRARY}")
endif()
if(RSAAPI_SNACC_TEST_RUNTIME)
  set(test_runtime yes)
else()
  set(test_runtime no)
endif()

# What the check scripts (check_common.sh) read, genexes resolved at generation.
list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 wine)
file(GENERATE OUTPUT ${check_settings} CONTENT "\
# The Windows check's settings for this build, written by CMake (tests/windows/checks.cmake).
source_dir='${PROJECT_SOURCE_DIR}'
build_dir='${CMAKE_BINARY_DIR}'
check_dir='${check_dir}'
wine='${wine}'
wine_prefix='${check_dir}/wine-prefix'
runtime_dirs='${runtime_path}'
build_dll_dirs='${runtime_path}:${openssl_bin}:$<TARGET_FILE_DIR:platform::command>'
library_dir='$<TARGET_FILE_DIR:rsaapi>'
example='$<$<TARGET_EXISTS:rsaapi_example>:$<TARGET_FILE:rsaapi_example>>'
cxx='${CMAKE_CXX_COMPILER}'
toolchain='${CMAKE_TOOLCHAIN_FILE}'
objdump='${CMAKE_OBJDUMP}'
windres='${CMAKE_RC_COMPILER}'
cmake='${CMAKE_COMMAND}'
cpack='${CMAKE_CPACK_COMMAND}'
version='${PROJECT_VERSION}'
test_runtime=${test_runtime}
rsakeyd='${RSAAPI_LINUX_RSAKEYD}'
rsapw='${RSAAPI_LINUX_RSAPW}'
")

# Every test program of this folder runs under Wine through the wrapper, in the build's prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine_run.sh ${check_settings})
set(rsaapi_wine_test_properties FIXTURES_REQUIRED windows_wine)
# The first discovery under Wine may make the prefix first (about 10 s, more on a loaded machine).
set(rsaapi_wine_discovery_options DISCOVERY_TIMEOUT 300)

# rsaapi_windows_check(NAME COMMAND SCRIPT STEP [SETUP|CLEANUP FIXTURE] [REQUIRES FIXTURE...]
# TIMEOUT SECONDS): the STEP of a check script of this folder, with this build's settings.
function(rsaapi_windows_check name)
  cmake_parse_arguments(arg "" "SETUP;CLEANUP;TIMEOUT" "COMMAND;REQUIRES" ${ARGN})
  list(POP_FRONT arg_COMMAND script)
  add_test(NAME ${name}
    COMMAND bash ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${script} ${check_settings} ${arg_COMMAND})
  set(properties TIMEOUT ${arg_TIMEOUT} LABELS windows_check)
  if(arg_SETUP)
    list(APPEND properties FIXTURES_SETUP ${arg_SETUP})
  endif()
  if(arg_CLEANUP)
    list(APPEND properties FIXTURES_CLEANUP ${arg_CLEANUP})
  endif()
  set_tests_properties(${name} PROPERTIES ${properties})
  if(arg_REQUIRES)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${arg_REQUIRES}")
  endif()
endfunction()

# A Wine prefix of this build's own, made anew for a run and removed at its end with its Wine
# server stopped.
rsaapi_windows_check(windows_wine_prefix COMMAND wine_prefix.sh make SETUP windows_wine TIMEOUT 300)
rsaapi_windows_check(windows_wine_prefix_end COMMAND wine_prefix.sh end CLEANUP windows_wine
  TIMEOUT 120)

# The example against the built DLL, and a caller built against the installed one.
rsaapi_windows_check(windows_example COMMAND installed_caller.sh example REQUIRES windows_wine
  TIMEOUT 300)
rsaapi_windows_check(windows_install COMMAND installed_caller.sh install SETUP windows_installed
  TIMEOUT 300)
rsaapi_windows_check(windows_caller_find_package COMMAND installed_caller.sh find_package
  REQUIRES windows_wine windows_installed TIMEOUT 300)
rsaapi_windows_check(windows_caller_plain_flags COMMAND installed_caller.sh plain_flags
  REQUIRES windows_wine windows_installed TIMEOUT 300)

# The ZIP package, from a build with a real Snacc runtime only: the test tree's is never shipped.
if(RSAAPI_SNACC_TEST_RUNTIME)
  message(STATUS "Not on Windows: windows_package_*: this build links the test-only Snacc runtime, which is never packaged")
else()
  rsaapi_windows_check(windows_package_make COMMAND package.sh make SETUP windows_package
    TIMEOUT 600)
  rsaapi_windows_check(windows_package_contents COMMAND package.sh contents
    REQUIRES windows_package TIMEOUT 300)
  rsaapi_windows_check(windows_package_caller COMMAND package.sh caller
    REQUIRES windows_wine windows_package TIMEOUT 300)
  rsaapi_windows_check(windows_package_unpacked_removed COMMAND package.sh remove
    CLEANUP windows_package TIMEOUT 60)
endif()

# End to end: the installed DLL under Wine and two rsakeyd on Linux over TLS on 127.0.0.1, with
# the certificates of RSAAPI_TEST_TLS_DIR.
if(NOT RSAAPI_LINUX_RSAKEYD OR NOT RSAAPI_LINUX_RSAPW)
  message(STATUS "Not on Windows: windows_end_to_end_*: RSAAPI_LINUX_RSAKEYD and RSAAPI_LINUX_RSAPW name no Linux programs")
else()
  rsaapi_windows_check(windows_end_to_end_servers COMMAND end_to_end.sh start
    SETUP windows_keyd REQUIRES windows_installed TIMEOUT 300)
  rsaapi_windows_check(windows_end_to_end_servers_stopped COMMAND end_to_end.sh stop
    CLEANUP windows_keyd TIMEOUT 60)
  foreach(case IN ITEMS decrypt_from_rsapw encrypt_for_rsapw server_by_name
      foreign_client_refused other_host_refused stopped_server_refused)
    rsaapi_windows_check(windows_end_to_end_${case} COMMAND end_to_end.sh ${case}
      REQUIRES windows_wine windows_installed windows_keyd TIMEOUT 300)
  endforeach()
endif()
