# Turns a text file into a header holding it as one raw string literal:
#   cmake -DINPUT=file -DOUTPUT=header -DNAME=identifier [-DINSERT=part] -P embed_text.cmake
# With INSERT, the line of INPUT that starts with "// @<part's name>" (e.g.
# "// @bridge_core" for bridge_core.js) is replaced by the part: one shared
# piece of script inside each platform's own.
file(READ "${INPUT}" content)
if(DEFINED INSERT)
  get_filename_component(insert_name "${INSERT}" NAME_WE)
  set(marker "// @${insert_name}")
  string(FIND "${content}" "${marker}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${INPUT} has no line ${marker} to put ${INSERT} in")
  endif()
  # The marker's whole line goes, and the comment lines that continue it.
  string(SUBSTRING "${content}" 0 ${at} before)
  string(FIND "${before}" "\n" line_start REVERSE)
  math(EXPR line_start "${line_start} + 1")
  string(SUBSTRING "${content}" 0 ${line_start} before)
  string(SUBSTRING "${content}" ${at} -1 rest)
  string(REGEX MATCH "^[^\n]*\n([ ]*//[^\n]*\n)*" marker_lines "${rest}")
  string(LENGTH "${marker_lines}" skip)
  string(SUBSTRING "${rest}" ${skip} -1 after)
  file(READ "${INSERT}" inserted)
  set(content "${before}${inserted}${after}")
endif()
set(delimiter "tamber_embed")
string(FIND "${content}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
  "#pragma once\n// Generated from ${INPUT}; do not edit.\n#include <string_view>\n"
  "inline constexpr std::string_view ${NAME} = R\"${delimiter}(${content})${delimiter}\";\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
