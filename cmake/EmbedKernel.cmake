# Turns kernels/zylhash.cl into src/zylhash_cl-style header: a byte array without a terminating NUL.
# The runtime compiles the text without an include path, so the files it includes (shared with the
# host and CUDA) are pasted in first; generated/zylhash_cl.cl is the text as devices get it.
include(${CMAKE_CURRENT_SOURCE_DIR}/cmake/KernelIncludes.cmake)
set(ZYL_KERNEL_CL ${CMAKE_CURRENT_SOURCE_DIR}/kernels/zylhash.cl)
set(ZYL_GENERATED_SOURCES "")
set(ZYL_EMBED_DEPENDS "")
if(EXISTS ${ZYL_KERNEL_CL})
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/generated/zylhash_cl.h)
  set(_text ${CMAKE_CURRENT_BINARY_DIR}/generated/zylhash_cl.cl)
  zyl_kernel_files(${ZYL_KERNEL_CL} _cl_files)
  add_custom_command(OUTPUT ${_out} ${_text}
    COMMAND ${CMAKE_COMMAND} -DIN=${ZYL_KERNEL_CL} -DTEXT=${_text} -DOUT=${_out}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/bin2h.cmake
    DEPENDS ${_cl_files} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/bin2h.cmake
            ${CMAKE_CURRENT_SOURCE_DIR}/cmake/KernelIncludes.cmake
    COMMENT "Embedding the OpenCL kernel text")
  add_custom_target(zyl_embed_kernel DEPENDS ${_out})
  set(ZYL_EMBED_DEPENDS zyl_embed_kernel)
endif()
