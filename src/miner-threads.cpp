/*
 * Starts the mining threads of each enabled kind, holds the CPU and OpenCL thread bodies, and
 * sends the shares that miners find. A miner copies the current job into its own State, then tests
 * nonces until the job is no longer valid, a share is submitted, a launch fails or ctx->running is
 * cleared. Threads share state under three locks: target_mutex for target and extranonce,
 * hashrate_mutex for the counters, and submit_mutex for the order of shares. No code here holds
 * two of them at once.
 */
#include <json-c/json.h>
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>

#include "config.h"
#include "datatypes.h"
#include "miner-zylhash.h"
#include "opencl-host.h"
#include "reporting.h"
#include "stratum.h"
#include "target.h"
#include "zylhash.h"

// ---------------------------------------------------------------------------
// Share submission
// ---------------------------------------------------------------------------

// Pairs each share's FIFO entry with its line, so entries stand in the order of the lines on the wire.
static std::mutex submit_mutex;

// Drops one reference, which frees a request with everything attached to it on each return path.
struct JsonDeleter {
    void operator()(json_object *object) const { json_object_put(object); }
};
using JsonPtr = std::unique_ptr<json_object, JsonDeleter>;

// Adds a string to the array; false when json-c could not make or take it.
static bool add_string(json_object *array, const char *text) {
    // Null text still takes up a slot, because the meaning of a parameter depends on its position
    // in the array.
    json_object *item = json_object_new_string(text ? text : "");
    if (!item)
        return false;
    // A successful add hands the item to the array; after a failed one it is still ours to
    // release.
    if (json_object_array_add(array, item) != 0) {
        json_object_put(item);
        return false;
    }
    return true;
}

// Returns null on failure with nothing left allocated. The id is the constant 1, so replies cannot
// be told apart by it; the order in the submit FIFO has to say which device a share came from.
static JsonPtr build_submit_request(const char *worker, const char *job_id, const char *nonce_hex,
                                    const char *hash_hex) {
    JsonPtr request(json_object_new_object());
    json_object *params = json_object_new_array();
    // params stays a raw pointer because its reference passes to the request in the last step;
    // until then each failure path releases it by hand. json_object_put accepts null, so it does
    // not matter which of the two allocations failed.
    if (!request || !params) {
        json_object_put(params);
        return nullptr;
    }
    if (!add_string(params, worker) || !add_string(params, job_id) || !add_string(params, nonce_hex) ||
        !add_string(params, hash_hex)) {
        json_object_put(params);
        return nullptr;
    }
    json_object_object_add(request.get(), "id", json_object_new_int(1));
    json_object_object_add(request.get(), "method", json_object_new_string("mining.submit"));
    json_object_object_add(request.get(), "params", params);
    return request;
}

