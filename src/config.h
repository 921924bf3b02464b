#pragma once
#include <cstdbool>

#define MAX_STRATUM_URLS 16
#define MAX_SELECTED_GPUS 16

struct StratumConfig {
    char *pool_ip;   // owned copy; never contains a colon
    int pool_port;
    bool ssl_enabled;
};

struct ZylminerConfig {
    StratumConfig stratum_urls[MAX_STRATUM_URLS];
    int api_port;
    bool api_enabled;
    int stratum_urls_num;
    const char *username;
    const char *password;
    const char *algorithm;
    int opencl_optimization_level;
    int gpu_work_multiplier;
    bool disable_cpu;
    bool disable_gpu;
    bool disable_opencl;
    bool disable_cuda;
    int cpu_threads;
    const char *selected_gpus_str;
    char *build_options; // owned copy
    bool list_gpus;
    bool debug;
    int selected_gpus[256];
    int selected_gpus_num;
    bool opencl_optimization_level_given; // --opencl-o was given: its "-O%d" is the user's, not the default
};

void parse_args(int argc, char **argv, ZylminerConfig *config);
void show_config(char **argv);
StratumConfig *get_stratum(ZylminerConfig *config, int index);
