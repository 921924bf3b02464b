#include "miner-zylhash.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <json-c/json.h>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>

#include "config.h"
#include "cuda-host.h"
#include "datatypes.h"
#include "opencl-host.h"
#include "reporting.h"
#include "stratum.h"
#include "target.h"
#include "zylhash.h"
#include "zylhash_fast.h"

// ---------------------------------------------------------------------------
// Mining state and job ring
// ---------------------------------------------------------------------------

MiningState *init_mining_state() {
    MiningState *ms = new (std::nothrow) MiningState();
    if (!ms) {
        fprintf(stderr, "Failed to allocate memory for MiningState\n");
        exit(1);
    }
    ms->num_cpu_threads = 0;
    ms->num_opencl_threads = 0;
    ms->num_cuda_threads = 0;
    ms->global_target = nullptr;
    ms->extranonce = nullptr;
    ms->job = nullptr;
    ms->mining_cpu_threads = nullptr;
    ms->mining_opencl_threads = nullptr;
    ms->mining_cuda_threads = nullptr;
    ms->new_job_available = 0;
    ms->job_queue.head = 0;
    ms->job_queue.tail = 0;
    ms->job_queue.publishes = 0;
    for (QueuedJob &slot : ms->job_queue.jobs) {
        slot.job_id = nullptr;
        slot.running = 0;
        slot.completed = 0;
        slot.generation = ANY_JOB_GENERATION;
    }
    return ms;
}

void free_mining_state(MiningState *ms) {
    if (!ms)
        return;
    JobQueue &q = ms->job_queue;
    for (QueuedJob &slot : q.jobs) {
        free(slot.job_id);
        slot.job_id = nullptr;
        slot.running = 0;
        slot.completed = 0;
    }
    q.head = 0;
    q.tail = 0;
    free(ms->global_target);
    ms->global_target = nullptr;
    free(ms->extranonce);
    ms->extranonce = nullptr;
    delete ms;
}

static int ring_empty(const JobQueue &q) {
    return q.head == q.tail;
}

static int newest_slot(const JobQueue &q) {
    return (q.tail + JOB_QUEUE_SIZE - 1) % JOB_QUEUE_SIZE;
}

// Moving head past a slot takes the job out of the ring, so its id copy goes with it.
static void evict_oldest(JobQueue &q) {
    QueuedJob &slot = q.jobs[q.head];
    free(slot.job_id);
    slot.job_id = nullptr;
    q.head = (q.head + 1) % JOB_QUEUE_SIZE;
}

void publish_job(MiningState *ms, const char *job_id, const uint8_t *header, int64_t timestamp, bool debug) {
    JobQueue &q = ms->job_queue;
    // The matrix is generated under the lock so no consumer sees a half-filled slot.
    std::lock_guard<std::mutex> lock(q.queue_mutex);

    uint64_t oldest_allowed = static_cast<uint64_t>(time(nullptr) - 250);
    while (!ring_empty(q) && static_cast<uint64_t>(q.jobs[q.head].timestamp) < oldest_allowed)
        evict_oldest(q);

    int next = (q.tail + 1) % JOB_QUEUE_SIZE;
    if (next == q.head)
        evict_oldest(q);

    QueuedJob &slot = q.jobs[q.tail];
    free(slot.job_id);
    slot.job_id = strdup(job_id);
    if (!slot.job_id) {
        printf("Failed to allocate memory for job ID\n");
        return;
    }
    if (debug)
        printf("Received new job %s\n", job_id);

    memcpy(slot.header, header, sizeof slot.header);
    slot.timestamp = timestamp;
    slot.running = 1;
    slot.completed = 0;
    slot.generation = ++q.publishes;
    generateZylhashMatrix(slot.header, slot.matrix);

    q.tail = next;
    ms->new_job_available = 1;
    q.queue_cond.notify_all();
}

