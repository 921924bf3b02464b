file(READ ${IN} _hex HEX)
string(LENGTH "${_hex}" _n)
math(EXPR _len "${_n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n  " _bytes "${_bytes}")
file(WRITE ${OUT} "// Generated from kernels/zylhash.cl at build time; do not edit.\n#pragma once\n"
  "static const unsigned char Zylhash_cl[] = {\n  ${_bytes}\n};\n"
  "static const unsigned int Zylhash_cl_len = ${_len};\n")
