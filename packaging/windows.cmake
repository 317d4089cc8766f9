# The Windows package: `cpack -G ZIP` in a Windows build (scripts/windows-check.sh names the
# command) makes one archive with the DLL, its import library, the header, the platform DLLs,
# OpenSSL's DLLs, the compiler's runtime DLLs they need (those shipped stripped of their debug
# sections), the licence notices of all that is not ours, our copyright notice and a README.
# Included by cpack.cmake for Windows builds. A build with the test tree's Snacc runtime makes no
# package.

set(CPACK_GENERATOR ZIP)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_PACKAGE_FILE_NAME "rsaapi-${PROJECT_VERSION}-win32")
set(CPACK_RSAAPI_SNACC_TEST_RUNTIME "${RSAAPI_SNACC_TEST_RUNTIME}")
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/windows_refuse_test_runtime.cmake)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt
  ${PROJECT_SOURCE_DIR}/packaging/windows/COPYRIGHT.txt DESTINATION . COMPONENT library)

# The DLLs that are not ours, as copies stripped of debug sections: the compiler's runtime, and
# OpenSSL's DLLs beside the import libraries the build linked.
set(shipped_dlls "")
foreach(runtime IN ITEMS libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
    OUTPUT_VARIABLE runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${runtime_path}" OR NOT EXISTS "${runtime_path}")
    message(FATAL_ERROR "the compiler has no ${runtime} to ship")
  endif()
  list(APPEND shipped_dlls "${runtime_path}")
endforeach()
foreach(import IN ITEMS "${OPENSSL_CRYPTO_LIBRARY}" "${OPENSSL_SSL_LIBRARY}")
  get_filename_component(import_dir "${import}" DIRECTORY)
  get_filename_component(import_name "${import}" NAME)
  string(REGEX REPLACE "\\.dll\\.a$" "" stem "${import_name}")
  file(GLOB dll "${import_dir}/../bin/${stem}-*.dll")
  if(NOT import_name MATCHES "\\.dll\\.a$" OR NOT dll)
    message(FATAL_ERROR "OpenSSL's ${import_name} is not the import library of a DLL beside it "
                        "(the package ships OpenSSL as its DLLs)")
  endif()
  list(APPEND shipped_dlls ${dll})
endforeach()
set(stripped_dir ${PROJECT_BINARY_DIR}/windows-stripped)
set(stripped_dlls "")
foreach(dll IN LISTS shipped_dlls)
  get_filename_component(name "${dll}" NAME)
  add_custom_command(OUTPUT ${stripped_dir}/${name}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stripped_dir}
    COMMAND ${CMAKE_STRIP} --strip-debug -o ${stripped_dir}/${name} ${dll}
    DEPENDS ${dll}
    COMMENT "Stripping a copy of ${name} for the package"
    VERBATIM)
  list(APPEND stripped_dlls ${stripped_dir}/${name})
endforeach()
add_custom_target(windows_shipped_dlls ALL DEPENDS ${stripped_dlls})
install(FILES ${stripped_dlls} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library)

# The licence notices of what the DLLs contain or ship, under licenses\NAME\: those the dependency
# builds put into their prefixes (share/licenses/NAME: OpenSSL, ACE, Snacc's runtime), and the
# Debian copyright files of the packages that hold the compiler's runtime DLLs, with the GPL
# text they refer to.
set(notices_found "")
foreach(prefix IN LISTS CMAKE_FIND_ROOT_PATH)
  file(GLOB notice_dirs LIST_DIRECTORIES true "${prefix}/share/licenses/*")
  foreach(dir IN LISTS notice_dirs)
    get_filename_component(name "${dir}" NAME)
    install(DIRECTORY "${dir}/" DESTINATION licenses/${name} COMPONENT library)
    list(APPEND notices_found ${name})
  endforeach()
endforeach()
set(notices_needed openssl ace)
if(NOT RSAAPI_SNACC_TEST_RUNTIME)
  list(APPEND notices_needed snacc)
endif()
foreach(needed IN LISTS notices_needed)
  if(NOT needed IN_LIST notices_found)
    message(FATAL_ERROR "no licence notice of ${needed} under share/licenses of CMAKE_FIND_ROOT_PATH")
  endif()
endforeach()
foreach(pair IN ITEMS "gcc-runtime=libstdc++-6.dll" "winpthreads=libwinpthread-1.dll")
  string(REGEX MATCH "^[^=]+" name "${pair}")
  string(REGEX REPLACE "^[^=]+=" "" runtime "${pair}")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
    OUTPUT_VARIABLE runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(REAL_PATH "${runtime_path}" runtime_path)
  execute_process(COMMAND dpkg-query --search "${runtime_path}"
    OUTPUT_VARIABLE owner OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  string(REGEX REPLACE ":.*" "" owner "${owner}")
  file(REAL_PATH "/usr/share/doc/${owner}/copyright" copyright)
  if(failed OR NOT EXISTS "${copyright}")
    message(FATAL_ERROR "no Debian copyright file for ${runtime_path} (package '${owner}')")
  endif()
  install(FILES "${copyright}" DESTINATION licenses/${name} RENAME copyright.txt COMPONENT library)
endforeach()
install(FILES /usr/share/common-licenses/GPL-3 DESTINATION licenses/gcc-runtime RENAME GPL-3.txt
  COMPONENT library)
