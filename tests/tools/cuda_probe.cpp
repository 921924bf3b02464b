// Runs the CUDA driver loader or the NVML loader once and prints what came of it, so that tests can
// run them in a process with a library path of their choosing.
//   zyl-cuda-probe cuda   initialize_all_cuda_gpus without a selection
//   zyl-cuda-probe nvml   load_nvml
#include <cstdio>
#include <cstring>

#include "cuda-host.h"
#include "overclock.h"

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "cuda") == 0) {
        unsigned int count = 99;
        CudaResources *r = initialize_all_cuda_gpus(&count, nullptr, 0);
        printf("resources=%s count=%u library=%s\n", r ? "set" : "null", count,
               cuda_lib_handle ? "open" : "closed");
        cleanup_all_cuda_gpus(r, count);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "nvml") == 0) {
        nvmlHandles h;
        memset(&h, 0, sizeof h);
        int rc = load_nvml(&h);
        printf("load_nvml=%d library=%s nvmlInit=%s nvmlDeviceResetApplicationsClocks=%s\n", rc,
               h.nvml ? "open" : "none", h.nvmlInit ? "found" : "missing",
               h.nvmlDeviceResetApplicationsClocks ? "found" : "missing");
        return 0;
    }
    fprintf(stderr, "usage: %s cuda|nvml\n", argv[0]);
    return 2;
}
