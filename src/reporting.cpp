/*
 * Keeps nonce and share counts per device and prints them as a table at a fixed period, and also
 * prints the list of GPUs. Devices are created one by one and appended to a HashrateDisplay, which
 * then owns them and deletes them when it is freed. The display thread sleeps, then has the table
 * function turn the nonces gathered since the last tick into rates. Where both locks are needed,
 * hashrate_mutex is taken before a device's device_mutex.
 */
#include "reporting.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <new>

#include "miner-zylhash.h"
#include "cuda-host.h"
#include "opencl-host.h"
#include "stratum.h"

// The display period in seconds: rates are nonces per tick divided by it, not by a measured time.
static const unsigned display_seconds = 1;

// Keeps the name pointer without copying the text, so the string must outlive the device. Returns
// null when memory runs out.
ReportingDevice *init_reporting_device(uint32_t device_id, const char *device_name) {
    ReportingDevice *device = new (std::nothrow) ReportingDevice();
    if (!device)
        return nullptr;
    device->device_id = device_id;
    device->device_name = device_name;
    device->nonces_processed = 0;
    device->accepted = 0;
    device->stales = 0;
    device->rejected = 0;
    device->hashrate = 0.0;
    return device;
}

HashrateDisplay *init_hashrate_display(uint32_t initial_capacity) {
    HashrateDisplay *hd = new (std::nothrow) HashrateDisplay();
    if (!hd)
        return nullptr;
    hd->devices = nullptr;
    // A capacity of 0 is valid: the array stays null and the first add_reporting_device allocates
    // it.
    if (initial_capacity > 0) {
        hd->devices = static_cast<ReportingDevice **>(calloc(initial_capacity, sizeof(ReportingDevice *)));
        if (!hd->devices) {
            delete hd;
            return nullptr;
        }
    }
    hd->device_count = 0;
    hd->device_capacity = initial_capacity;
    hd->display_thread_created = 0;
    hd->running = 1;
    return hd;
}

// On success the display owns the device; on -1 it stays with the caller. No lock is taken here,
// so a call must not overlap with the display thread printing the table.
int add_reporting_device(HashrateDisplay *hd, ReportingDevice *device) {
    if (!hd || !device)
        return -1;
    if (hd->device_count >= hd->device_capacity) {
        // Doubling a larger capacity would wrap in 32 bits: 2147483648 * 2 becomes 0.
        if (hd->device_capacity > UINT32_MAX / 2)
            return -1;
        // Starting from 0 the capacity runs 4, 8, 16 and so on.
        uint32_t capacity = hd->device_capacity == 0 ? 4 : hd->device_capacity * 2;
        // The result goes into its own variable because a failed realloc leaves the old array
        // valid, and the display must keep pointing to it.
        void *grown = realloc(hd->devices, capacity * sizeof(ReportingDevice *));
        if (!grown)
            return -1;
        hd->devices = static_cast<ReportingDevice **>(grown);
        hd->device_capacity = capacity;
    }
    hd->devices[hd->device_count++] = device;
    return 0;
}

// Deletes the registered devices too, so no thread may still use them or the display; join the
// display thread first.
void free_hashrate_display(HashrateDisplay *hd) {
    if (!hd)
        return;
    {
        // The inner scope releases the mutex before hd is deleted, as destroying a locked mutex is
        // undefined behaviour.
        std::lock_guard<std::mutex> lock(hd->hashrate_mutex);
        for (uint32_t i = 0; i < hd->device_count; i++)
            delete hd->devices[i];
        free(hd->devices);
        hd->devices = nullptr;
        hd->device_count = 0;
        hd->device_capacity = 0;
    }
    delete hd;
}

void print_hashrate_cell(FILE *out, double rate) {
    // The comparisons are strict: 1500 prints as 1.50 KH/s, while exactly 1000 stays 1000.00 H/s.
    if (rate > 1e12)
        fprintf(out, "%-6.2f TH/s \t\t| ", rate / 1e12);
    else if (rate > 1e9)
        fprintf(out, "%-6.2f GH/s \t\t| ", rate / 1e9);
    else if (rate > 1e6)
        fprintf(out, "%-6.2f MH/s \t\t| ", rate / 1e6);
    else if (rate > 1e3)
        fprintf(out, "%-6.2f KH/s \t\t| ", rate / 1e3);
    else
        fprintf(out, "%-6.2f H/s  \t\t| ", rate);
}

