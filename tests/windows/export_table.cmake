# The DLL's export table holds exactly the entry points and the assignment, by their mangled names
# (what a caller's import library binds to). Run as: cmake -DOBJDUMP=... -DLIBRARY=... -P this file.
execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} -p ${LIBRARY} failed")
endif()

# The names follow the "[Ordinal/Name Pointer] Table" line, one "[ n] name" line each.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)*" table "${dump}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" entries "${table}")
set(exported "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${entry}")
  list(APPEND exported "${name}")
endforeach()
list(SORT exported)

set(expected
  _ZN13TRsaAlgorithm7decryptERK12AutoPasswordRS0_PK6RsaKey
  _ZN13TRsaAlgorithm7encryptERK12AutoPasswordRS0_PK6RsaKey
  _ZN13TRsaAlgorithmaSERKS_)
message(STATUS "Exported by ${LIBRARY}:")
foreach(name IN LISTS exported)
  message(STATUS "  ${name}")
endforeach()
if(NOT exported STREQUAL expected)
  string(REPLACE ";" "\n  " want "${expected}")
  message(FATAL_ERROR "the export table is not exactly:\n  ${want}")
endif()
