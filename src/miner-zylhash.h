#pragma once
#include <pthread.h>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct StratumContext;
struct CudaResources;

#define JOB_QUEUE_SIZE 4

struct QueuedJob {
    char *job_id; // owned by the ring slot
    uint8_t header[32];
    int64_t timestamp;
    double matrix[64][64];
    int running;
    int completed;
    uint64_t generation; // which publish wrote the slot: tells apart jobs the pool sent under one id
};

// In place of a generation: whichever job holds the id.
constexpr uint64_t ANY_JOB_GENERATION = 0;

struct JobQueue {
    QueuedJob jobs[JOB_QUEUE_SIZE];
    int head;
    int tail;
    uint64_t publishes; // the generation of the latest publish; the first is 1
    std::mutex queue_mutex;
    std::condition_variable queue_cond;
};

struct MiningJob {
    char *job_id;
    uint8_t header[32];
    int64_t timestamp;
    double matrix[64][64];
    int running;
    int thread_index;
};

struct MiningState {
    int num_cpu_threads;
    int num_opencl_threads;
    int num_cuda_threads;
    uint8_t *global_target; // owned, guarded by target_mutex
    char *extranonce;       // owned, guarded by target_mutex
    MiningJob *job;
    std::mutex job_mutex;
    pthread_t *mining_cpu_threads;
    pthread_t *mining_opencl_threads;
    pthread_t *mining_cuda_threads;
    std::mutex target_mutex;
    JobQueue job_queue;
    int new_job_available;
};

struct MiningThread {
    int threadIndex;
    StratumContext *ctx;
};

MiningState *init_mining_state();
// Releases the ring's id copies, the target, the extranonce copy and the record; every user must be joined.
void free_mining_state(MiningState *ms);
void publish_job(MiningState *ms, const char *job_id, const uint8_t *header, int64_t timestamp, bool debug);
int get_current_job(MiningState *ms, QueuedJob *job, char **current_job_id);
// A thread passes the generation of its job copy, so a job the pool sent again under the same id with
// another header or timestamp ends work on the old copy, and a share completes only its own job.
int is_job_valid(MiningState *ms, const char *current_job_id, uint64_t generation = ANY_JOB_GENERATION);
void mark_job_completed(MiningState *ms, const char *job_id, uint64_t generation = ANY_JOB_GENERATION);
// Takes every job out of the ring (a new connection's pool knows none of them); the target stays.
void clear_job_ring(MiningState *ms);

void smallJobHeader(uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3, uint8_t *out);
int hex_to_bytes(const char *hex, uint8_t *out, size_t len);
void print_hex(const char *label, const uint8_t *data, size_t len);
void uint64_to_little_endian(uint64_t value, uint8_t *out);
uint64_t little_endian_to_uint64(const uint8_t *bytes);
void sleep_ms(uint32_t milliseconds);

int start_mining_threads(StratumContext *ctx, MiningState *ms);
void *mining_cpu_thread(void *arg);
void *mining_opencl_thread(void *arg);
void *mining_cuda_thread(void *arg);
int submit_mining_solution(int sockfd, const char *worker, const char *job_id, uint64_t nonce,
                           const uint8_t *hash, MiningState *ms, StratumContext *ctx, int reporting_index,
                           uint64_t job_generation = ANY_JOB_GENERATION);

// Each device kind mines its own region of the nonce space, so that within a connection no two
// devices of different kinds hash the same nonce of a job; each device's own sequence (its step, its
// runs) starts in its kind's region and simply runs on past its end.
//   without an extranonce, the whole 64-bit space: CPU from 0, OpenCL from 2^62, CUDA from 2^63;
//   with one, GPU nonces carry it in the high word, so the low word is cut: CPU 0, OpenCL 2^30, CUDA 2^31.
// CPU threads never use the extranonce (their high word stays 0), so their base is 0 either way.
enum class NonceKind { Cpu, OpenCL, Cuda };
uint64_t nonce_kind_base(NonceKind kind, bool has_extranonce);
// A device's first nonce: its start within its kind moved into the kind's region and, for a GPU, the
// extranonce text (or null) read as a decimal number and ORed in shifted left by 32 bits.
uint64_t device_start_nonce(NonceKind kind, uint64_t start_within_kind, const char *extranonce);
// An OpenCL device's start within its kind: random_base times (its index x its batch), kept in 64 bits.
uint64_t opencl_start_within_kind(uint64_t random_base, int thread_index, uint64_t global_work_size);
// A CUDA device's batch and where its run lies in each frame of `stride` nonces that all CUDA devices
// share: after the runs of the devices before it.
uint64_t cuda_batch_nonces(const CudaResources *resource, uint64_t thread_index);
void cuda_run_in_frame(const CudaResources *resources, unsigned int device_count, unsigned int index,
                       uint64_t *offset, uint64_t *stride);
