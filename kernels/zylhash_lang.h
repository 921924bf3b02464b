// What the device code needs that the three languages spell differently: g++ (the CPU fast path, the
// tests and the fake CUDA driver), nvcc and OpenCL C all compile the maths (zylhash_libm.h) from one
// text on top of this, g++ and nvcc the hash steps (zylhash_steps.h) too. The build pastes it into
// the OpenCL text.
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
// OpenCL C has no <stdint.h>, plain functions and its tables in constant memory.
typedef ulong uint64_t;
typedef uint uint32_t;
#define ZYL_HD
#define ZYL_TABLE __constant
#elif defined(__CUDACC__)
#define ZYL_HD __device__ inline
#define ZYL_TABLE static __device__ const
#define ZYL_ISFINITE(x) isfinite(x)
#else
#define ZYL_HD static inline
#define ZYL_TABLE static const
#define ZYL_ISFINITE(x) __builtin_isfinite(x)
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
