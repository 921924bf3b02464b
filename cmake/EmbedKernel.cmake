# Turns kernels/zylhash.cl into src/zylhash_cl-style header: a byte array without a terminating NUL.
set(ZYL_KERNEL_CL ${CMAKE_CURRENT_SOURCE_DIR}/kernels/zylhash.cl)
set(ZYL_GENERATED_SOURCES "")
set(ZYL_EMBED_DEPENDS "")
if(EXISTS ${ZYL_KERNEL_CL})
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/generated/zylhash_cl.h)
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DIN=${ZYL_KERNEL_CL} -DOUT=${_out} -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/bin2h.cmake
    DEPENDS ${ZYL_KERNEL_CL} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/bin2h.cmake
    COMMENT "Embedding the OpenCL kernel text")
  add_custom_target(zyl_embed_kernel DEPENDS ${_out})
  set(ZYL_EMBED_DEPENDS zyl_embed_kernel)
endif()
