#pragma once
// The fake driver's control entry points, from the copy of libcuda.so.1 on the library path (the one
// the backend opens too). The handle taken here is never closed, so the fake's state outlives the
// backend's dlclose.
#include <dlfcn.h>

#include "fake_cuda.h"

inline bool load_fake_cuda(FakeCudaEntryPoints *api) {
    static void *lib = dlopen("libcuda.so.1", RTLD_NOW);
    if (!lib)
        return false;
    api->control = reinterpret_cast<FakeCudaControl *(*)()>(dlsym(lib, "fake_cuda_control"));
    api->reset = reinterpret_cast<void (*)()>(dlsym(lib, "fake_cuda_reset"));
    api->runtime = reinterpret_cast<void (*)(CudaRuntimeApi *)>(dlsym(lib, "fake_cuda_runtime"));
    api->image = reinterpret_cast<int (*)(const char *, char *, int)>(dlsym(lib, "fake_cuda_image"));
    api->launches = reinterpret_cast<int (*)()>(dlsym(lib, "fake_cuda_launches"));
    return api->control && api->reset && api->runtime && api->image && api->launches;
}
