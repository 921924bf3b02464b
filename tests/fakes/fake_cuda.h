#pragma once
// A stand-in for the NVIDIA driver and runtime, built as a shared library named libcuda.so.1 and
// found by the backend through the library path. Its devices, limits and failures are set through
// fake_cuda_control(); the runtime half is installed with fake_cuda_runtime(&cuda_runtime). A launch
// runs the host-compiled device code (kernels/zylhash_pow.cuh) over the whole grid.
#include <cstdint>

#include "cuda-runtime.h"

#define FAKE_CUDA_MAX_DEVICES 8

// The driver's and the runtime's codes that the fake hands out.
enum {
    FAKE_CUDA_INVALID_VALUE = 1,
    FAKE_CUDA_OUT_OF_MEMORY = 2,
    FAKE_CUDA_INVALID_DEVICE = 101,
    FAKE_CUDA_INVALID_IMAGE = 200,
    FAKE_CUDA_INVALID_CONTEXT = 201,
    FAKE_CUDA_INVALID_HANDLE = 400,
    FAKE_CUDA_NOT_FOUND = 500,
};

struct FakeCudaDevice {
    char name[300]; // longer than the runtime's field, to test the cut
    int major;
    int minor;
    int compute_mode;
    int pci_bus_id;
    int multi_processor_count;
    int max_threads_per_block;
    int max_threads_per_multiprocessor;
    int max_grid_size;
    // results to hand out (0: success)
    int device_get_result;
    int set_device_result;
    int properties_result;
    int compute_mode_result;
    int stream_create_result;
    int fail_malloc_number; // the n-th cudaMalloc on this device fails with out of memory (1-based; 0: none)
    int mallocs;            // cudaMalloc calls on this device so far
};

struct FakeCudaControl {
    int init_result;
    int device_count_result;
    int device_count;
    FakeCudaDevice devices[FAKE_CUDA_MAX_DEVICES];
    int launch_result;    // non-zero: cuLaunchKernel refuses with it
    int last_error;       // cudaGetLastError reports it once
    int fail_copy_number; // the n-th cudaMemcpyAsync since the reset fails (1-based; 0: none)
    int copy_error;       // with this code
    int sync_result;      // cudaStreamSynchronize's result
    uint64_t forge_nonce; // non-zero: every launch reports this nonce with an all-zero hash
    int corrupt_hash;     // non-zero: a reported hash comes back with its first byte flipped
    // what happened
    int init_calls;
    int get_name_calls;
    int copies;
    int live_streams;
    int live_buffers;
    int live_modules;
    int module_unloads;
    int launches;
    unsigned int last_grid;
    unsigned int last_block;
    uint64_t first_nonce; // of the last launch
    uint64_t nonces_run;  // of the last launch
    struct {
        int device;
        uint64_t first_nonce;
        uint64_t nonces;
    } launch_log[1024]; // the first launches, in order
    int launch_log_count;
};

// The control entry points; tests look them up with dlsym, as the backend does the driver's.
extern "C" FakeCudaControl *fake_cuda_control();
// Back to no devices and no failures; frees whatever the fake still holds.
extern "C" void fake_cuda_reset();
extern "C" void fake_cuda_runtime(CudaRuntimeApi *api);
// The bytes of a device-code image that the fake loads, exporting the given kernel names (comma-separated).
extern "C" int fake_cuda_image(const char *kernel_names, char *out, int out_len);
// Launches that ran since the reset, read under the fake's lock (for polling while threads launch).
extern "C" int fake_cuda_launches();

struct FakeCudaEntryPoints {
    FakeCudaControl *(*control)();
    void (*reset)();
    void (*runtime)(CudaRuntimeApi *api);
    int (*image)(const char *kernel_names, char *out, int out_len);
    int (*launches)();
};
