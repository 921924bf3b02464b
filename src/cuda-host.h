#pragma once
// The CUDA backend: the driver library opened at run time, device discovery, loading of the
// per-architecture device code, one batch per call, and clean-up. The runtime calls go through
// cuda_runtime (cuda-runtime.h).
#include <cstddef>
#include <cstdint>

#include "cuda-runtime.h"

struct StratumContext;

// The driver's types, declared here so that no driver header is needed.
typedef int CUresult;
typedef int CUdevice;
typedef int CUdevice_attribute;
typedef struct CUmod_st *CUmodule;
typedef struct CUfunc_st *CUfunction;
typedef int cudaError_t;

#define CU_DEVICE_ATTRIBUTE_COMPUTE_MODE 20
#define CU_COMPUTEMODE_PROHIBITED 2

typedef CUresult (*CUInit_t)(unsigned int flags);
typedef CUresult (*CUDeviceGetCount_t)(int *count);
typedef CUresult (*CUDeviceGet_t)(CUdevice *device, int ordinal);
typedef CUresult (*CUDeviceGetName_t)(char *name, int len, CUdevice dev);
typedef CUresult (*CUDeviceGetAttribute_t)(int *value, CUdevice_attribute attrib, CUdevice dev);
typedef CUresult (*CUModuleLoadData_t)(CUmodule *module, const void *image);
typedef CUresult (*CUModuleGetFunction_t)(CUfunction *function, CUmodule module, const char *name);
typedef CUresult (*CULaunchKernel_t)(CUfunction f, unsigned int grid_x, unsigned int grid_y,
                                     unsigned int grid_z, unsigned int block_x, unsigned int block_y,
                                     unsigned int block_z, unsigned int shared_mem_bytes, cudaStream_t stream,
                                     void **kernel_params, void **extra);
typedef CUresult (*CUModuleUnload_t)(CUmodule module);

// The opened "libcuda.so.1" (null while not loaded) and its nine entry points.
extern void *cuda_lib_handle;
extern CUInit_t p_cuInit;
extern CUDeviceGetCount_t p_cuDeviceGetCount;
extern CUDeviceGet_t p_cuDeviceGet;
extern CUDeviceGetName_t p_cuDeviceGetName;
extern CUDeviceGetAttribute_t p_cuDeviceGetAttribute;
extern CUModuleLoadData_t p_cuModuleLoadData;
extern CUModuleGetFunction_t p_cuModuleGetFunction;
extern CULaunchKernel_t p_cuLaunchKernel;
extern CUModuleUnload_t p_cuModuleUnload;

// The batch result the device code writes: 40 bytes, little-endian.
struct CudaResult {
    uint64_t nonce; // 0: nothing found
    uint8_t hash[32];
};

struct CudaResources {
    CudaDeviceProps device_prop;    // as the runtime reported it at discovery
    cudaStream_t stream;            // every copy and launch of this device goes on it
    CUmodule module;                // null until the device code is loaded
    CUfunction kernel;              // null until the device code is loaded
    unsigned char *previous_header; // device: 32 bytes
    uint64_t *start_nonce;          // device: 8 bytes
    int64_t *timestamp;             // device: 8 bytes
    double *matrix;                 // device: 64 x 64 doubles
    unsigned char *target;          // device: 32 bytes
    char *printf_buffer;            // never allocated; released if set
    size_t optimal_block_size;      // threads per block of every launch
    size_t optimal_grid_size;       // blocks per launch
    int device_id;                  // the ordinal, the same in the driver and the runtime
    char device_name[256];          // at most 255 characters, NUL-terminated
    unsigned int pci_bus_id;        // sort key, --gpu-ids selector, reporting name
    int usegpu;                     // unused
    CudaResult *result;             // device: 40 bytes
    uint64_t *nonces_processed;     // device: 8 bytes, otherwise unused
};

// The supported compute capabilities as major * 10 + minor.
extern const int supported_archs[13];

int load_cuda_library();
CudaResources *initialize_all_cuda_gpus(unsigned int *device_count, int *selected_gpus,
                                        int selected_gpus_num);
bool load_cuda_kernel_binary(CudaResources *resource, const char *cubin_filename, const char *kernel_name,
                             int work_multiplier);
cudaError_t run_cuda_zylhash_kernel(CudaResources *resource, const uint8_t *previous_header,
                                    const uint8_t *target, const double matrix[64][64], int64_t timestamp,
                                    uint64_t start_nonce, CudaResult *result);
void cleanup_cuda_resources(CudaResources *resource);
void cleanup_all_cuda_gpus(CudaResources *resources, unsigned int device_count);

// The CUDA block of the device start-up: discovery into ctx->cuda_resources / cuda_device_count, then,
// for "zylhash" and not listing, each device's code file found, checked and loaded. 0, or -1 after
// the failing step printed its reason.
int initialize_cuda_mining(StratumContext *ctx, const char *algorithm, const char *exe_dir);
// The CUDA block of the reporting registration: one "GPU[BUS_ID: %d]" device per CUDA device, with
// reporting index cpu_device_count + opencl_device_count + i.
void register_cuda_reporting_devices(StratumContext *ctx);
