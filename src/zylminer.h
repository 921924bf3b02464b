#pragma once
#include <pthread.h>
#include <atomic>

struct StratumContext;
struct MHD_Daemon;

// The process-wide variables of the driver.
extern StratumContext *ctx;
extern char *exe_path;
extern std::atomic<int> pending_signal;
extern pthread_t main_thread;
extern MHD_Daemon *api_daemon;

int initialize_mining(StratumContext *ctx, const char *username, const char *algorithm, const char *exe_dir);
void initialize_reporting_devices(StratumContext *ctx);
int get_cpu_threads();
// Whether the start-up check found the running C library giving the own sin, cos and exp bits (the
// GPU kernels' maths); where it does not, the CPU path keeps the library.
bool c_library_matches_own_maths();
// Joins the threads of one connection (running must already be 0) and closes its socket.
void stop_connection(StratumContext *ctx);
[[noreturn]] void cleanup(int reason);
void record_signal(int signum);
void self_test_hash_endianness();
void self_test_from_main_vectors();
