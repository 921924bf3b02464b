# cmake -DIN=kernel.cl -DTEXT=assembled.cl -DOUT=header.h -P bin2h.cmake
# IN with the files it includes pasted in (zyl_paste) is written to TEXT and, as a byte array, to OUT.
cmake_policy(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/KernelIncludes.cmake)

set_property(GLOBAL PROPERTY ZYL_PASTED "")
get_filename_component(IN ${IN} ABSOLUTE)
zyl_paste(${IN} _text)
file(WRITE ${TEXT} "${_text}")
file(READ ${TEXT} _hex HEX)
string(LENGTH "${_hex}" _n)
math(EXPR _len "${_n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n  " _bytes "${_bytes}")
file(WRITE ${OUT} "// Generated from kernels/zylhash.cl and the files it includes; do not edit.\n#pragma once\n"
  "static const unsigned char Zylhash_cl[] = {\n  ${_bytes}\n};\n"
  "static const unsigned int Zylhash_cl_len = ${_len};\n")
