# Builds one cubin and keeps ptxas's resource report (registers, stack frame, spills) beside it.
# cmake -DNVCC=... -DARCH=86 -DINCLUDE_DIR=... -DSOURCE=... -DOUTPUT=....cubin -DREPORT=....txt -P NvccCubin.cmake
# --fmad=false: no contraction, the device repeats the host's rounding step by step.
file(REMOVE ${REPORT})
execute_process(
  COMMAND ${NVCC} -cubin -arch=sm_${ARCH} --fmad=false -O3 -Xptxas -v -I${INCLUDE_DIR} -o ${OUTPUT} ${SOURCE}
  OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "nvcc failed for sm_${ARCH} (${_rc}):\n${_out}${_err}")
endif()
file(WRITE ${REPORT} "${_out}${_err}")
# The report itself is routine; anything else nvcc or ptxas said is shown.
string(REGEX MATCHALL "[^\n]*[Ww]arning[^\n]*" _warnings "${_out}${_err}")
foreach(_w ${_warnings})
  message(WARNING "sm_${ARCH}: ${_w}")
endforeach()
