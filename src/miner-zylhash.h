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

// The mutexes and the condition variable inside rule out copying this record or clearing it with
// memset, and its constructor has to run before use.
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
int is_job_valid(MiningState *ms, const char *current_job_id, uint64_t generation);
void mark_job_completed(MiningState *ms, const char *job_id, uint64_t generation);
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
                           uint64_t job_generation);

// Every device mines a nonce range of its own for as long as it runs, so that within a connection no
// two devices (the CPU's threads together count as one) ever hash the same nonce of a job:
//   with an extranonce, GPU nonces carry it in the high word and only the low word is free: its 2^32
//   nonces are divided evenly among the devices that mine, the CPU first, then each OpenCL device,
//   then each CUDA device;
//   without one, the kinds keep their regions of the 64-bit space (CPU from 0, OpenCL from 2^62, CUDA
//   from 2^63) and the devices of a kind divide their kind's region evenly.
// CPU threads never take the extranonce (their high word stays 0); they share the CPU's range.
enum class NonceKind { Cpu, OpenCL, Cuda };

// How many devices of each kind mine; the CPU is 1 for all its threads (0 when it does not mine).
struct NonceDevices {
    unsigned int cpu;
    unsigned int opencl;
    unsigned int cuda;
};

// `size` nonces from `first`, the extranonce already in the high word of a GPU's range; first + size
// never passes 2^64.
struct NonceRange {
    uint64_t first;
    uint64_t size;
};

// The range of device `index` of its kind; a kind's count below index + 1 counts as index + 1. The
// extranonce text (or null) reads as a decimal number, and only its low 32 bits reach the nonce.
NonceRange device_nonce_range(NonceKind kind, unsigned int index, NonceDevices devices,
                              const char *extranonce);

// One device's walk through its range: `count` places `stride` apart from `first`; the place after
// the last is the first again, so no nonce of it ever leaves the range.
struct NonceSequence {
    uint64_t first;
    uint64_t stride;
    uint64_t count;
};

// CPU thread i of n: every n-th nonce of the range from its i-th, one nonce a place.
NonceSequence cpu_thread_sequence(NonceRange range, unsigned int thread_index, unsigned int thread_count);
// A GPU: consecutive batches of `batch` nonces, as many as fit whole in the range (0 when none does).
NonceSequence gpu_batch_sequence(NonceRange range, uint64_t batch);
// The first nonce at `place` (below count), and the place `steps` on from it, round the range.
uint64_t sequence_nonce(const NonceSequence &sequence, uint64_t place);
uint64_t sequence_next(const NonceSequence &sequence, uint64_t place, uint64_t steps);
// An OpenCL device's first place: its random draw times its index, taken round its range.
uint64_t opencl_start_place(uint64_t random_base, int thread_index, uint64_t count);
// A CUDA device's batch: grid x block, kept within 64 bits.
uint64_t cuda_batch_nonces(const CudaResources *resource, uint64_t thread_index);
