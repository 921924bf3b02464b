/*
 * Loads NVIDIA's management library with dlopen and offers small helpers that read, set and reset
 * clocks and set a power limit. load_nvml has to run first, because it fills the nvmlHandles that
 * every helper works through. Each helper checks the entry points it needs, turns the GPU index
 * into a device handle on every call, and passes the first non-zero status straight back.
 */
#include "overclock.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

// Copies the bits of the dlsym result into a typed function pointer, since C++ does not guarantee
// a cast from an object pointer to a function pointer. A missing symbol leaves the entry null,
// which callers test for.
template <typename T> static void resolve(void *library, T *entry, const char *name) {
    void *symbol = dlsym(library, name);
    memcpy(entry, &symbol, sizeof symbol);
}

// When dlopen fails only the nvml field is written, so the helpers' null checks mean something
// only if the caller zeroed the struct beforehand.
int load_nvml(nvmlHandles *h) {
    h->nvml = dlopen("libnvidia-ml.so", RTLD_LAZY);
    if (!h->nvml)
        return -1;
    resolve(h->nvml, &h->nvmlInit, "nvmlInit");
    resolve(h->nvml, &h->nvmlShutdown, "nvmlShutdown");
    resolve(h->nvml, &h->nvmlErrorString, "nvmlErrorString");
    resolve(h->nvml, &h->nvmlDeviceGetHandleByIndex, "nvmlDeviceGetHandleByIndex");
    resolve(h->nvml, &h->nvmlDeviceSetApplicationsClocks, "nvmlDeviceSetApplicationsClocks");
    resolve(h->nvml, &h->nvmlDeviceResetApplicationsClocks, "nvmlDeviceResetApplicationsClocks");
    resolve(h->nvml, &h->nvmlDeviceSetPowerManagementLimit, "nvmlDeviceSetPowerManagementLimit");
    resolve(h->nvml, &h->nvmlDeviceGetPowerManagementLimitConstraints,
            "nvmlDeviceGetPowerManagementLimitConstraints");
    // Checked after all lookups, so on -2 each field is either usable or null and never left over
    // from before.
    if (!h->nvmlInit || !h->nvmlShutdown || !h->nvmlErrorString || !h->nvmlDeviceGetHandleByIndex ||
        !h->nvmlDeviceSetApplicationsClocks || !h->nvmlDeviceResetApplicationsClocks ||
        !h->nvmlDeviceSetPowerManagementLimit || !h->nvmlDeviceGetPowerManagementLimitConstraints)
        return -2;
    return 0;
}

int get_clocks(nvmlHandles *h, unsigned int gpu_index, unsigned int *mem_mhz, unsigned int *graphics_mhz) {
    // dlsym with a null handle would search the whole process
    if (!h->nvml || !h->nvmlDeviceGetHandleByIndex)
        return -1;
    // Looked up on each call because nvmlHandles has no field for it; a library without this entry
    // still passes load_nvml.
    nvmlDeviceGetApplicationsClock_t get_clock;
    resolve(h->nvml, &get_clock, "nvmlDeviceGetApplicationsClock");
    if (!get_clock)
        return -1;
    nvmlDevice_t device = nullptr;
    int status = h->nvmlDeviceGetHandleByIndex(gpu_index, &device);
    if (status != 0)
        return status;
    // Memory is read first, so a failure of the graphics query can leave *mem_mhz already written.
    // Use both values only when 0 is returned.
    status = get_clock(device, NVML_CLOCK_MEM, mem_mhz);
    if (status != 0)
        return status;
    return get_clock(device, NVML_CLOCK_GRAPHICS, graphics_mhz);
}

int set_fixed_clocks(nvmlHandles *h, unsigned int gpu_index, unsigned int mem_mhz,
                     unsigned int graphics_mhz) {
    if (!h->nvmlDeviceGetHandleByIndex || !h->nvmlDeviceSetApplicationsClocks)
        return -1;
    nvmlDevice_t device = nullptr;
    int status = h->nvmlDeviceGetHandleByIndex(gpu_index, &device);
    if (status != 0)
        return status;
    // The clock pair is not checked here; NVML decides whether the device supports it, and its
    // status is the result.
    return h->nvmlDeviceSetApplicationsClocks(device, mem_mhz, graphics_mhz);
}

int reset_clocks(nvmlHandles *h, unsigned int gpu_index) {
    if (!h->nvmlDeviceGetHandleByIndex || !h->nvmlDeviceResetApplicationsClocks)
        return -1;
    nvmlDevice_t device = nullptr;
    int status = h->nvmlDeviceGetHandleByIndex(gpu_index, &device);
    if (status != 0)
        return status;
    return h->nvmlDeviceResetApplicationsClocks(device);
}

int set_power_limit(nvmlHandles *h, unsigned int gpu_index, unsigned int limit_mw) {
    if (!h->nvmlDeviceGetHandleByIndex || !h->nvmlDeviceGetPowerManagementLimitConstraints ||
        !h->nvmlDeviceSetPowerManagementLimit)
        return -1;
    nvmlDevice_t device = nullptr;
    int status = h->nvmlDeviceGetHandleByIndex(gpu_index, &device);
    if (status != 0)
        return status;
    unsigned int min_mw = 0, max_mw = 0;
    status = h->nvmlDeviceGetPowerManagementLimitConstraints(device, &min_mw, &max_mw);
    if (status != 0)
        return status;
    // With a range of 100000 to 300000 mW, 100000 passes and 99999 is refused before anything is
    // set on the device.
    if (limit_mw < min_mw || limit_mw > max_mw) {
        fprintf(stderr, "Power limit %u mW outside allowed range [%u, %u]\n", limit_mw, min_mw, max_mw);
        return -1;
    }
    return h->nvmlDeviceSetPowerManagementLimit(device, limit_mw);
}
