# cmake -DIN=kernel.cl -DINCLUDE_DIR=dir -DTEXT=assembled.cl -DOUT=header.h -P bin2h.cmake
# Each line `#include "name"` of IN is replaced by the file INCLUDE_DIR/name (one level deep); the
# result is written to TEXT and, as a byte array, to OUT.
file(READ ${IN} _text)
string(REGEX MATCHALL "(^|\n)#include \"[^\"\n]+\"" _includes "${_text}")
foreach(_inc ${_includes})
  string(REGEX REPLACE "^\n?#include \"([^\"]+)\"$" "\\1" _name "${_inc}")
  if(NOT EXISTS ${INCLUDE_DIR}/${_name})
    message(FATAL_ERROR "${IN} includes ${_name}, which is not in ${INCLUDE_DIR}")
  endif()
  file(READ ${INCLUDE_DIR}/${_name} _part)
  string(REGEX REPLACE "\n$" "" _part "${_part}")
  string(REGEX REPLACE "^(\n?)#include.*$" "\\1" _lead "${_inc}")
  string(REPLACE "${_inc}" "${_lead}${_part}" _text "${_text}")
endforeach()
file(WRITE ${TEXT} "${_text}")
file(READ ${TEXT} _hex HEX)
string(LENGTH "${_hex}" _n)
math(EXPR _len "${_n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n  " _bytes "${_bytes}")
file(WRITE ${OUT} "// Generated from kernels/zylhash.cl and the files it includes; do not edit.\n#pragma once\n"
  "static const unsigned char Zylhash_cl[] = {\n  ${_bytes}\n};\n"
  "static const unsigned int Zylhash_cl_len = ${_len};\n")
