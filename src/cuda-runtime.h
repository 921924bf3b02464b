#pragma once
// The CUDA runtime calls of the backend, through a table of our own so that the program builds
// without the toolkit and the tests can stand in for a GPU. No toolkit header is needed here.
#include <cstddef>

// Same definition as the toolkit's, so the two agree where both are seen.
typedef struct CUstream_st *cudaStream_t;

// The device properties the backend reads, with the runtime's names and meanings.
struct CudaDeviceProps {
    char name[256];
    int major;
    int minor;
    int maxThreadsPerBlock;
    int maxGridSize[3];
    int multiProcessorCount;
    int pciBusID;
    int maxThreadsPerMultiProcessor;
};

// The runtime's copy directions, with its values (its own names are taken by its header).
enum CudaCopyKind { CUDA_COPY_HOST_TO_DEVICE = 1, CUDA_COPY_DEVICE_TO_HOST = 2 };

// Every entry returns the runtime's error code (0 on success) except cudaGetErrorString.
struct CudaRuntimeApi {
    int (*cudaSetDevice)(int device);
    int (*cudaGetDeviceProperties)(CudaDeviceProps *props, int device);
    int (*cudaStreamCreate)(cudaStream_t *stream);
    int (*cudaMalloc)(void **device_ptr, size_t size);
    int (*cudaMemcpyAsync)(void *dst, const void *src, size_t count, CudaCopyKind kind, cudaStream_t stream);
    int (*cudaStreamSynchronize)(cudaStream_t stream);
    int (*cudaGetLastError)();
    const char *(*cudaGetErrorString)(int error);
    int (*cudaFree)(void *device_ptr);
    int (*cudaStreamDestroy)(cudaStream_t stream);
};

// The linked runtime when the toolkit was there at build time, else entries that fail with
// cudaErrorInsufficientDriver (35). Tests replace it.
extern CudaRuntimeApi cuda_runtime;
// 1 when the real runtime is linked in.
extern const int cuda_runtime_linked;
