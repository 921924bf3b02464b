// The CUDA miner thread: one per CUDA device, one batch of consecutive nonces per turn.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "config.h"
#include "cuda-host.h"
#include "miner-zylhash.h"
#include "reporting.h"
#include "stratum.h"
#include "target.h"
#include "zylhash.h"

static double elapsed_ms(const timespec &start, const timespec &end) {
    int64_t ns =
        (static_cast<int64_t>(end.tv_sec) - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
    return static_cast<double>(ns) / 1000000.0;
}

// Read once at thread start; only its low 32 bits reach the nonce.
static uint64_t read_extranonce(MiningState *ms, bool *present) {
    std::lock_guard<std::mutex> lock(ms->target_mutex);
    *present = ms->extranonce != nullptr;
    return ms->extranonce ? strtoull(ms->extranonce, nullptr, 10) : 0;
}

static uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The nonces of one batch of a device: grid x block, kept within 64 bits, and small enough that the
// device's index times it fits too.
static uint64_t batch_nonces(const CudaResources *resource, uint64_t thread_index) {
    uint64_t grid_size = resource->optimal_grid_size;
    const uint64_t block_size = resource->optimal_block_size;
    if (block_size != 0 && grid_size > UINT64_MAX / block_size)
        grid_size = UINT64_MAX / (block_size + 1);
    uint64_t hashes = grid_size * block_size;
    if (thread_index > 0 && hashes > UINT64_MAX / thread_index)
        hashes = UINT64_MAX / (thread_index + 1);
    return hashes;
}

void *mining_cuda_thread(void *arg) {
    MiningThread *mt = static_cast<MiningThread *>(arg);
    StratumContext *ctx = mt ? mt->ctx : nullptr;
    const int index = mt ? mt->threadIndex : -1;
    if (!mt || !ctx || !ctx->cuda_resources || index < 0 ||
        static_cast<unsigned int>(index) >= ctx->cuda_device_count) {
        fprintf(stderr, "Invalid CUDA thread parameters: mt=%p, ctx=%p, threadIndex=%d, device_count=%u\n",
                static_cast<void *>(mt), static_cast<void *>(ctx), index, ctx ? ctx->cuda_device_count : 0u);
        delete mt;
        return nullptr;
    }
    MiningState *ms = ctx->ms;
    HashrateDisplay *hd = ctx->hd;
    CudaResources *resource = &ctx->cuda_resources[index];
    const bool debug = ctx->config && ctx->config->debug;

    // Devices take turns along the nonce line: in each frame of `stride` nonces, device i owns the
    // run of its batch size after those of the devices before it. Stepping every device by its own
    // batch from neighbouring starts would make each one redo the batches of the device before it.
    const uint64_t thread_index = static_cast<uint64_t>(index);
    const uint64_t hashes_per_cuda_call = batch_nonces(resource, thread_index);
    uint64_t offset = 0, stride = 0;
    for (unsigned int j = 0; j < ctx->cuda_device_count; j++) {
        uint64_t h = batch_nonces(&ctx->cuda_resources[j], j);
        if (j < static_cast<unsigned int>(index))
            offset = saturating_add(offset, h);
        stride = saturating_add(stride, h);
    }
    uint64_t start_nonce = offset;
    bool have_extranonce = false;
    uint64_t extranonce_val = read_extranonce(ms, &have_extranonce);
    if (have_extranonce)
        start_nonce = (extranonce_val << 32) | offset;

    const int reporting_index =
        static_cast<int>(ctx->cpu_device_count + ctx->opencl_device_count + static_cast<unsigned int>(index));
    if (reporting_index < 0 || hd->device_count <= static_cast<uint32_t>(reporting_index)) {
        fprintf(stderr, "CUDA reporting index %d exceeds device count %d or is negative\n", reporting_index,
                static_cast<int>(hd->device_count));
        delete mt;
        return nullptr;
    }
    if (!hd->devices || !hd->devices[reporting_index]) {
        fprintf(stderr, "Invalid reporting device at index %d\n", reporting_index);
        delete mt;
        return nullptr;
    }
    ReportingDevice *device = hd->devices[reporting_index];
    {
        std::lock_guard<std::mutex> lock(hd->hashrate_mutex);
        device->nonces_processed = 0;
    }

    // Both hold a 32 KiB matrix: on the heap, not on the thread's stack.
    auto state = std::make_unique<State>();
    auto current_job = std::make_unique<QueuedJob>();
    memset(state.get(), 0, sizeof(State));
    char *current_job_id = nullptr;

    while (ctx->running) {
        memset(current_job.get(), 0, sizeof(QueuedJob));
        if (!get_current_job(ms, current_job.get(), &current_job_id)) {
            sleep_ms(100);
            continue;
        }
        memcpy(state->PrevHeader, current_job->header, sizeof state->PrevHeader);
        state->Timestamp = current_job->timestamp;
        memcpy(state->mat, current_job->matrix, sizeof state->mat);

        timespec started{};
        if (debug) {
            clock_gettime(CLOCK_MONOTONIC, &started);
            printf("Starting job %s\n", current_job_id);
        }

        uint32_t job_nonces = 0; // wraps modulo 2^32 and prints as a signed count
        while (ctx->running) {
            if (!is_job_valid(ms, current_job_id))
                break;
            CudaResult result;
            memset(&result, 0, sizeof result);
            uint8_t target[32];
            bool have_target = false;
            {
                std::lock_guard<std::mutex> lock(ms->target_mutex);
                if (ms->global_target) {
                    memcpy(target, ms->global_target, sizeof target);
                    have_target = true;
                }
            }
            // Without a target nothing can be a share: no launch, and nothing is counted as hashed.
            if (!have_target) {
                sleep_ms(100);
                continue;
            }

            cudaError_t rc = run_cuda_zylhash_kernel(resource, state->PrevHeader, target, state->mat,
                                                     state->Timestamp, start_nonce, &result);
            if (rc != 0) {
                // the nonces of a batch that did not run are skipped, not counted
                fprintf(stderr, "Device %d: Kernel execution failed: %d\n", index, rc);
                start_nonce += stride;
                break;
            }
            {
                std::lock_guard<std::mutex> lock(hd->hashrate_mutex);
                device->nonces_processed += hashes_per_cuda_call;
                job_nonces += static_cast<uint32_t>(hashes_per_cuda_call);
            }

            if (result.nonce != 0) {
                // The host hashes the reported nonce itself: only its own value is tested and submitted.
                uint8_t hash[32];
                state->Nonce = result.nonce;
                CalculateProofOfWorkValue(state.get(), hash);
                if (memcmp(hash, result.hash, sizeof hash) != 0)
                    fprintf(stderr,
                            "Device %d: nonce %" PRIu64 " reported with a hash the host does not confirm\n",
                            index, result.nonce);
                int verdict = 1;
                {
                    std::lock_guard<std::mutex> lock(ms->target_mutex);
                    if (ms->global_target)
                        verdict = compare_target(hash, ms->global_target, 32);
                }
                if (verdict <= 0) {
                    if (debug)
                        printf("Submitting solution for job %s", current_job_id);
                    submit_mining_solution(ctx->sockfd, ctx->worker, current_job_id, result.nonce, hash, ms,
                                           ctx, reporting_index);
                    break;
                }
            }
            start_nonce += stride;
        }

        if (debug) {
            timespec ended{};
            clock_gettime(CLOCK_MONOTONIC, &ended);
            printf("Job %s: runtime: %.3f ms, and nonces processed %d\n", current_job_id,
                   elapsed_ms(started, ended), static_cast<int32_t>(job_nonces));
        }
    }

    free(current_job_id);
    delete mt;
    return nullptr;
}
