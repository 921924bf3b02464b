// What the device code needs that the three languages spell differently: g++ (the CPU fast path, the
// tests and the fake CUDA driver), nvcc and OpenCL C all compile the maths (zylhash_libm.h) and the
// hash steps (zylhash_steps.h) from one text on top of this. The build pastes it into the OpenCL text.
#pragma once
#if defined(__OPENCL_VERSION__) || defined(__OPENCL_C_VERSION__)
#define ZYL_OPENCL 1
#endif

#ifndef ZYL_OPENCL
#include <math.h>
#include <stdint.h>
#include <string.h>
#endif

#if defined(ZYL_OPENCL)
// OpenCL C: no <stdint.h>; tables in constant memory, device buffers in named address spaces.
// Functions are static inline as on the host (OpenCL C 1.2): with external linkage PoCL's compiler
// inlined less of the hash's hot path, about 3% of its rate.
typedef ulong uint64_t;
typedef long int64_t;
typedef uint uint32_t;
typedef uchar uint8_t;
#define ZYL_HD static inline
#define ZYL_TABLE __constant
#define ZYL_GLOBAL __global
#elif defined(__CUDACC__)
#define ZYL_HD __device__ inline
#define ZYL_TABLE static __device__ const
#define ZYL_GLOBAL
#else
#define ZYL_HD static inline
#define ZYL_TABLE static const
#define ZYL_GLOBAL
#endif

// floor is exact everywhere, but some OpenCL runtimes' library floor is a long software routine on
// the hash's hottest path; the compiler's own floor is the one instruction of the device where it
// has one.
#if defined(ZYL_OPENCL) && defined(__has_builtin)
#if __has_builtin(__builtin_floor)
#define ZYL_FLOOR(x) __builtin_floor(x)
#endif
#endif
#ifndef ZYL_FLOOR
#define ZYL_FLOOR(x) floor(x)
#endif

// The job matrix. Every thread or work item reads the same 4096 doubles in the same order. CUDA
// reads them through the read-only data cache. OpenCL keeps them in constant memory, which serves
// that best (one broadcast read for a whole wavefront or warp, through its own cache); a device whose
// constant buffers cannot hold the matrix's 32 KiB gets the text built with -DZYL_MATRIX_GLOBAL and
// reads it from global memory.
#if defined(ZYL_OPENCL)
#ifdef ZYL_MATRIX_GLOBAL
#define MATRIX_SPACE __global
#else
#define MATRIX_SPACE __constant
#endif
#define ZYL_MATRIX MATRIX_SPACE const double *
#define ZYL_MATRIX_ENTRY(m, i) ((m)[i])
#elif defined(__CUDACC__)
#define ZYL_MATRIX const double *__restrict__
#define ZYL_MATRIX_ENTRY(m, i) __ldg((m) + (i))
#else
#define ZYL_MATRIX const double *
#define ZYL_MATRIX_ENTRY(m, i) ((m)[i])
#endif

#if defined(ZYL_OPENCL)
ZYL_HD uint64_t zyl_bits(double x) {
    return as_ulong(x);
}
ZYL_HD double zyl_from_bits(uint64_t u) {
    return as_double(u);
}
#else
ZYL_HD uint64_t zyl_bits(double x) {
    uint64_t u;
    memcpy(&u, &x, sizeof u);
    return u;
}

ZYL_HD double zyl_from_bits(uint64_t u) {
    double x;
    memcpy(&x, &u, sizeof x);
    return x;
}
#endif