int get_current_job(MiningState *ms, QueuedJob *job, char **current_job_id) {
    JobQueue &q = ms->job_queue;
    std::lock_guard<std::mutex> lock(q.queue_mutex);
    if (ring_empty(q))
        return 0;

    const QueuedJob &slot = q.jobs[newest_slot(q)];
    memcpy(job, &slot, sizeof *job);

    if (!*current_job_id || !slot.job_id || strcmp(*current_job_id, slot.job_id) != 0) {
        free(*current_job_id);
        *current_job_id = slot.job_id ? strdup(slot.job_id) : nullptr;
        if (!*current_job_id) {
            fprintf(stderr, "Memory allocation failed for job_id\n");
            return 0;
        }
    }
    return slot.running && !slot.completed;
}

static bool slot_is(const QueuedJob &slot, const char *job_id, uint64_t generation) {
    return slot.job_id && strcmp(slot.job_id, job_id) == 0 &&
           (generation == ANY_JOB_GENERATION || slot.generation == generation);
}

int is_job_valid(MiningState *ms, const char *current_job_id, uint64_t generation) {
    JobQueue &q = ms->job_queue;
    std::lock_guard<std::mutex> lock(q.queue_mutex);
    if (ring_empty(q) || !current_job_id)
        return 0;
    const QueuedJob &slot = q.jobs[newest_slot(q)];
    return slot_is(slot, current_job_id, generation) && slot.running && !slot.completed;
}

void mark_job_completed(MiningState *ms, const char *job_id, uint64_t generation) {
    JobQueue &q = ms->job_queue;
    std::lock_guard<std::mutex> lock(q.queue_mutex);
    for (int i = q.head; i != q.tail; i = (i + 1) % JOB_QUEUE_SIZE) {
        QueuedJob &slot = q.jobs[i];
        if (!slot_is(slot, job_id, generation))
            continue;
        slot.completed = 1;
        slot.running = 0;
        if (i == q.head)
            evict_oldest(q);
        break;
    }
    q.queue_cond.notify_all();
}

void clear_job_ring(MiningState *ms) {
    JobQueue &q = ms->job_queue;
    std::lock_guard<std::mutex> lock(q.queue_mutex);
    while (!ring_empty(q))
        evict_oldest(q);
}

// ---------------------------------------------------------------------------
// Header helpers
// ---------------------------------------------------------------------------

void uint64_to_little_endian(uint64_t value, uint8_t *out) {
    for (int i = 0; i < 8; i++)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t little_endian_to_uint64(const uint8_t *bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; i--)
        value = (value << 8) | bytes[i];
    return value;
}

void smallJobHeader(uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3, uint8_t *out) {
    const uint64_t words[4] = {w0, w1, w2, w3};
    for (int i = 0; i < 4; i++)
        uint64_to_little_endian(words[i], out + 8 * i);
}

int hex_to_bytes(const char *hex, uint8_t *out, size_t len) {
    if (strlen(hex) != 2 * len)
        return -1;
    for (size_t i = 0; i < len; i++) {
        // Scan a copy of the pair alone, so blanks or signs in the text cannot pull digits of the next pair.
        char pair[3] = {hex[2 * i], hex[2 * i + 1], '\0'};
        unsigned char byte;
        if (sscanf(pair, "%2hhx", &byte) != 1)
            return -1;
        out[i] = byte;
    }
    return 0;
}

void print_hex(const char *label, const uint8_t *data, size_t len) {
    printf("%s: 0x", label);
    for (size_t i = 0; i < len; i++)
        printf("%02x", data[i]);
    printf("\n");
}

void sleep_ms(uint32_t milliseconds) {
    timespec ts;
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    nanosleep(&ts, nullptr);
}

// ---------------------------------------------------------------------------
// Share submission
// ---------------------------------------------------------------------------

// Pairs each share's FIFO entry with its line, so entries stand in the order of the lines on the wire.
static std::mutex submit_mutex;

struct JsonDeleter {
    void operator()(json_object *object) const { json_object_put(object); }
};
using JsonPtr = std::unique_ptr<json_object, JsonDeleter>;

// Adds a string to the array; false when json-c could not make or take it.
static bool add_string(json_object *array, const char *text) {
    json_object *item = json_object_new_string(text ? text : "");
    if (!item)
        return false;
    if (json_object_array_add(array, item) != 0) {
        json_object_put(item);
        return false;
    }
    return true;
}

