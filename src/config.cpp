#include "config.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// One entry per printed line, kept whole so each can be found as the user sees it.
// clang-format off
static const char *const usage_lines[] = {
    "\nGeneral parameters: ",
    "--algorithm <algorithm>\t\tThe algorithm to mine, by default 'zylhash'.",
    "--stratum stratum+tcp://domain:port, stratum+tcp://domain:port \t\tThe stratum protocol://address:port to specify connection points (stratum+ssl:// or stratum+tls:// to enable SSL/TLS). Multiple URLs separated by spaces.",
    "--user <user>\t\t\t\tStratum username (Usually mining wallet address).",
    "--password <password>\t\t\tStratum password (Usually not required or used as additional stratum parameters).",
    "--disable-cpu\t\t\t\tDisable CPU mining completely.",
    "--disable-gpu\t\t\t\tDisable GPU mining completely.",
    "--disable-opencl\t\t\tDisable OpenCL mining.",
    "--disable-cuda\t\t\t\tDisable CUDA mining.",
    "--debug\t\t\t\t\tMore information displayed.",
    "\nCPU parameters: ",
    "--cpu-threads <thread-count>\t\tSelect how many CPU threads to create.",
    "\nGPU parameters: ",
    "--list-gpus\t\t\t\tList gpu bus id's.",
    "--gpu-ids <bus-id list>\t\t\tSelect which GPU's to use, separate bus id's with comma (if not specified all devices will be used).",
    "--opencl-o <level>\t\t\tSelect OpenCL compile time optimization level.",
    "--gpu-work-multiplier <level>\t\tSelect multiplier for OpenCL global work size or Nvidia blocks size.",
    "\nAPI parameters: ",
    "--api-port <port>\t\t\tSelect port for API.",
    "--api-disabled\t\t\t\tDisable API.",
};
// clang-format on

void show_config(char **argv) {
    const char *program = (argv && argv[0]) ? argv[0] : "zylminer";
    printf(
        "Usage: %s [--stratum <stratum+tcp://domain:port> [stratum+tcp://domain:port ...]] [--user <user>] "
        "[--pass <pass>]\n",
        program);
    for (const char *line : usage_lines)
        printf("%s\n", line);
}

// Returns a pointer into config, not a copy, or null when there is no config or no pool. With 3
// pools, index 4 gives 4 % 3 = 1, and -1 gives (-1 + 3) % 3 = 2.
StratumConfig *get_stratum(ZylminerConfig *config, int index) {
    if (!config || config->stratum_urls_num <= 0)
        return nullptr;
    int n = config->stratum_urls_num;
    // Kept non-negative so an index that has wrapped around still names a pool.
    return &config->stratum_urls[((index % n) + n) % n];
}

// 14 is the length of each of the three schemes passed in. A scheme of another length would need
// its own count, both here and in the url + 14 of add_stratum_url.
static bool url_has_scheme(const char *url, const char *scheme) {
    return strncmp(url, scheme, 14) == 0;
}

// As atoi reads it, except that a number outside int's range is 0, as text that is no number reads,
// instead of what atoi leaves undefined (in practice a wrapped value, which could be any count or port).
static int atoi_in_range(const char *text) {
    errno = 0;
    long value = strtol(text, nullptr, 10);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return 0;
    return static_cast<int>(value);
}

// Appends one pool from a URL argument, or ends the process on a malformed one.
static void add_stratum_url(ZylminerConfig *config, const char *url) {
    if (config->debug)
        printf("Processing token: %s\n", url);

    bool ssl;
    if (url_has_scheme(url, "stratum+tcp://")) {
        ssl = false;
    } else if (url_has_scheme(url, "stratum+ssl://") || url_has_scheme(url, "stratum+tls://")) {
        ssl = true;
    } else {
        fprintf(stderr, "Invalid stratum URL format: must start with stratum+tcp://, stratum+ssl://, or "
                        "stratum+tls://\n");
        exit(1);
    }

    char *rest = strdup(url + 14);
    if (!rest) {
        fprintf(stderr, "Memory allocation failed\n");
        exit(1);
    }
    if (config->debug)
        printf("Parsed URL part: '%s'\n", rest);

    char *colon = strchr(rest, ':');
    if (!colon) {
        free(rest);
        fprintf(stderr, "Stratum URL missing port\n");
        exit(1);
    }
    *colon = '\0';
    char *host = strdup(rest);
    if (!host) {
        free(rest);
        fprintf(stderr, "Memory allocation failed\n");
        exit(1);
    }

    StratumConfig *pool = &config->stratum_urls[config->stratum_urls_num];
    pool->pool_ip = host;
    pool->pool_port = atoi_in_range(colon + 1);
    pool->ssl_enabled = ssl;
    config->stratum_urls_num++;
    free(rest);
}