// Called from several miner threads at once. Returns 0 when the line was sent and -1 when the
// request could not be built or sent; the miners here ignore the result and move on to the next
// job.
int submit_mining_solution(int sockfd, const char *worker, const char *job_id, uint64_t nonce,
                           const uint8_t *hash, MiningState *ms, StratumContext *ctx, int reporting_index) {
    // The line goes out through stratum_send_line, which takes the socket and TLS session from ctx.
    (void)sockfd;
    // Comes before building and sending, so the job counts as completed even when the share never
    // leaves.
    mark_job_completed(ms, job_id);

    // Sixteen zero-padded digits and the terminator: nonce 255 becomes 00000000000000ff.
    char nonce_hex[17];
    snprintf(nonce_hex, sizeof nonce_hex, "%016lx", static_cast<unsigned long>(nonce));
    char *hash_hex = encodeHex(hash, 32);
    JsonPtr request = build_submit_request(worker, job_id, nonce_hex, hash_hex);

    printf("Solution found, Nonce: %lu, PoW hash: %s\n", static_cast<unsigned long>(nonce), hash_hex);

    // The text belongs to the request object, so request must outlive the send below.
    const char *text =
        request ? json_object_to_json_string_ext(request.get(), JSON_C_TO_STRING_PLAIN) : nullptr;
    if (!text) {
        free(hash_hex);
        return -1;
    }

    int sent;
    {
        // Held across queueing, sending and taking back. Otherwise another thread could add its
        // entry in between, and the drop would remove that one instead.
        std::lock_guard<std::mutex> lock(submit_mutex);
        // Queued before the send, so that a quick reply already finds its entry. A full FIFO
        // returns 0 and the share goes out without one; queued then stops the drop from removing
        // an older share's entry.
        int queued = enqueue_int_fifo(&ctx->mining_submit_fifo, reporting_index);
        sent = stratum_send_line(ctx, text);
        // The pool never saw this share, so no reply may be credited to its entry.
        if (sent != 0 && queued)
            drop_newest_int_fifo(&ctx->mining_submit_fifo);
    }
    free(hash_hex);
    return sent == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Miner threads
// ---------------------------------------------------------------------------

// The thread body of each GPU backend.
static void *(*const opencl_thread_entry)(void *) = mining_opencl_thread;
static void *(*const cuda_thread_entry)(void *) = mining_cuda_thread;

static bool debug_enabled(const StratumContext *ctx) {
    return ctx->config && ctx->config->debug;
}

// Starts count threads of one kind. The array is zeroed, and an entry is written only once its thread
// exists, so whoever joins can tell started threads from the rest after a failure.
static int start_kind(StratumContext *ctx, pthread_t *&threads, int count, const char *kind,
                      void *(*entry)(void *)) {
    // With no threads to start, one element is still requested, as calloc may return null for size
    // zero and that would look like a failure.
    threads = static_cast<pthread_t *>(calloc(count > 0 ? static_cast<size_t>(count) : 1, sizeof(pthread_t)));
    if (!threads) {
        printf("start_mining_threads: Failed to allocate mining_threads\n");
        return 1;
    }
    if (debug_enabled(ctx))
        printf("Starting %d %s threads\n", count, kind);
    // A null entry starts nothing and still counts as success.
    for (int i = 0; entry && i < count; i++) {
        // The record passes to the new thread, which deletes it on every way out. Only if
        // pthread_create fails is it still owned here.
        MiningThread *record = new (std::nothrow) MiningThread{i, ctx};
        if (!record) {
            printf("start_mining_threads: Failed to allocate MiningThread\n");
            return 1;
        }
        pthread_t handle;
        if (pthread_create(&handle, nullptr, entry, record) != 0) {
            printf("start_mining_threads: Failed to create thread %d\n", i);
            delete record;
            return 1;
        }
        threads[i] = handle;
    }
    return 0;
}

// Returns 0 on success and 1 at the first failure. Threads started before the failure keep
// running, so the caller has to stop and join them.
int start_mining_threads(StratumContext *ctx, MiningState *ms) {
    const ZylminerConfig *config = ctx->config;
    if (!config->disable_cpu &&
        start_kind(ctx, ms->mining_cpu_threads, ms->num_cpu_threads, "CPU", mining_cpu_thread) != 0)
        return 1;
    // Skips both GPU kinds, whatever their own switches say.
    if (config->disable_gpu)
        return 0;
    if (!config->disable_opencl) {
        // One thread per discovered device; the loop index becomes the thread's index into the
        // device array.
        ms->num_opencl_threads = static_cast<int>(ctx->opencl_device_count);
        if (start_kind(ctx, ms->mining_opencl_threads, ms->num_opencl_threads, "OpenCL",
                       opencl_thread_entry) != 0)
            return 1;
    }
    if (!config->disable_cuda) {
        ms->num_cuda_threads = static_cast<int>(ctx->cuda_device_count);
        if (start_kind(ctx, ms->mining_cuda_threads, ms->num_cuda_threads, "CUDA", cuda_thread_entry) != 0)
            return 1;
    }
    return 0;
}

// A negative nanosecond difference is made up by the seconds: from 1.9 s to 2.1 s is 1000000000 -
// 800000000 ns, which gives 200.0 ms.
static double elapsed_ms(const timespec &start, const timespec &end) {
    int64_t ns =
        (static_cast<int64_t>(end.tv_sec) - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
    return static_cast<double>(ns) / 1000000.0;
}

// Tests one nonce per turn and checks the job before each, so a new job takes over after at most
// one hash. Takes ownership of arg, a MiningThread.
void *mining_cpu_thread(void *arg) {
    MiningThread *record = static_cast<MiningThread *>(arg);
    StratumContext *ctx = record->ctx;
    MiningState *ms = ctx->ms;
    HashrateDisplay *hd = ctx->hd;
    const bool debug = debug_enabled(ctx);

    // All CPU threads report as the single device 0, which is why its counter is updated under the
    // lock.
    const int reporting_index = 0;
    if (hd->device_count <= static_cast<uint32_t>(reporting_index)) {
        fprintf(stderr, "CPU reporting index %d exceeds device count %d\n", reporting_index,
                static_cast<int>(hd->device_count));
        delete record;
        return nullptr;
    }
    ReportingDevice *device = hd->devices[reporting_index];

    // Both hold a 32 KiB matrix: on the heap, not on the thread's stack.
    auto state = std::make_unique<State>();
    auto current_job = std::make_unique<QueuedJob>();
    memset(state.get(), 0, sizeof(State));
    // Starts null because get_current_job receives its address and the free at the end must also
    // work if no job ever came.
    char *current_job_id = nullptr;
    // Threads interleave: of four, thread 1 tests 1, 5, 9 and so on, so no two test the same
    // nonce. The value carries over from job to job instead of starting again.
    uint64_t nonce = static_cast<uint64_t>(record->threadIndex);
    const uint64_t step = static_cast<uint64_t>(ms->num_cpu_threads);
    uint8_t hash[32];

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
        // running is tested here too, so a shutdown need not wait for the job to end.
        while (ctx->running) {
            if (!is_job_valid(ms, current_job_id))
                break;
            state->Nonce = nonce;
            CalculateProofOfWorkValue(state.get(), hash);
            {
                std::lock_guard<std::mutex> lock(hd->hashrate_mutex);
                device->nonces_processed += 1;
                job_nonces += 1;
            }
            // Stays 1, meaning no share, while there is no target. Zero or less from
            // compare_target counts as meeting it.
            int verdict = 1;
            {
                // The target may be replaced by another thread, so it is compared in place under
                // the lock, afresh for each nonce.
                std::lock_guard<std::mutex> lock(ms->target_mutex);
                if (ms->global_target)
                    verdict = compare_target(hash, ms->global_target, 32);
            }
            if (verdict <= 0) {
                if (debug)
                    printf("Submitting solution for job %s", current_job_id);
                submit_mining_solution(ctx->sockfd, ctx->worker, current_job_id, nonce, hash, ms, ctx,
                                       reporting_index);
                // One share per job: the outer loop goes to fetch the next one.
                break;
            }
            nonce += step;
        }

        if (debug) {
            timespec ended{};
            clock_gettime(CLOCK_MONOTONIC, &ended);
            printf("Job %s: runtime: %.3f ms, and nonces processed %d\n", current_job_id,
                   elapsed_ms(started, ended), static_cast<int32_t>(job_nonces));
        }
    }

    free(current_job_id);
    delete record;
    return nullptr;
}

// ---------------------------------------------------------------------------
// OpenCL miner thread
// ---------------------------------------------------------------------------

// The first nonce of an OpenCL thread: a random multiple of its index times the batch size, with
// the extranonce's low 32 bits ORed in above the low word.
static uint64_t opencl_start_nonce(MiningState *ms, int thread_index, uint64_t global_work_size) {
    // Between 0 and 262143. Thread 0 starts at 0 whatever is drawn, since its index makes the
    // product zero.
    uint64_t random_base = static_cast<uint64_t>(rand() & 0x3FFFF);
    uint64_t thread_work_size = static_cast<uint64_t>(thread_index) * global_work_size;
    // The product is formed in 128 bits to detect overflow of 64. In that case the multiplier is
    // cut to UINT64_MAX / (random_base + 1), which makes the product below fit.
    unsigned __int128 product = static_cast<unsigned __int128>(random_base) * thread_work_size;
    if (product >> 64)
        thread_work_size = UINT64_MAX / (random_base + 1);
    uint64_t start_nonce = random_base * thread_work_size;
    std::lock_guard<std::mutex> lock(ms->target_mutex);
    if (ms->extranonce) {
        // The shift drops all but the low 32 bits of the decimal value. With index 2, a batch of
        // 1048576, a draw of 3 and extranonce 5, the start is 5 * 2^32 + 6291456 = 21481127936.
        uint64_t extranonce_val = strtoull(ms->extranonce, nullptr, 10);
        start_nonce |= extranonce_val << 32;
    }
    return start_nonce;
}

// Runs one batch of global_work_size nonces per turn on its own device. The job is checked only
// between batches, so a batch already launched finishes even if its job has expired. Takes
// ownership of arg.
void *mining_opencl_thread(void *arg) {
    MiningThread *record = static_cast<MiningThread *>(arg);
    StratumContext *ctx = record->ctx;
    MiningState *ms = ctx->ms;
    HashrateDisplay *hd = ctx->hd;
    const bool debug = debug_enabled(ctx);
    const int thread_index = record->threadIndex;

    // Checked before the index is used to pick the device's resources below.
    if (!ctx->opencl_resources || thread_index < 0 ||
        static_cast<unsigned int>(thread_index) >= ctx->opencl_device_count) {
        fprintf(stderr, "Invalid OpenCL thread parameters: threadIndex=%d, device_count=%u\n", thread_index,
                ctx->opencl_device_count);
        delete record;
        return nullptr;
    }
    OpenCLResources *resource = &ctx->opencl_resources[thread_index];
    // A private copy: when the runtime refuses it, it is halved here and stays reduced for later
    // jobs, while the resource keeps its value.
    uint64_t local_work_size = resource->max_work_group_size;
    const uint64_t global_work_size = resource->max_global_work_size;
    uint64_t start_nonce = opencl_start_nonce(ms, thread_index, global_work_size);

    // OpenCL devices come after the CPU entries in the reporting list: with one CPU entry, thread
    // 0 reports as device 1.
    const int reporting_index = static_cast<int>(ctx->cpu_device_count) + thread_index;
    if (hd->device_count <= static_cast<uint32_t>(reporting_index)) {
        fprintf(stderr, "OpenCL reporting index %d exceeds device count %d\n", reporting_index,
                static_cast<int>(hd->device_count));
        delete record;
        return nullptr;
    }
    ReportingDevice *device = hd->devices[reporting_index];

    auto state = std::make_unique<State>();
    auto current_job = std::make_unique<QueuedJob>();
    memset(state.get(), 0, sizeof(State));
    char *current_job_id = nullptr;
    OpenCLResult result;
    uint8_t target[32];
    uint8_t host_hash[32];
    // Needed because a break leaves only the inner loop; this flag ends the outer one as well.
    bool given_up = false;

    while (ctx->running && !given_up) {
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

        // 64 bits wide, as each turn adds a whole batch.
        uint64_t job_nonces = 0;
        while (ctx->running) {
            if (!is_job_valid(ms, current_job_id))
                break;
            // Cleared before each launch, so a nonce left over from the batch before cannot be
            // taken for a new find; zero means nothing found.
            memset(&result, 0, sizeof result);
            bool have_target;
            {
                // Copied out so that the lock is not held while the device works.
                std::lock_guard<std::mutex> lock(ms->target_mutex);
                have_target = ms->global_target != nullptr;
                if (have_target)
                    memcpy(target, ms->global_target, sizeof target);
            }
            // Without a target there is nothing to test: wait for one as for a job, counting nothing.
            if (!have_target) {
                sleep_ms(100);
                continue;
            }

            cl_int status =
                run_opencl_zylhash_kernel(resource, global_work_size, local_work_size, state->PrevHeader,
                                          target, state->mat, state->Timestamp, start_nonce, &result);
            // Handled apart from other errors because a smaller local size may work: 256 is
            // retried as 128, then 64, down to 1, and only a refusal at 1 gives up. start_nonce is
            // left alone, so no nonces are lost.
            if (status == CL_INVALID_WORK_GROUP_SIZE) {
                if (local_work_size <= 1) {
                    fprintf(stderr,
                            "Device %d (%s): the runtime refuses even a local work size of 1; giving the "
                            "device up\n",
                            thread_index, resource->device_name);
                    given_up = true;
                    break;
                }
                fprintf(stderr,
                        "Device %d: Kernel execution failed: CL_INVALID_WORK_GROUP_SIZE. Reducing local work "
                        "size by half.\n",
                        thread_index);
                local_work_size /= 2;
                break; // the same nonces again, with the smaller local size
            }
            if (status != CL_SUCCESS) {
                fprintf(stderr, "Device %d: Kernel execution failed: %d\n", thread_index, status);
                // Moves past the failed batch, so the next attempt does not repeat the same
                // nonces.
                start_nonce += global_work_size;
                break;
            }

            // Only batches that ran count.
            {
                std::lock_guard<std::mutex> lock(hd->hashrate_mutex);
                device->nonces_processed += global_work_size;
                job_nonces += global_work_size;
            }

            if (result.nonce != 0) {
                // The host hashes the nonce again: a device whose maths differs in the last bits must
                // not send the pool a share that fails its check.
                state->Nonce = result.nonce;
                CalculateProofOfWorkValue(state.get(), host_hash);
                int verdict = 1;
                {
                    // Tests against the target as it is now, which may have changed since the copy
                    // given to the device.
                    std::lock_guard<std::mutex> lock(ms->target_mutex);
                    if (ms->global_target)
                        verdict = compare_target(host_hash, ms->global_target, 32);
                }
                if (verdict <= 0) {
                    if (debug)
                        printf("Submitting solution for job %s", current_job_id);
                    submit_mining_solution(ctx->sockfd, ctx->worker, current_job_id, result.nonce, host_hash,
                                           ms, ctx, reporting_index);
                    // Leaves start_nonce as it is, so the next job begins with this same range.
                    break;
                }
                fprintf(stderr,
                        "Device %d: nonce %lu reported as a share does not meet the target on the host; not "
                        "submitted\n",
                        thread_index, static_cast<unsigned long>(result.nonce));
            }
            // Reached when the batch found nothing or its find was rejected; the next batch
            // follows directly on this one.
            start_nonce += global_work_size;
        }

        if (debug) {
            timespec ended{};
            clock_gettime(CLOCK_MONOTONIC, &ended);
            printf("Job %s: runtime: %.3f ms, and nonces processed %lu\n", current_job_id,
                   elapsed_ms(started, ended), static_cast<unsigned long>(job_nonces));
        }
    }

    // Holds the id of the last job fetched, or null if there was none; free accepts both.
    free(current_job_id);
    delete record;
    return nullptr;
}
