# rsaapi_warnings(TARGET): the project's warning flags for one target.
function(rsaapi_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${RSAAPI_WARNINGS_AS_ERRORS}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra
                           $<$<BOOL:${RSAAPI_WARNINGS_AS_ERRORS}>:-Werror>)
  endif()
endfunction()
