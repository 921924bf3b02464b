// One OpenCL batch of the device's full global size, as the miner thread runs it. Discovery is
// widened to every device type, so a CPU OpenCL device is measured where there is no GPU.
// BM_OpenCLBatch/global:1 builds the kernel with the job matrix in global memory, the form a
// device with small constant buffers gets.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "config.h"
#include "opencl-host.h"
#include "stratum.h"
#include "zylhash.h"

static void BM_OpenCLBatch(benchmark::State &st) {
    ZylminerConfig config{};
    config.gpu_work_multiplier = 1;
    // Standard runtimes refuse "-O2".
    config.build_options = const_cast<char *>(st.range(0) ? "-DZYL_MATRIX_GLOBAL" : "");
    auto ctx = std::make_unique<StratumContext>();
    ctx->config = &config;
    opencl_set_device_type_for_tests(CL_DEVICE_TYPE_ALL);
    cl_uint count = 0;
    OpenCLResources *res = initalize_all_opencl_gpus(ctx.get(), &count);
    if (!res || compile_zylhash_kernel(ctx.get(), res) != CL_SUCCESS) {
        st.SkipWithError("no OpenCL device with a built kernel");
        cleanup_all_opencl_gpus(res, count);
        return;
    }
    cl_uint compute_units = 0;
    if (clGetDeviceInfo(res->device, CL_DEVICE_MAX_COMPUTE_UNITS, sizeof compute_units, &compute_units,
                        nullptr) != CL_SUCCESS ||
        compute_units == 0)
        compute_units = 1;
    auto state = std::make_unique<State>();
    for (int i = 0; i < 32; i++)
        state->PrevHeader[i] = static_cast<uint8_t>(i * 37 + 11);
    generateZylhashMatrix(state->PrevHeader, state->mat);
    uint8_t target[32] = {0}; // no share: the whole batch runs
    uint64_t start = 1;
    OpenCLResult result;
    // The runtime may compile the kernel for a launch size at its first launch: keep that out.
    run_opencl_zylhash_kernel(res, res->max_global_work_size, res->max_work_group_size, state->PrevHeader,
                              target, state->mat, 1725374568455, start, &result);
    for (auto _ : st) {
        cl_int status =
            run_opencl_zylhash_kernel(res, res->max_global_work_size, res->max_work_group_size,
                                      state->PrevHeader, target, state->mat, 1725374568455, start, &result);
        if (status != CL_SUCCESS) {
            st.SkipWithError("batch failed");
            break;
        }
        start += res->max_global_work_size;
    }
    double hashes = static_cast<double>(st.iterations()) * static_cast<double>(res->max_global_work_size);
    st.counters["hashes/s"] = benchmark::Counter(hashes, benchmark::Counter::kIsRate);
    st.counters["hashes/s/cu"] = benchmark::Counter(hashes / compute_units, benchmark::Counter::kIsRate);
    st.counters["cu"] = compute_units;
    cleanup_all_opencl_gpus(res, count);
}
BENCHMARK(BM_OpenCLBatch)->ArgName("global")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