static void split_gpu_ids(ZylminerConfig *config) {
    config->selected_gpus_num = 0;
    char *copy = strdup(config->selected_gpus_str);
    if (!copy) {
        fprintf(stderr, "Memory allocation failed\n");
        exit(1);
    }
    char *save = nullptr;
    for (char *field = strtok_r(copy, ",", &save); field && config->selected_gpus_num < MAX_SELECTED_GPUS;
         field = strtok_r(nullptr, ",", &save))
        config->selected_gpus[config->selected_gpus_num++] = atoi_in_range(field);
    free(copy);
}

void parse_args(int argc, char **argv, ZylminerConfig *config) {
    if (!config || !argv) {
        fprintf(stderr, "Invalid parameters passed to parse_args\n");
        exit(1);
    }

    config->disable_cpu = false;
    config->disable_gpu = false;
    config->disable_opencl = false;
    config->disable_cuda = false;
    config->list_gpus = false;
    config->debug = false;
    config->cpu_threads = 0;
    config->opencl_optimization_level = 2;
    config->opencl_optimization_level_given = false;
    config->gpu_work_multiplier = 1;
    config->selected_gpus_num = 0;
    config->build_options = nullptr;
    config->stratum_urls_num = 0;
    config->api_port = 8042;
    config->api_enabled = true;

    bool gpus_selected = false;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (!arg) {
            fprintf(stderr, "Null argument at position %d\n", i);
            continue;
        }
        // A null in the value position counts as no value; the loop then reports it.
        bool has_value = i + 1 < argc && argv[i + 1] != nullptr;

        if (strcmp(arg, "--user") == 0) {
            if (has_value)
                config->username = argv[++i];
        } else if (strcmp(arg, "--pass") == 0) {
            if (has_value)
                config->password = argv[++i];
        } else if (strcmp(arg, "--algorithm") == 0) {
            if (has_value)
                config->algorithm = argv[++i];
        } else if (strcmp(arg, "--opencl-o") == 0) {
            if (has_value) {
                config->opencl_optimization_level = atoi_in_range(argv[++i]);
                config->opencl_optimization_level_given = true;
            }
        } else if (strcmp(arg, "--gpu-work-multiplier") == 0) {
            if (has_value)
                config->gpu_work_multiplier = atoi_in_range(argv[++i]);
        } else if (strcmp(arg, "--disable-cpu") == 0) {
            config->disable_cpu = true;
        } else if (strcmp(arg, "--disable-gpu") == 0) {
            config->disable_gpu = true;
        } else if (strcmp(arg, "--disable-opencl") == 0) {
            config->disable_opencl = true;
        } else if (strcmp(arg, "--disable-cuda") == 0) {
            config->disable_cuda = true;
        } else if (strcmp(arg, "--list-gpus") == 0) {
            config->list_gpus = true;
        } else if (strcmp(arg, "--debug") == 0) {
            config->debug = true;
        } else if (strcmp(arg, "--api-port") == 0) {
            if (has_value)
                config->api_port = atoi_in_range(argv[++i]);
        } else if (strcmp(arg, "--api-disabled") == 0) {
            config->api_enabled = false;
        } else if (strcmp(arg, "--opencl-build-options") == 0) {
            if (has_value) {
                char *copy = strdup(argv[++i]);
                if (!copy) {
                    fprintf(stderr, "Memory allocation failed for build options\n");
                    exit(1);
                }
                free(config->build_options);
                config->build_options = copy;
                printf("Parsed OpenCL build options: %s\n", copy);
            }
        } else if (strcmp(arg, "--cpu-threads") == 0) {
            if (has_value)
                config->cpu_threads = atoi_in_range(argv[++i]);
        } else if (strcmp(arg, "--gpu-ids") == 0) {
            if (has_value) {
                config->selected_gpus_str = argv[++i];
                printf("Selected GPUs: %s\n", config->selected_gpus_str);
                gpus_selected = true;
            }
        } else if (strcmp(arg, "--stratum") == 0 || strcmp(arg, "--backup-stratum") == 0) {
            // A one-dash argument such as -h is taken as a URL; only "--" ends the list.
            while (i + 1 < argc && argv[i + 1] && strncmp(argv[i + 1], "--", 2) != 0 &&
                   config->stratum_urls_num < MAX_STRATUM_URLS)
                add_stratum_url(config, argv[++i]);
        } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            show_config(argv);
            exit(0);
        }
    }

    if (gpus_selected)
        split_gpu_ids(config);
}
