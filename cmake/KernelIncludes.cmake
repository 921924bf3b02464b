# The quoted includes of the device code, followed from file to file. bin2h.cmake assembles the
# OpenCL text with zyl_paste; the build takes the files that the OpenCL text and the CUDA source
# include as their dependencies from zyl_kernel_files, when it is configured.
include_guard(GLOBAL)

# <out> = the text of <path> with each line `#include "name"` replaced by the file name beside the
# file that includes it, itself assembled the same way, at its first include only, as `#pragma once`
# would have it (later includes and the `#pragma once` lines become empty lines). Every quoted
# include is pasted, whichever #if branch it stands in. Each file pasted is appended to the global
# property ZYL_PASTED.
function(zyl_paste path out)
  file(READ ${path} _rest)
  get_filename_component(_dir ${path} DIRECTORY)
  set(_done "")
  while(TRUE)
    string(REGEX MATCH "(^|\n)#include \"([^\"\n]+)\"[^\n]*" _inc "${_rest}")
    if(_inc STREQUAL "")
      break()
    endif()
    set(_name ${CMAKE_MATCH_2})
    string(FIND "${_rest}" "${_inc}" _at)
    string(SUBSTRING "${_rest}" 0 ${_at} _before)
    string(LENGTH "${_inc}" _len)
    math(EXPR _after "${_at} + ${_len}")
    string(SUBSTRING "${_rest}" ${_after} -1 _rest)
    string(APPEND _done "${_before}")
    if(_inc MATCHES "^\n")
      string(APPEND _done "\n")
    endif()
    get_filename_component(_file ${_dir}/${_name} ABSOLUTE)
    if(NOT EXISTS ${_file})
      message(FATAL_ERROR "${path} includes ${_name}, which is not beside it")
    endif()
    get_property(_pasted GLOBAL PROPERTY ZYL_PASTED)
    if(NOT _file IN_LIST _pasted)
      set_property(GLOBAL APPEND PROPERTY ZYL_PASTED ${_file})
      zyl_paste(${_file} _part)
      string(REGEX REPLACE "\n$" "" _part "${_part}")
      string(APPEND _done "${_part}")
    endif()
  endwhile()
  string(APPEND _done "${_rest}")
  string(REGEX REPLACE "(^|\n)#pragma once[^\n]*" "\\1" _done "${_done}")
  set(${out} "${_done}" PARENT_SCOPE)
endfunction()

# <out> = <path> and every file it includes, in turn. The files are also made configure dependencies:
# a change to any of them scans again, so an include added or taken out is followed at the next build.
# (Not a depfile: CMake's Makefile generators keep every dependency a custom command's depfile ever
# named, so a header removed from kernels/ would rebuild the text and the cubins on every build.)
function(zyl_kernel_files path out)
  get_filename_component(path ${path} ABSOLUTE)
  set_property(GLOBAL PROPERTY ZYL_PASTED "")
  zyl_paste(${path} _text)
  get_property(_files GLOBAL PROPERTY ZYL_PASTED)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path} ${_files})
  set(${out} ${path} ${_files} PARENT_SCOPE)
endfunction()
