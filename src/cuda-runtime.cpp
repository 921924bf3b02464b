/*
 * Fills the one table, cuda_runtime, through which the backend reaches the CUDA runtime. With
 * ZYL_HAVE_CUDART defined, each entry forwards to the toolkit's function and passes on its error
 * code as a plain int, so callers need no toolkit types. Otherwise the set-up, copy and wait
 * entries fail with one fixed code while the clean-up entries succeed. Both branches define the
 * same two symbols, so callers link either way.
 */
#include "cuda-runtime.h"

#include <cstring>

#ifdef ZYL_HAVE_CUDART
// Only this file sees the toolkit; it is compiled with its headers when the toolkit exists.
#include <cuda_runtime_api.h>

static int rt_set_device(int device) {
    return static_cast<int>(cudaSetDevice(device));
}

// Writes to props only after the runtime call succeeded; on an error the caller's structure stays
// as it was.
static int rt_get_device_properties(CudaDeviceProps *props, int device) {
    cudaDeviceProp prop;
    memset(&prop, 0, sizeof prop);
    cudaError_t err = cudaGetDeviceProperties(&prop, device);
    if (err != cudaSuccess)
        return static_cast<int>(err);
    memset(props, 0, sizeof *props);
    // The copy below takes the whole array, terminator included, so the build must stop if the two
    // sizes ever drift apart.
    static_assert(sizeof props->name == sizeof prop.name, "device name sizes differ");
    memcpy(props->name, prop.name, sizeof props->name);
    props->major = prop.major;
    props->minor = prop.minor;
    props->maxThreadsPerBlock = prop.maxThreadsPerBlock;
    for (int i = 0; i < 3; i++)
        props->maxGridSize[i] = prop.maxGridSize[i];
    props->multiProcessorCount = prop.multiProcessorCount;
    props->pciBusID = prop.pciBusID;
    props->maxThreadsPerMultiProcessor = prop.maxThreadsPerMultiProcessor;
    return 0;
}

static int rt_stream_create(cudaStream_t *stream) {
    return static_cast<int>(cudaStreamCreate(stream));
}
static int rt_malloc(void **ptr, size_t size) {
    return static_cast<int>(cudaMalloc(ptr, size));
}

// Any kind other than CUDA_COPY_HOST_TO_DEVICE is treated as device to host. The copy may still be
// pending on return, so fetched data can be read only after rt_stream_synchronize on the same
// stream.
static int rt_memcpy_async(void *dst, const void *src, size_t count, CudaCopyKind kind, cudaStream_t stream) {
    cudaMemcpyKind k = kind == CUDA_COPY_HOST_TO_DEVICE ? cudaMemcpyHostToDevice : cudaMemcpyDeviceToHost;
    return static_cast<int>(cudaMemcpyAsync(dst, src, count, k, stream));
}

static int rt_stream_synchronize(cudaStream_t stream) {
    return static_cast<int>(cudaStreamSynchronize(stream));
}
static int rt_get_last_error() {
    return static_cast<int>(cudaGetLastError());
}
static const char *rt_get_error_string(int error) {
    return cudaGetErrorString(static_cast<cudaError_t>(error));
}
static int rt_free(void *ptr) {
    return static_cast<int>(cudaFree(ptr));
}
static int rt_stream_destroy(cudaStream_t stream) {
    return static_cast<int>(cudaStreamDestroy(stream));
}

// Entries are matched to the fields by position. Swapping two with the same signature, such as
// synchronize and destroy, would still compile.
CudaRuntimeApi cuda_runtime = {
    rt_set_device,         rt_get_device_properties, rt_stream_create,    rt_malloc, rt_memcpy_async,
    rt_stream_synchronize, rt_get_last_error,        rt_get_error_string, rt_free,   rt_stream_destroy};
const int cuda_runtime_linked = 1;

#else

static const int not_built = 35; // cudaErrorInsufficientDriver

static int stub_set_device(int) {
    return not_built;
}
static int stub_get_device_properties(CudaDeviceProps *, int) {
    return not_built;
}
static int stub_stream_create(cudaStream_t *) {
    return not_built;
}
static int stub_malloc(void **, size_t) {
    return not_built;
}
static int stub_memcpy_async(void *, const void *, size_t, CudaCopyKind, cudaStream_t) {
    return not_built;
}
static int stub_stream_synchronize(cudaStream_t) {
    return not_built;
}
static int stub_get_last_error() {
    return 0;
}
static const char *stub_get_error_string(int error) {
    return error == 0 ? "no error" : "CUDA runtime not built into this program";
}
// Releasing succeeds because the stubs never hand out memory or streams.
static int stub_free(void *) {
    return 0;
}
static int stub_stream_destroy(cudaStream_t) {
    return 0;
}

CudaRuntimeApi cuda_runtime = {stub_set_device,     stub_get_device_properties, stub_stream_create,
                               stub_malloc,         stub_memcpy_async,          stub_stream_synchronize,
                               stub_get_last_error, stub_get_error_string,      stub_free,
                               stub_stream_destroy};
const int cuda_runtime_linked = 0;

#endif
