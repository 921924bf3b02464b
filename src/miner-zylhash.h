/*
 * Declares the records through which stratum jobs reach the mining threads, with the thread entry
 * points and byte helpers. MiningState ties them together: jobs sit in the ring of its JobQueue,
 * which has its own mutex and condition variable, while the target and extranonce have a separate
 * mutex. A thread is described by a MiningThread, which pairs its index with the stratum context.
 * Job ids are plain C strings, and they are what the validity and completion calls take to
 * identify a job.
 */
#pragma once
#include <pthread.h>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct StratumContext;

#define JOB_QUEUE_SIZE 4

struct QueuedJob {
    char *job_id; // owned by the ring slot
    uint8_t header[32];
    int64_t timestamp;
    // 4096 doubles, 32 KiB, make up nearly the whole record, so copying one costs that much and
    // the ring takes over 128 KiB.
    double matrix[64][64];
    int running;
    int completed;
};

struct JobQueue {
    QueuedJob jobs[JOB_QUEUE_SIZE];
    int head;
    int tail;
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
int is_job_valid(MiningState *ms, const char *current_job_id);
void mark_job_completed(MiningState *ms, const char *job_id);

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
                           const uint8_t *hash, MiningState *ms, StratumContext *ctx, int reporting_index);
