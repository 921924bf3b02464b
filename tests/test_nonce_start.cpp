// Where each device kind's nonce sequences start: kinds lie in disjoint regions of the nonce space,
// with and without an extranonce, and each device keeps its own start within its kind.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "cuda-host.h"
#include "miner-zylhash.h"

namespace {

const char *kind_name(NonceKind kind) {
    return kind == NonceKind::Cpu ? "CPU" : kind == NonceKind::OpenCL ? "OpenCL" : "CUDA";
}

} // namespace

TEST(NonceStart, EveryKindStartsInItsOwnRegion) {
    // Two CUDA devices with batches of 768 and 1536 nonces: device 1's run follows device 0's.
    CudaResources cuda[2];
    memset(cuda, 0, sizeof cuda);
    cuda[0].optimal_grid_size = 3;
    cuda[1].optimal_grid_size = 6;
    cuda[0].optimal_block_size = cuda[1].optimal_block_size = 256;
    uint64_t offset[2], stride[2];
    for (unsigned int i = 0; i < 2; i++)
        cuda_run_in_frame(cuda, 2, i, &offset[i], &stride[i]);
    ASSERT_EQ(offset[0], 0u);
    ASSERT_EQ(offset[1], 768u);
    ASSERT_EQ(stride[0], 2304u);
    ASSERT_EQ(stride[1], 2304u);

    // OpenCL device 0 starts at the base whatever its random draw; device 1 at random base x its batch.
    const uint64_t opencl_0 = opencl_start_within_kind(5, 0, 1024);
    const uint64_t opencl_1 = opencl_start_within_kind(5, 1, 1024);
    ASSERT_EQ(opencl_0, 0u);
    ASSERT_EQ(opencl_1, 5120u);

    const uint64_t e7 = 7ULL << 32;
    struct Case {
        NonceKind kind;
        uint64_t within_kind;
        const char *extranonce;
        uint64_t start;
    } cases[] = {
        {NonceKind::Cpu, 0, nullptr, 0},
        {NonceKind::Cpu, 3, nullptr, 3},
        {NonceKind::Cpu, 3, "7", 3}, // CPU threads never take the extranonce
        {NonceKind::OpenCL, opencl_0, nullptr, 1ULL << 62},
        {NonceKind::OpenCL, opencl_1, nullptr, (1ULL << 62) + 5120},
        {NonceKind::OpenCL, opencl_0, "7", e7 | 1ULL << 30},
        {NonceKind::OpenCL, opencl_1, "7", e7 | ((1ULL << 30) + 5120)},
        // An extranonce that reads as 0, or whose low 32 bits are 0, still leaves only the low word free.
        {NonceKind::OpenCL, opencl_0, "a1", 1ULL << 30},
        {NonceKind::OpenCL, opencl_0, "4294967296", 1ULL << 30},
        {NonceKind::Cuda, offset[0], nullptr, 1ULL << 63},
        {NonceKind::Cuda, offset[1], nullptr, (1ULL << 63) + 768},
        {NonceKind::Cuda, offset[0], "7", e7 | 1ULL << 31},
        {NonceKind::Cuda, offset[1], "7", e7 | ((1ULL << 31) + 768)},
        {NonceKind::Cuda, offset[1], "0", (1ULL << 31) + 768},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(kind_name(c.kind)) + " from " + std::to_string(c.within_kind) +
                     ", extranonce " + (c.extranonce ? c.extranonce : "none"));
        EXPECT_EQ(device_start_nonce(c.kind, c.within_kind, c.extranonce), c.start);
    }
}
