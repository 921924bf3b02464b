#pragma once
#include <pthread.h>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <cstdint>
#include <mutex>

struct StratumContext;

struct ReportingDevice {
    uint32_t device_id;
    const char *device_name; // not owned
    uint64_t nonces_processed;
    uint64_t accepted;
    uint64_t stales;
    uint64_t rejected;
    double hashrate;
    std::mutex device_mutex;
};

struct HashrateDisplay {
    ReportingDevice **devices;
    uint32_t device_count;
    uint32_t device_capacity;
    std::mutex hashrate_mutex;
    pthread_t display_thread;
    int display_thread_created;
    volatile sig_atomic_t running;
};

ReportingDevice *init_reporting_device(uint32_t device_id, const char *device_name);
HashrateDisplay *init_hashrate_display(uint32_t initial_capacity);
int add_reporting_device(HashrateDisplay *hd, ReportingDevice *device);
void free_hashrate_display(HashrateDisplay *hd);
void *hashrate_display_thread(void *arg);
// One tick of the display: turns each device's nonce count into its rate and writes the table stamped
// with the local time of `now`; nothing when no device is registered. The display thread calls it.
void print_hashrate_table(HashrateDisplay *hd, time_t now, FILE *out);
// The rate cell of one row; the unit is chosen on the exact rate, before rounding.
void print_hashrate_cell(FILE *out, double rate);
void list_gpus(StratumContext *ctx);
// The device table of list_gpus, stamped with the local time of `now`.
void print_gpu_list(StratumContext *ctx, time_t now, FILE *out);
