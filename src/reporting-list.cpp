/*
 * Prints a table of the OpenCL and CUDA devices with their index and bus number, each line
 * carrying the same local time. Each GPU header is included only if the build finds it, and the
 * matching rows are compiled in only then.
 */
#include <cstdio>
#include <ctime>

#include "reporting.h"
#include "stratum.h"

#if __has_include("opencl-host.h")
#include "opencl-host.h"
#define ZYL_LIST_HAVE_OPENCL 1
#endif
#if __has_include("cuda-host.h")
#include "cuda-host.h"
#define ZYL_LIST_HAVE_CUDA 1
#endif

static const char list_rule[] = "[%-8s] =======================================================================\n";

void print_gpu_list(StratumContext *ctx, time_t now, FILE *out) {
    char stamp[9] = "";
    tm local;
    if (localtime_r(&now, &local) != nullptr)
        strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    fprintf(out, list_rule, stamp);
    fprintf(out, "[%-8s] | Device Name \t\t\t | Device Index | Device BUS id  |\n", stamp);
    // GPU numbers follow the CPU devices: with one CPU device and two OpenCL devices, OpenCL gets
    // 1 and 2 and CUDA starts at 3.
    unsigned int index = ctx->cpu_device_count;
#ifdef ZYL_LIST_HAVE_OPENCL
    for (unsigned int i = 0; ctx->opencl_resources != nullptr && i < ctx->opencl_device_count; i++, index++)
        fprintf(out, "[%-8s] | %s\t\t\t\t | %d\t\t| %d\t\t |\n", stamp, ctx->opencl_resources[i].device_name,
                static_cast<int>(index), static_cast<int>(ctx->opencl_resources[i].pci_bus_id));
#else
    // Without OpenCL rows the count is still added, so CUDA devices keep the same numbers.
    index += ctx->opencl_device_count;
#endif
#ifdef ZYL_LIST_HAVE_CUDA
    for (unsigned int i = 0; ctx->cuda_resources != nullptr && i < ctx->cuda_device_count; i++, index++)
        fprintf(out, "[%-8s] | %s\t\t | %d\t\t| %d\t\t |\n", stamp, ctx->cuda_resources[i].device_name,
                static_cast<int>(index), static_cast<int>(ctx->cuda_resources[i].pci_bus_id));
#endif
    fprintf(out, list_rule, stamp);
}

void list_gpus(StratumContext *ctx) {
    print_gpu_list(ctx, time(nullptr), stdout);
    fflush(stdout);
}
