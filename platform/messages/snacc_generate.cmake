# Runs the Snacc compiler (snacc -C) on an ASN.1 module and adapts its C++ output; run with cmake -P.
#   -DSNACC=compiler [-DUSEFUL=asn-useful.asn1] -DMODULE=file.asn1 -DWORK_DIR=dir
#   -DOUT_HEADER=file.h -DOUT_SOURCE=file.cpp -DNAMESPACE=name -DEXPORT_MACRO=MACRO
#
# Snacc 1.3 writes classes in the global namespace and holds every element whose type is another
# type of the module as an owning pointer, null until decoded (encoding a fresh message follows a
# null pointer, and decoding twice leaks). Its compiler directives reach only the C back end. So
# the output is adapted here, as text, to exactly the code this version writes:
#   - the classes go into namespace NAMESPACE and are marked with EXPORT_MACRO;
#   - each pointer element becomes a member held by value: its new/NULL/delete lines go, `->`
#     becomes `.`, the deep copy assigns the member, printing prints it;
#   - the decoders' error texts to standard error are dropped (the caller sees the failure).
# Every rewrite checks how often its pattern occurs, so a compiler that writes anything else fails
# the build here instead of producing different code.
cmake_minimum_required(VERSION 3.25)

foreach(var SNACC MODULE WORK_DIR OUT_HEADER OUT_SOURCE NAMESPACE EXPORT_MACRO)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "snacc_generate.cmake: ${var} is not set")
  endif()
endforeach()

get_filename_component(base "${MODULE}" NAME_WE)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(useful_option "")
if(USEFUL)
  set(useful_option -u "${USEFUL}")
endif()
execute_process(COMMAND "${SNACC}" -C ${useful_option} "${MODULE}"
  WORKING_DIRECTORY "${WORK_DIR}"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0 OR NOT EXISTS "${WORK_DIR}/${base}.h" OR NOT EXISTS "${WORK_DIR}/${base}.C")
  message(FATAL_ERROR "snacc failed on ${MODULE} (${status}):\n${output}")
endif()
file(READ "${WORK_DIR}/${base}.h" header)
file(READ "${WORK_DIR}/${base}.C" source)

# replace_exactly(VAR COUNT FROM TO): replaces FROM by TO in VAR, which must hold FROM COUNT times.
function(replace_exactly var count from to)
  set(text "${${var}}")
  set(found 0)
  set(rest "${text}")
  string(LENGTH "${from}" from_length)
  while(TRUE)
    string(FIND "${rest}" "${from}" at)
    if(at EQUAL -1)
      break()
    endif()
    math(EXPR found "${found} + 1")
    math(EXPR next "${at} + ${from_length}")
    string(SUBSTRING "${rest}" ${next} -1 rest)
  endwhile()
  if(NOT found EQUAL count)
    message(FATAL_ERROR "snacc_generate.cmake: expected ${count} of\n${from}\nin the output of "
                        "${SNACC}, found ${found}: this compiler writes other code than 1.3.1")
  endif()
  string(REPLACE "${from}" "${to}" text "${text}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

# The pointer elements: "  Type\t\t*member;" in a class definition.
# (Semicolons are hidden while matching: they would split the list.)
string(REPLACE ";" "<semicolon>" scan "${header}")
string(REGEX MATCHALL "\n  [A-Za-z0-9_]+\t\t\\*[A-Za-z0-9_]+<semicolon>" pointer_lines "${scan}")
foreach(line IN LISTS pointer_lines)
  string(REGEX REPLACE "\n  ([A-Za-z0-9_]+)\t\t\\*([A-Za-z0-9_]+)<semicolon>" "\\1" type "${line}")
  string(REGEX REPLACE "\n  ([A-Za-z0-9_]+)\t\t\\*([A-Za-z0-9_]+)<semicolon>" "\\2" member "${line}")
  replace_exactly(header 1 "\n  ${type}\t\t*${member};" "\n  ${type}\t\t${member};")

  replace_exactly(source 1
    "#if TCL\n  ${member} = new ${type};\n#else\n  ${member} = NULL; // incomplete initialization of mandatory element!\n#endif // TCL\n"
    "")
  replace_exactly(source 1
    "    if (that.${member})\n    {\n      if (!${member})\n        ${member} = new ${type};\n      *${member} = *that.${member};\n    }\n    else\n    {\n      delete ${member};\n      ${member} = NULL;\n    }\n"
    "    ${member} = that.${member};\n")
  replace_exactly(source 1 "  delete ${member};\n" "")
  replace_exactly(source 1 "    ${member} = new ${type};\n" "")
  replace_exactly(source 2 "${member}->" "${member}.")
  replace_exactly(source 1 "if (NOT_NULL (${member}))" "if (true)")
  replace_exactly(source 1 "os << *${member};" "os << ${member};")
  string(REGEX MATCH "[^A-Za-z0-9_.](delete |\\*)${member}[^A-Za-z0-9_]" left "${source}")
  if(left)
    message(FATAL_ERROR "snacc_generate.cmake: ${member} is still used as a pointer: '${left}'")
  endif()
endforeach()

# Namespace and export macro. The header has no includes of its own: asn-incl.h comes first.
string(REGEX MATCHALL "\nclass [A-Za-z0-9_]+: public AsnType\n" classes "${header}")
list(LENGTH classes class_count)
if(class_count EQUAL 0)
  message(FATAL_ERROR "snacc_generate.cmake: no class definitions in the output of ${SNACC}")
endif()
string(REGEX REPLACE "\nclass ([A-Za-z0-9_]+): public AsnType\n"
       "\nclass ${EXPORT_MACRO} \\1: public AsnType\n" header "${header}")
string(TOLOWER "${base}" guard)
replace_exactly(header 1 "#define _${guard}_h_\n" "#define _${guard}_h_\n\nnamespace ${NAMESPACE} {\n")
replace_exactly(header 1 "\n#endif /* conditional include of ${base}.h */"
                "\n}  // namespace ${NAMESPACE}\n\n#endif /* conditional include of ${base}.h */")
# The source includes the library's header of the same name, which includes this one. A decoding
# error reaches the caller as a failed decode; the text the generated code would write to standard
# error for it (on any peer's bad input) is dropped.
replace_exactly(source 1 "#include \"${base}.h\"\n"
  "#include \"${base}.h\"\n\n#undef Asn1Error\n#define Asn1Error if (true) {} else std::cerr\n\nnamespace ${NAMESPACE} {\n")
string(APPEND source "\n}  // namespace ${NAMESPACE}\n")

set(note "// Generated at build time from ${base}.asn1 by snacc -C and snacc_generate.cmake.\n")
file(WRITE "${OUT_HEADER}.tmp" "${note}${header}")
file(WRITE "${OUT_SOURCE}.tmp" "${note}${source}")
file(COPY_FILE "${OUT_HEADER}.tmp" "${OUT_HEADER}" ONLY_IF_DIFFERENT)
file(COPY_FILE "${OUT_SOURCE}.tmp" "${OUT_SOURCE}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT_HEADER}.tmp" "${OUT_SOURCE}.tmp")