void print_hashrate_table(HashrateDisplay *hd, time_t now, FILE *out) {
    char stamp[9];
    {
        // Held for all rows, so the device array cannot be freed by free_hashrate_display halfway
        // through the table.
        std::lock_guard<std::mutex> lock(hd->hashrate_mutex);
        if (hd->device_count == 0)
            return;
        tm local;
        localtime_r(&now, &local);
        strftime(stamp, sizeof stamp, "%H:%M:%S", &local);

        fprintf(out,
                "[%-8s] "
                "===================================================================================="
                "================ \n",
                stamp);
        fprintf(out,
                "[%-8s] | Device ID \t\t | Hashrate \t\t| Accepted shares | Stale shares    | Rejected "
                "shares |\n",
                stamp);
        for (uint32_t i = 0; i < hd->device_count; i++) {
            ReportingDevice *device = hd->devices[i];
            double rate;
            uint64_t accepted, stales, rejected;
            {
                // The count is read and zeroed under one lock, so nonces added under the same
                // mutex land in this tick or the next and are not lost. The values are copied out
                // so that printing does not hold up a thread waiting for the device.
                std::lock_guard<std::mutex> device_lock(device->device_mutex);
                // 5000000 nonces in a one-second period give 5000000.0, shown as 5.00 MH/s.
                device->hashrate = static_cast<double>(device->nonces_processed) / display_seconds;
                // Only the nonce count starts again at each tick; the share counts are left as
                // running totals.
                device->nonces_processed = 0;
                rate = device->hashrate;
                accepted = device->accepted;
                stales = device->stales;
                rejected = device->rejected;
            }
            // The short name gets an extra tab to keep the columns lined up.
            if (strcmp(device->device_name, "CPU") == 0)
                fprintf(out, "[%-8s] | %s \t\t | ", stamp, device->device_name);
            else
                fprintf(out, "[%-8s] | %s\t | ", stamp, device->device_name);
            print_hashrate_cell(out, rate);
            fprintf(out, "%ld \t\t  | %ld  \t\t    | %ld\t\t      |\n", static_cast<long>(accepted),
                    static_cast<long>(stales), static_cast<long>(rejected));
        }
    }
    fprintf(out,
            "[%-8s] "
            "===================================================================================="
            "================\n",
            stamp);
}

void *hashrate_display_thread(void *arg) {
    StratumContext *ctx = static_cast<StratumContext *>(arg);
    // The flag is tested once per period, so after it is cleared a join can wait for the rest of
    // the sleep and one last table.
    while (ctx->running) {
        sleep_ms(display_seconds * 1000);
        if (ctx->hd) {
            print_hashrate_table(ctx->hd, time(nullptr), stdout);
            fflush(stdout);
        }
    }
    return nullptr;
}

static const char list_rule[] = "[%-8s] =======================================================================\n";

void print_gpu_list(StratumContext *ctx, time_t now, FILE *out) {
    // Stays empty if the time cannot be converted; the %-8s fields then print eight spaces and the
    // columns hold.
    char stamp[9] = "";
    tm local;
    if (localtime_r(&now, &local) != nullptr)
        strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    fprintf(out, list_rule, stamp);
    fprintf(out, "[%-8s] | Device Name \t\t\t | Device Index | Device BUS id  |\n", stamp);
    // One index runs on through both loops: with one CPU device and two OpenCL devices, the first
    // CUDA device is 3. A null array prints no rows and does not advance it.
    unsigned int index = ctx->cpu_device_count;
    for (unsigned int i = 0; ctx->opencl_resources != nullptr && i < ctx->opencl_device_count; i++, index++)
        fprintf(out, "[%-8s] | %s\t\t\t\t | %d\t\t| %d\t\t |\n", stamp, ctx->opencl_resources[i].device_name,
                static_cast<int>(index), static_cast<int>(ctx->opencl_resources[i].pci_bus_id));
    for (unsigned int i = 0; ctx->cuda_resources != nullptr && i < ctx->cuda_device_count; i++, index++)
        fprintf(out, "[%-8s] | %s\t\t | %d\t\t| %d\t\t |\n", stamp, ctx->cuda_resources[i].device_name,
                static_cast<int>(index), static_cast<int>(ctx->cuda_resources[i].pci_bus_id));
    fprintf(out, list_rule, stamp);
}

void list_gpus(StratumContext *ctx) {
    print_gpu_list(ctx, time(nullptr), stdout);
    fflush(stdout);
}
