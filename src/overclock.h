#pragma once
// NVIDIA clock and power-limit helpers over NVML, opened at run time. Nothing in the miner calls
// them; a user calls the stored nvmlInit after load_nvml and nvmlShutdown at the end.

typedef struct nvmlDevice_st *nvmlDevice_t;

typedef int (*nvmlInit_t)();
typedef int (*nvmlShutdown_t)();
typedef const char *(*nvmlErrorString_t)(int result);
typedef int (*nvmlDeviceGetHandleByIndex_t)(unsigned int index, nvmlDevice_t *device);
typedef int (*nvmlDeviceSetApplicationsClocks_t)(nvmlDevice_t device, unsigned int mem_clock_mhz,
                                                 unsigned int graphics_clock_mhz);
typedef int (*nvmlDeviceResetApplicationsClocks_t)(nvmlDevice_t device);
typedef int (*nvmlDeviceSetPowerManagementLimit_t)(nvmlDevice_t device, unsigned int limit_mw);
typedef int (*nvmlDeviceGetPowerManagementLimitConstraints_t)(nvmlDevice_t device, unsigned int *min_limit_mw,
                                                              unsigned int *max_limit_mw);
typedef int (*nvmlDeviceGetApplicationsClock_t)(nvmlDevice_t device, int clock_type, unsigned int *clock_mhz);

#define NVML_CLOCK_GRAPHICS 0
#define NVML_CLOCK_MEM 2

struct nvmlHandles {
    void *nvml; // the opened "libnvidia-ml.so", or null
    nvmlInit_t nvmlInit;
    nvmlShutdown_t nvmlShutdown;
    nvmlErrorString_t nvmlErrorString;
    nvmlDeviceGetHandleByIndex_t nvmlDeviceGetHandleByIndex;
    nvmlDeviceSetApplicationsClocks_t nvmlDeviceSetApplicationsClocks;
    nvmlDeviceResetApplicationsClocks_t nvmlDeviceResetApplicationsClocks;
    nvmlDeviceSetPowerManagementLimit_t nvmlDeviceSetPowerManagementLimit;
    nvmlDeviceGetPowerManagementLimitConstraints_t nvmlDeviceGetPowerManagementLimitConstraints;
};

// 0; -1 when the library cannot be opened; -2 when an entry point is missing (the library stays open).
int load_nvml(nvmlHandles *h);
// The helpers return 0 or NVML's own status; -1 when an entry point they need is missing.
int get_clocks(nvmlHandles *h, unsigned int gpu_index, unsigned int *mem_mhz, unsigned int *graphics_mhz);
int set_fixed_clocks(nvmlHandles *h, unsigned int gpu_index, unsigned int mem_mhz, unsigned int graphics_mhz);
int reset_clocks(nvmlHandles *h, unsigned int gpu_index);
// -1 with a message when the limit lies outside the device's range (both ends allowed).
int set_power_limit(nvmlHandles *h, unsigned int gpu_index, unsigned int limit_mw);
