// The CUDA device code: one nonce per thread, the share test, and a first-writer claim of the result.
// Built once per compute capability into cubins/zylhash_sm_XY.cubin (cmake/Cuda.cmake).
#include "zylhash_pow.cuh"

// 1024 threads per block must always launch, so the register budget is fixed for that size.
extern "C" __global__ void __launch_bounds__(1024)
    Zylhash_hash(const uint64_t *__restrict__ start_nonce, const uint8_t *__restrict__ previous_header,
                 const int64_t *__restrict__ timestamp, const double *__restrict__ matrix,
                 const uint8_t *__restrict__ target, ZylKernelResult *__restrict__ result) {
    uint64_t nonce = *start_nonce + (static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x);
    zyl_hash_nonce(nonce, previous_header, *timestamp, matrix, target, result);
}
