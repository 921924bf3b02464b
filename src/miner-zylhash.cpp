#include "miner-zylhash.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "zylhash.h"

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
    for (QueuedJob &slot : ms->job_queue.jobs) {
        slot.job_id = nullptr;
        slot.running = 0;
        slot.completed = 0;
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

int is_job_valid(MiningState *ms, const char *current_job_id) {
    JobQueue &q = ms->job_queue;
    std::lock_guard<std::mutex> lock(q.queue_mutex);
    if (ring_empty(q) || !current_job_id)
        return 0;
    const QueuedJob &slot = q.jobs[newest_slot(q)];
    return slot.job_id && strcmp(slot.job_id, current_job_id) == 0 && slot.running && !slot.completed;
}

void mark_job_completed(MiningState *ms, const char *job_id) {
    JobQueue &q = ms->job_queue;
    std::lock_guard<std::mutex> lock(q.queue_mutex);
    for (int i = q.head; i != q.tail; i = (i + 1) % JOB_QUEUE_SIZE) {
        QueuedJob &slot = q.jobs[i];
        if (!slot.job_id || strcmp(slot.job_id, job_id) != 0)
            continue;
        slot.completed = 1;
        slot.running = 0;
        if (i == q.head)
            evict_oldest(q);
        break;
    }
    q.queue_cond.notify_all();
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