static JsonPtr build_submit_request(const char *worker, const char *job_id, const char *nonce_hex,
                                    const char *hash_hex) {
    JsonPtr request(json_object_new_object());
    json_object *params = json_object_new_array();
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

int submit_mining_solution(int sockfd, const char *worker, const char *job_id, uint64_t nonce,
                           const uint8_t *hash, MiningState *ms, StratumContext *ctx, int reporting_index,
                           uint64_t job_generation) {
    // The line goes out through stratum_send_line, which takes the socket and TLS session from ctx.
    (void)sockfd;
    mark_job_completed(ms, job_id, job_generation);

    char nonce_hex[17];
    snprintf(nonce_hex, sizeof nonce_hex, "%016lx", static_cast<unsigned long>(nonce));
    char *hash_hex = encodeHex(hash, 32);
    JsonPtr request = build_submit_request(worker, job_id, nonce_hex, hash_hex);

    printf("Solution found, Nonce: %lu, PoW hash: %s\n", static_cast<unsigned long>(nonce), hash_hex);

    const char *text =
        request ? json_object_to_json_string_ext(request.get(), JSON_C_TO_STRING_PLAIN) : nullptr;
    if (!text) {
        printf("Share not sent, Nonce: %lu (no memory for the request)\n", static_cast<unsigned long>(nonce));
        free(hash_hex);
        return -1;
    }

    int sent;
    {
        std::lock_guard<std::mutex> lock(submit_mutex);
        int queued = enqueue_int_fifo(&ctx->mining_submit_fifo, reporting_index);
        sent = stratum_send_line(ctx, text);
        // The pool never saw this share, so no reply may be credited to its entry.
        if (sent != 0 && queued)
            drop_newest_int_fifo(&ctx->mining_submit_fifo);
    }
    free(hash_hex);
    // Otherwise "Solution found" would be the last word on a share that the pool never saw.
    if (sent != 0)
        printf("Share not sent, Nonce: %lu (the write to the pool failed)\n",
               static_cast<unsigned long>(nonce));
    return sent == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Nonce ranges
// ---------------------------------------------------------------------------

NonceRange device_nonce_range(NonceKind kind, unsigned int index, NonceDevices devices,
                              const char *extranonce) {
    uint64_t cpu = devices.cpu, opencl = devices.opencl, cuda = devices.cuda;
    const uint64_t own = kind == NonceKind::Cpu ? 1 : static_cast<uint64_t>(index) + 1;
    if (kind == NonceKind::Cpu) {
        index = 0;
        cpu = std::max<uint64_t>(cpu, own);
    } else if (kind == NonceKind::OpenCL) {
        opencl = std::max<uint64_t>(opencl, own);
    } else {
        cuda = std::max<uint64_t>(cuda, own);
    }
    if (!extranonce) {
        switch (kind) {
            case NonceKind::Cpu:
                return {0, 1ULL << 62};
            case NonceKind::OpenCL: {
                const uint64_t size = (1ULL << 62) / opencl;
                return {(1ULL << 62) + index * size, size};
            }
            case NonceKind::Cuda: {
                const uint64_t size = (1ULL << 63) / cuda;
                return {(1ULL << 63) + index * size, size};
            }
        }
    }
    const uint64_t size = (1ULL << 32) / (cpu + opencl + cuda);
    const uint64_t slot = kind == NonceKind::Cpu      ? 0
                          : kind == NonceKind::OpenCL ? cpu + index
                                                      : cpu + opencl + index;
    const uint64_t high = kind == NonceKind::Cpu ? 0 : strtoull(extranonce, nullptr, 10) << 32;
    return {high | slot * size, size};
}

NonceSequence cpu_thread_sequence(NonceRange range, unsigned int thread_index, unsigned int thread_count) {
    const uint64_t threads = std::max<uint64_t>(thread_count, static_cast<uint64_t>(thread_index) + 1);
    if (thread_index >= range.size)
        return {range.first, threads, 0};
    return {range.first + thread_index, threads, (range.size - 1 - thread_index) / threads + 1};
}

NonceSequence gpu_batch_sequence(NonceRange range, uint64_t batch) {
    return {range.first, batch, batch ? range.size / batch : 0};
}

uint64_t sequence_nonce(const NonceSequence &sequence, uint64_t place) {
    return sequence.first + place * sequence.stride;
}

uint64_t sequence_next(const NonceSequence &sequence, uint64_t place, uint64_t steps) {
    if (sequence.count == 0)
        return 0;
    const uint64_t left = sequence.count - steps % sequence.count; // places before the range starts over
    return place >= left ? place - left : place + steps % sequence.count;
}

uint64_t opencl_start_place(uint64_t random_base, int thread_index, uint64_t count) {
    if (count == 0 || thread_index <= 0)
        return 0;
    return static_cast<uint64_t>(static_cast<unsigned __int128>(random_base) *
                                 static_cast<unsigned>(thread_index) % count);
}

// The devices that mine, as the start-up counted them.
static NonceDevices mining_devices(const StratumContext *ctx) {
    return {ctx->cpu_device_count, ctx->opencl_device_count, ctx->cuda_device_count};
}

// A thread's range, with the extranonce as it stands at the thread's start.
static NonceRange thread_nonce_range(StratumContext *ctx, NonceKind kind, unsigned int index) {
    MiningState *ms = ctx->ms;
    std::lock_guard<std::mutex> lock(ms->target_mutex);
    return device_nonce_range(kind, index, mining_devices(ctx), ms->extranonce);
}

// The places a thread has hashed of one job, kept while it takes that job up again (after a failed
// batch), so that a range used up within a job is not hashed a second time.
struct JobPlaces {
    std::string job_id;
    uint64_t generation = ANY_JOB_GENERATION;
    uint64_t places = 0;
};

static void count_places_for(JobPlaces *done, const char *job_id, uint64_t generation) {
    if (done->generation == generation && done->job_id == job_id)
        return;
    done->job_id = job_id;
    done->generation = generation;
    done->places = 0;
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
    threads = static_cast<pthread_t *>(calloc(count > 0 ? static_cast<size_t>(count) : 1, sizeof(pthread_t)));
    if (!threads) {
        printf("start_mining_threads: Failed to allocate mining_threads\n");
        return 1;
    }
    if (debug_enabled(ctx))
        printf("Starting %d %s threads\n", count, kind);
    for (int i = 0; entry && i < count; i++) {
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

int start_mining_threads(StratumContext *ctx, MiningState *ms) {
    const ZylminerConfig *config = ctx->config;
    if (!config->disable_cpu &&
        start_kind(ctx, ms->mining_cpu_threads, ms->num_cpu_threads, "CPU", mining_cpu_thread) != 0)
        return 1;
    if (config->disable_gpu)
        return 0;
    if (!config->disable_opencl) {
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

// Copies the newest mineable job into the thread's private copy and its proof-of-work input;
// 0 when there is none to mine.
static int take_up_job(MiningState *ms, QueuedJob *job, char **current_job_id, State *state) {
    memset(job, 0, sizeof(QueuedJob));
    if (!get_current_job(ms, job, current_job_id))
        return 0;
    memcpy(state->PrevHeader, job->header, sizeof state->PrevHeader);
    state->Timestamp = job->timestamp;
    memcpy(state->mat, job->matrix, sizeof state->mat);
    return 1;
}

static double elapsed_ms(const timespec &start, const timespec &end) {
    int64_t ns =
        (static_cast<int64_t>(end.tv_sec) - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
    return static_cast<double>(ns) / 1000000.0;
}

// The first hash of a batch that meets the target, in sequence order, or -1. The target is copied
// once per batch under its lock, so a batch costs one acquisition of it, not one per hash.
static int first_share_of_batch(MiningState *ms, uint8_t (*hashes)[32], int count) {
    uint8_t target[32];
    {
        std::lock_guard<std::mutex> lock(ms->target_mutex);
        if (!ms->global_target)
            return -1;
        memcpy(target, ms->global_target, sizeof target);
    }
    for (int k = 0; k < count; k++) {
        if (compare_target(hashes[k], target, 32) <= 0)
            return k;
    }
    return -1;
}

void *mining_cpu_thread(void *arg) {
    MiningThread *record = static_cast<MiningThread *>(arg);
    StratumContext *ctx = record->ctx;
    MiningState *ms = ctx->ms;
    HashrateDisplay *hd = ctx->hd;
    const bool debug = debug_enabled(ctx);

    const int reporting_index = 0;
    if (hd->device_count <= static_cast<uint32_t>(reporting_index)) {
        fprintf(stderr, "CPU reporting index %d exceeds device count %d\n", reporting_index,
                static_cast<int>(hd->device_count));
        delete record;
        return nullptr;
    }
    ReportingDevice *device = hd->devices[reporting_index];

    // All three hold a job matrix: on the heap, not on the thread's stack.
    auto state = std::make_unique<State>();
    auto current_job = std::make_unique<QueuedJob>();
    auto fast_job = std::make_unique<FastJob>();
    memset(state.get(), 0, sizeof(State));
    char *current_job_id = nullptr;
    const NonceSequence sequence = cpu_thread_sequence(thread_nonce_range(ctx, NonceKind::Cpu, 0),
                                                       static_cast<unsigned int>(record->threadIndex),
                                                       static_cast<unsigned int>(ms->num_cpu_threads));
    uint64_t place = 0;
    JobPlaces done;
    uint64_t nonces[ZYL_FAST_BATCH];
    uint8_t hashes[ZYL_FAST_BATCH][32];

    while (ctx->running) {
        if (!take_up_job(ms, current_job.get(), &current_job_id, state.get())) {
            sleep_ms(100);
            continue;
        }
        count_places_for(&done, current_job_id, current_job->generation);
        if (done.places >= sequence.count) {
            sleep_ms(100); // the range is used up for this job: only the next one is mined
            continue;
        }
        zylhash_fast_prepare(fast_job.get(), state.get());

        timespec started{};
        if (debug) {
            clock_gettime(CLOCK_MONOTONIC, &started);
            printf("Starting job %s\n", current_job_id);
        }

        // One turn is a batch of the thread's own sequence: the job check, the count and the target
        // are each taken once per batch, so the shared locks see a thread a few thousand times a second.
        uint32_t job_nonces = 0; // wraps modulo 2^32 and prints as a signed count
        while (ctx->running) {
            if (!is_job_valid(ms, current_job_id, current_job->generation))
                break;
            // The last batch of a pass through the range stops at its end, so no nonce comes twice in a job.
            const int batch =
                static_cast<int>(std::min<uint64_t>(ZYL_FAST_BATCH, sequence.count - done.places));
            for (int k = 0; k < batch; k++)
                nonces[k] =
                    sequence_nonce(sequence, sequence_next(sequence, place, static_cast<uint64_t>(k)));
            zylhash_fast_batch(fast_job.get(), nonces, static_cast<size_t>(batch), hashes);
            {
                std::lock_guard<std::mutex> lock(hd->hashrate_mutex);
                device->nonces_processed += static_cast<uint64_t>(batch);
                job_nonces += static_cast<uint32_t>(batch);
            }
            const int share = first_share_of_batch(ms, hashes, batch);
            if (share >= 0) {
                // The job is left at the share's nonce, which the next job tries first.
                place = sequence_next(sequence, place, static_cast<uint64_t>(share));
                if (debug)
                    printf("Submitting solution for job %s", current_job_id);
                submit_mining_solution(ctx->sockfd, ctx->worker, current_job_id, nonces[share], hashes[share],
                                       ms, ctx, reporting_index, current_job->generation);
                break;
            }
            place = sequence_next(sequence, place, static_cast<uint64_t>(batch));
            done.places += static_cast<uint64_t>(batch);
            if (done.places >= sequence.count) {
                if (debug)
                    printf("CPU thread %d: nonce range used up for job %s; waiting for the next job\n",
                           record->threadIndex, current_job_id);
                break;
            }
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
// GPU miner threads
// ---------------------------------------------------------------------------

// How one launch of a GPU batch ended, as the shared work loop acts on it.
enum class GpuBatchOutcome {
    Ran,     // count it and test what it found
    Skipped, // it failed: its nonces are passed over uncounted and the job is left
    Retry,   // it failed in a way the backend has mended: the job is left, the same nonces come again
    GiveUp,  // the device cannot go on: the thread ends
};

// What a batch reported; nonce 0 is nothing found.
struct GpuFind {
    uint64_t nonce;
    uint8_t hash[32];
};

// The fixed figures of one GPU thread's work loop.
struct GpuWork {
    int reporting_index;
    ReportingDevice *device;
    int device_index;       // within its kind, as "Device %d" names it
    uint64_t batch_nonces;  // counted for every batch that ran
    NonceSequence sequence; // one batch a place, round the device's range
    bool count_as_int32;    // the job's count prints wrapped to a signed 32-bit number, not as "%lu"
};

// The work loop of every GPU thread: take up the newest job, one batch per turn while the job stays
// valid, idle without a job or a target, or once the whole range was hashed within the job.
// run_batch(state, target, start_nonce, &find) launches one batch; the host hashes a reported nonce
// again, since a device whose maths differs in the last bits must not send the pool a share that fails
// its check, and host_check(find, host_hash, meets) lets the backend say what it thinks of the find
// before only the host's own hash is submitted.
template <typename RunBatch, typename HostCheck>
static void gpu_work_loop(StratumContext *ctx, const GpuWork &work, uint64_t place, RunBatch run_batch,
                          HostCheck host_check) {
    MiningState *ms = ctx->ms;
    HashrateDisplay *hd = ctx->hd;
    const bool debug = debug_enabled(ctx);

    // Both hold a 32 KiB matrix: on the heap, not on the thread's stack.
    auto state = std::make_unique<State>();
    auto current_job = std::make_unique<QueuedJob>();
    memset(state.get(), 0, sizeof(State));
    char *current_job_id = nullptr;
    bool given_up = false;
    JobPlaces done;

    while (ctx->running && !given_up) {
        if (!take_up_job(ms, current_job.get(), &current_job_id, state.get())) {
            sleep_ms(100);
            continue;
        }
        count_places_for(&done, current_job_id, current_job->generation);
        if (done.places >= work.sequence.count) {
            sleep_ms(100); // the range is used up for this job: only the next one is mined
            continue;
        }

        timespec started{};
        if (debug) {
            clock_gettime(CLOCK_MONOTONIC, &started);
            printf("Starting job %s\n", current_job_id);
        }

        uint64_t job_nonces = 0;
        // Past a batch without a share: the next place, and whether that used up the range for the job.
        auto move_on = [&] {
            place = sequence_next(work.sequence, place, 1);
            if (++done.places < work.sequence.count)
                return false;
            if (debug)
                printf("Device %d: nonce range used up for job %s; waiting for the next job\n",
                       work.device_index, current_job_id);
            return true;
        };
        while (ctx->running) {
            if (!is_job_valid(ms, current_job_id, current_job->generation))
                break;
            uint8_t target[32];
            bool have_target;
            {
                std::lock_guard<std::mutex> lock(ms->target_mutex);
                have_target = ms->global_target != nullptr;
                if (have_target)
                    memcpy(target, ms->global_target, sizeof target);
            }
            // Without a target nothing can be a share: no launch, and nothing is counted as hashed.
            if (!have_target) {
                sleep_ms(100);
                continue;
            }

            GpuFind find;
            memset(&find, 0, sizeof find);
            const GpuBatchOutcome outcome =
                run_batch(*state, target, sequence_nonce(work.sequence, place), &find);
            if (outcome == GpuBatchOutcome::GiveUp)
                given_up = true;
            if (outcome == GpuBatchOutcome::Skipped)
                move_on();
            if (outcome != GpuBatchOutcome::Ran)
                break;

            // Only batches that ran count.
            {
                std::lock_guard<std::mutex> lock(hd->hashrate_mutex);
                work.device->nonces_processed += work.batch_nonces;
                job_nonces += work.batch_nonces;
            }

            if (find.nonce != 0) {
                uint8_t host_hash[32];
                state->Nonce = find.nonce;
                CalculateProofOfWorkValue(state.get(), host_hash);
                int verdict = 1;
                {
                    std::lock_guard<std::mutex> lock(ms->target_mutex);
                    if (ms->global_target)
                        verdict = compare_target(host_hash, ms->global_target, 32);
                }
                host_check(find, host_hash, verdict <= 0);
                if (verdict <= 0) {
                    if (debug)
                        printf("Submitting solution for job %s", current_job_id);
                    submit_mining_solution(ctx->sockfd, ctx->worker, current_job_id, find.nonce, host_hash,
                                           ms, ctx, work.reporting_index, current_job->generation);
                    break; // the next job starts at this batch again
                }
            }
            if (move_on())
                break;
        }

        if (debug) {
            timespec ended{};
            clock_gettime(CLOCK_MONOTONIC, &ended);
            if (work.count_as_int32)
                printf("Job %s: runtime: %.3f ms, and nonces processed %d\n", current_job_id,
                       elapsed_ms(started, ended), static_cast<int32_t>(static_cast<uint32_t>(job_nonces)));
            else
                printf("Job %s: runtime: %.3f ms, and nonces processed %lu\n", current_job_id,
                       elapsed_ms(started, ended), static_cast<unsigned long>(job_nonces));
        }
    }
    free(current_job_id);
}

// A device whose kernel was never built (another algorithm than the one the kernels compute) would
// fail every batch at once, in a busy loop: it says so once and its thread ends.
static void report_no_kernel(const StratumContext *ctx, int thread_index) {
    fprintf(stderr, "Device %d: no kernel built for algorithm %s; the device stays idle\n", thread_index,
            ctx->config && ctx->config->algorithm ? ctx->config->algorithm : "(none)");
}

// A batch larger than the device's range could only leave it: the device says so once and its thread ends.
static bool range_holds_a_batch(const NonceSequence &sequence, int thread_index, uint64_t batch) {
    if (sequence.count > 0)
        return true;
    fprintf(stderr,
            "Device %d: a batch of %" PRIu64 " nonces does not fit its nonce range; the device stays idle\n",
            thread_index, batch);
    return false;
}

void *mining_opencl_thread(void *arg) {
    MiningThread *record = static_cast<MiningThread *>(arg);
    StratumContext *ctx = record->ctx;
    HashrateDisplay *hd = ctx->hd;
    const int thread_index = record->threadIndex;

    if (!ctx->opencl_resources || thread_index < 0 ||
        static_cast<unsigned int>(thread_index) >= ctx->opencl_device_count) {
        fprintf(stderr, "Invalid OpenCL thread parameters: threadIndex=%d, device_count=%u\n", thread_index,
                ctx->opencl_device_count);
        delete record;
        return nullptr;
    }
    OpenCLResources *resource = &ctx->opencl_resources[thread_index];
    uint64_t local_work_size = resource->max_work_group_size;
    const uint64_t global_work_size = resource->max_global_work_size;
    const uint64_t random_base = static_cast<uint64_t>(rand() & 0x3FFFF);
    const NonceSequence sequence = gpu_batch_sequence(
        thread_nonce_range(ctx, NonceKind::OpenCL, static_cast<unsigned int>(thread_index)),
        global_work_size);

    const int reporting_index = static_cast<int>(ctx->cpu_device_count) + thread_index;
    if (hd->device_count <= static_cast<uint32_t>(reporting_index)) {
        fprintf(stderr, "OpenCL reporting index %d exceeds device count %d\n", reporting_index,
                static_cast<int>(hd->device_count));
        delete record;
        return nullptr;
    }
    if (!resource->kernel) {
        report_no_kernel(ctx, thread_index);
        delete record;
        return nullptr;
    }
    if (!range_holds_a_batch(sequence, thread_index, global_work_size)) {
        delete record;
        return nullptr;
    }
    const GpuWork work{
        reporting_index, hd->devices[reporting_index], thread_index, global_work_size, sequence, false};

    auto run_batch = [&](const State &state, const uint8_t *target, uint64_t nonce, GpuFind *find) {
        OpenCLResult result;
        memset(&result, 0, sizeof result);
        cl_int status =
            run_opencl_zylhash_kernel(resource, global_work_size, local_work_size, state.PrevHeader, target,
                                      state.mat, state.Timestamp, nonce, &result);
        if (status == CL_INVALID_WORK_GROUP_SIZE) {
            if (local_work_size <= 1) {
                fprintf(stderr,
                        "Device %d (%s): the runtime refuses even a local work size of 1; giving the device "
                        "up\n",
                        thread_index, resource->device_name);
                return GpuBatchOutcome::GiveUp;
            }
            fprintf(
                stderr,
                "Device %d: Kernel execution failed: CL_INVALID_WORK_GROUP_SIZE. Reducing local work size "
                "by half.\n",
                thread_index);
            local_work_size /= 2;
            return GpuBatchOutcome::Retry;
        }
        if (status != CL_SUCCESS) {
            fprintf(stderr, "Device %d: Kernel execution failed: %d\n", thread_index, status);
            return GpuBatchOutcome::Skipped;
        }
        find->nonce = result.nonce;
        memcpy(find->hash, result.hash, sizeof find->hash);
        return GpuBatchOutcome::Ran;
    };
    auto host_check = [&](const GpuFind &find, const uint8_t *, bool meets) {
        if (!meets)
            fprintf(stderr,
                    "Device %d: nonce %lu reported as a share does not meet the target on the host; not "
                    "submitted\n",
                    thread_index, static_cast<unsigned long>(find.nonce));
    };
    gpu_work_loop(ctx, work, opencl_start_place(random_base, thread_index, sequence.count), run_batch,
                  host_check);

    delete record;
    return nullptr;
}

// The CUDA miner thread: one per CUDA device, one batch of consecutive nonces per turn.

// The nonces of one batch of a device: grid x block, kept within 64 bits, and small enough that the
// device's index times it fits too.
uint64_t cuda_batch_nonces(const CudaResources *resource, uint64_t thread_index) {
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
    HashrateDisplay *hd = ctx->hd;
    CudaResources *resource = &ctx->cuda_resources[index];

    const uint64_t hashes_per_cuda_call = cuda_batch_nonces(resource, static_cast<uint64_t>(index));
    const NonceSequence sequence = gpu_batch_sequence(
        thread_nonce_range(ctx, NonceKind::Cuda, static_cast<unsigned int>(index)), hashes_per_cuda_call);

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
    if (!resource->kernel) {
        report_no_kernel(ctx, index);
        delete mt;
        return nullptr;
    }
    if (!range_holds_a_batch(sequence, index, hashes_per_cuda_call)) {
        delete mt;
        return nullptr;
    }
    const GpuWork work{reporting_index, device, index, hashes_per_cuda_call, sequence, true};

    auto run_batch = [&](const State &state, const uint8_t *target, uint64_t nonce, GpuFind *find) {
        CudaResult result;
        memset(&result, 0, sizeof result);
        cudaError_t rc = run_cuda_zylhash_kernel(resource, state.PrevHeader, target, state.mat,
                                                 state.Timestamp, nonce, &result);
        if (rc != 0) {
            fprintf(stderr, "Device %d: Kernel execution failed: %d\n", index, rc);
            return GpuBatchOutcome::Skipped;
        }
        find->nonce = result.nonce;
        memcpy(find->hash, result.hash, sizeof find->hash);
        return GpuBatchOutcome::Ran;
    };
    auto host_check = [&](const GpuFind &find, const uint8_t *host_hash, bool) {
        if (memcmp(host_hash, find.hash, sizeof find.hash) != 0)
            fprintf(stderr, "Device %d: nonce %" PRIu64 " reported with a hash the host does not confirm\n",
                    index, find.nonce);
    };
    gpu_work_loop(ctx, work, 0, run_batch, host_check);

    delete mt;
    return nullptr;
}
