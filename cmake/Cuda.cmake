# CUDA: the runtime linked into the program when the toolkit is there, and the device code built into
# cubins/zylhash_sm_XY.cubin beside the executable, one file for every supported compute capability
# that this toolkit's nvcc can target. Without the toolkit everything else still builds.

set(ZYL_CUDA_SUPPORTED_ARCHS 50 52 60 61 70 75 80 86 89 90 100 110 120)
set(ZYL_CUBIN_ARCHS "")
set(ZYL_CUBIN_DIR "")

option(ZYL_CUDA_TOOLKIT "Use the CUDA toolkit (runtime and nvcc) when it is installed" ON)
if(NOT ZYL_CUDA_TOOLKIT)
  message(STATUS "CUDA: toolkit not used (ZYL_CUDA_TOOLKIT=OFF): no CUDA device code (cubins) is built and "
                 "the CUDA backend finds no device; the rest builds as usual")
  return()
endif()

if(DEFINED ENV{CUDACXX} AND NOT ZYL_NVCC)
  set(ZYL_NVCC $ENV{CUDACXX} CACHE FILEPATH "nvcc used for the CUDA device code")
endif()
find_program(ZYL_NVCC nvcc PATHS ENV CUDA_PATH /usr/local/cuda PATH_SUFFIXES bin)

# The runtime: only src/cuda-runtime.cpp sees the toolkit's headers.
if(ZYL_NVCC AND NOT CUDAToolkit_ROOT)
  get_filename_component(_nvcc_bin "${ZYL_NVCC}" REALPATH)
  get_filename_component(_nvcc_bin "${_nvcc_bin}" DIRECTORY)
  get_filename_component(CUDAToolkit_ROOT "${_nvcc_bin}" DIRECTORY)
endif()
find_package(CUDAToolkit QUIET)
if(CUDAToolkit_FOUND AND CUDA_cudart_static_LIBRARY)
  set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/cuda-runtime.cpp APPEND PROPERTY
    INCLUDE_DIRECTORIES ${CUDAToolkit_INCLUDE_DIRS})
  set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/cuda-runtime.cpp APPEND PROPERTY
    COMPILE_DEFINITIONS ZYL_HAVE_CUDART=1)
  # The static runtime keeps the program free of a libcudart dependency at start-up.
  target_link_libraries(zylcore PUBLIC ${CUDA_cudart_static_LIBRARY} Threads::Threads ${CMAKE_DL_LIBS} rt)
  message(STATUS "CUDA: runtime ${CUDAToolkit_VERSION} linked statically (${CUDA_cudart_static_LIBRARY})")
else()
  message(STATUS "CUDA: no toolkit runtime found; the CUDA backend is built without it and finds no device")
endif()

if(NOT ZYL_NVCC)
  message(STATUS "CUDA: nvcc not found: no CUDA device code (cubins) is built; the rest builds as usual")
  return()
endif()

# Which sm_XY targets this nvcc knows; older releases lack --list-gpu-code, so fall back to a probe.
set(_known "")
execute_process(COMMAND ${ZYL_NVCC} --list-gpu-code OUTPUT_VARIABLE _codes ERROR_QUIET RESULT_VARIABLE _rc)
if(_rc EQUAL 0)
  string(REGEX MATCHALL "sm_[0-9]+" _codes "${_codes}")
  foreach(_c ${_codes})
    string(REPLACE "sm_" "" _c "${_c}")
    list(APPEND _known ${_c})
  endforeach()
else()
  set(_probe_dir ${CMAKE_CURRENT_BINARY_DIR}/cuda-probe)
  file(MAKE_DIRECTORY ${_probe_dir})
  file(WRITE ${_probe_dir}/probe.cu "extern \"C\" __global__ void probe() {}\n")
  foreach(_arch ${ZYL_CUDA_SUPPORTED_ARCHS})
    execute_process(COMMAND ${ZYL_NVCC} -cubin -arch=sm_${_arch} -o ${_probe_dir}/probe.cubin ${_probe_dir}/probe.cu
      RESULT_VARIABLE _prc OUTPUT_QUIET ERROR_QUIET)
    if(_prc EQUAL 0)
      list(APPEND _known ${_arch})
    endif()
  endforeach()
endif()

set(_skipped "")
foreach(_arch ${ZYL_CUDA_SUPPORTED_ARCHS})
  if(_arch IN_LIST _known)
    list(APPEND ZYL_CUBIN_ARCHS ${_arch})
  else()
    list(APPEND _skipped sm_${_arch})
  endif()
endforeach()

get_target_property(_exe_dir zylminer RUNTIME_OUTPUT_DIRECTORY)
if(NOT _exe_dir)
  set(_exe_dir ${CMAKE_CURRENT_BINARY_DIR})
endif()
set(ZYL_CUBIN_DIR ${_exe_dir}/cubins)

include(${CMAKE_CURRENT_SOURCE_DIR}/cmake/KernelIncludes.cmake)
set(_cu ${CMAKE_CURRENT_SOURCE_DIR}/kernels/zylhash.cu)
zyl_kernel_files(${_cu} _cu_files)
set(_cubins "")
foreach(_arch ${ZYL_CUBIN_ARCHS})
  set(_out ${ZYL_CUBIN_DIR}/zylhash_sm_${_arch}.cubin)
  # ptxas's report (zylhash_sm_XY.ptxas.txt) is what the spill check in the tests reads.
  set(_report ${ZYL_CUBIN_DIR}/zylhash_sm_${_arch}.ptxas.txt)
  add_custom_command(OUTPUT ${_out} ${_report}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZYL_CUBIN_DIR}
    COMMAND ${CMAKE_COMMAND} -DNVCC=${ZYL_NVCC} -DARCH=${_arch} -DINCLUDE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/kernels
            -DSOURCE=${_cu} -DOUTPUT=${_out} -DREPORT=${_report} -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/NvccCubin.cmake
    DEPENDS ${_cu_files} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/NvccCubin.cmake
    COMMENT "Building CUDA device code for sm_${_arch}"
    VERBATIM)
  list(APPEND _cubins ${_out})
endforeach()
add_custom_target(zylhash_cubins ALL DEPENDS ${_cubins})

if(ZYL_CUBIN_ARCHS)
  string(REPLACE ";" ", sm_" _built "sm_${ZYL_CUBIN_ARCHS}")
  message(STATUS "CUDA: building cubins into ${ZYL_CUBIN_DIR} for ${_built}")
else()
  message(STATUS "CUDA: this nvcc targets none of the supported capabilities: no cubins are built")
endif()
if(_skipped)
  string(REPLACE ";" ", " _skipped "${_skipped}")
  message(STATUS "CUDA: this nvcc cannot target ${_skipped}; those need an older CUDA toolkit")
endif()
