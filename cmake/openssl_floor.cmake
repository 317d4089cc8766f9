# rsaapi_openssl_floor(TARGET VERSION): TARGET needs OpenSSL VERSION or later. Each target states
# its own floor where it is made; configuring with an older OpenSSL stops there, naming it.
function(rsaapi_openssl_floor target version)
  if(OPENSSL_VERSION VERSION_LESS version)
    message(FATAL_ERROR "${target} needs OpenSSL ${version} or later (found ${OPENSSL_VERSION})")
  endif()
endfunction()
