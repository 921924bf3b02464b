// Fuzzes the command-line parser: the input is an argument vector, its arguments separated by zero
// bytes (argv[0] first; an argument of the single byte 0xff is a null pointer). The parser's calls to
// exit are caught (the target is linked with --wrap=exit) and compared with where an exit is allowed:
// status 0 right at --help or -h, status 1 at a consumed URL without a scheme or without a port. A small
// model of the argument walk says which of these, if any, the vector must end in, and which pools it
// must leave in the record.
#include <setjmp.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config.h"

extern "C" void __real_exit(int status) __attribute__((noreturn));

namespace {

jmp_buf exit_jump;
bool in_parser = false;
int exit_status = -1;
FILE *muted = nullptr; // takes the parser's messages to standard error

[[noreturn]] void fail(const char *what, const std::string &detail = "") {
    fprintf(stderr, "fuzz_args: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    abort();
}

void check(bool ok, const char *what, const std::string &detail = "") {
    if (!ok)
        fail(what, detail);
}

enum Outcome { Returned, Help, BadUrl };

const char *outcome_name(Outcome o) {
    return o == Returned ? "returned" : o == Help ? "help (status 0)" : "bad URL (status 1)";
}

struct Pool {
    std::string host;
    int port;
    bool ssl;
};

struct Expected {
    Outcome outcome = Returned;
    std::vector<Pool> pools;
    const char *username = nullptr;
    int selected_gpus_num = 0;
};

bool is_value_option(const char *arg) {
    static const char *const names[] = {"--user",
                                        "--pass",
                                        "--algorithm",
                                        "--opencl-o",
                                        "--gpu-work-multiplier",
                                        "--api-port",
                                        "--opencl-build-options",
                                        "--cpu-threads",
                                        "--gpu-ids"};
    for (const char *name : names)
        if (strcmp(arg, name) == 0)
            return true;
    return false;
}

int gpu_field_count(const char *text) {
    int fields = 0;
    bool in_field = false;
    for (const char *p = text; *p; p++) {
        if (*p == ',') {
            in_field = false;
        } else if (!in_field) {
            in_field = true;
            fields++;
        }
    }
    return fields < MAX_SELECTED_GPUS ? fields : MAX_SELECTED_GPUS;
}

// A number as the command line reads one: a value outside int's range reads as no number (0).
int number_of(const char *text) {
    errno = 0;
    long value = strtol(text, nullptr, 10);
    return errno == ERANGE || value < INT_MIN || value > INT_MAX ? 0 : static_cast<int>(value);
}

// The walk over the arguments as the command line's rules describe it.
Expected model(int argc, char **argv, const char *default_user) {
    Expected e;
    e.username = default_user;
    const char *gpu_ids = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (!arg)
            continue;
        bool has_value = i + 1 < argc && argv[i + 1];
        if (is_value_option(arg)) {
            if (!has_value)
                continue;
            i++;
            if (strcmp(arg, "--user") == 0)
                e.username = argv[i];
            if (strcmp(arg, "--gpu-ids") == 0)
                gpu_ids = argv[i];
        } else if (strcmp(arg, "--stratum") == 0 || strcmp(arg, "--backup-stratum") == 0) {
            while (i + 1 < argc && argv[i + 1] && strncmp(argv[i + 1], "--", 2) != 0 &&
                   e.pools.size() < MAX_STRATUM_URLS) {
                std::string url = argv[++i];
                std::string scheme = url.substr(0, 14);
                if (scheme != "stratum+tcp://" && scheme != "stratum+ssl://" && scheme != "stratum+tls://") {
                    e.outcome = BadUrl;
                    return e;
                }
                std::string rest = url.substr(14);
                size_t colon = rest.find(':');
                if (colon == std::string::npos) {
                    e.outcome = BadUrl;
                    return e;
                }
                e.pools.push_back(
                    {rest.substr(0, colon), number_of(rest.c_str() + colon + 1), scheme != "stratum+tcp://"});
            }
        } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            e.outcome = Help;
            return e;
        }
    }
    if (gpu_ids)
        e.selected_gpus_num = gpu_field_count(gpu_ids);
    return e;
}

std::string describe(const std::vector<char *> &argv) {
    std::string s;
    for (size_t i = 0; i + 1 < argv.size(); i++)
        s += std::string(i ? " [" : "[") + (argv[i] ? argv[i] : "(null)") + "]";
    return s;
}

} // namespace

// Every exit of the process passes here; only the parser's are turned into a return to the harness.
extern "C" void __wrap_exit(int status) {
    if (in_parser) {
        in_parser = false;
        exit_status = status;
        longjmp(exit_jump, 1);
    }
    __real_exit(status);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!muted)
        muted = fopen("/dev/null", "w");

    std::vector<std::string> args(1);
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0)
            args.emplace_back();
        else
            args.back() += static_cast<char>(data[i]);
    }
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a == "\xff" ? nullptr : a.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());

    static char default_user[] = "user", default_password[] = "x", default_algorithm[] = "zylhash";
    static ZylminerConfig config;
    memset(&config, 0, sizeof config);
    config.username = default_user;
    config.password = default_password;
    config.algorithm = default_algorithm;

    // Only the stream is swapped: sanitizer and fuzzer reports write to descriptor 2 themselves.
    FILE *real_stderr = stderr;
    stderr = muted;
    exit_status = -1;
    in_parser = true;
    if (setjmp(exit_jump) == 0)
        parse_args(argc, argv.data(), &config);
    in_parser = false;
    stderr = real_stderr;

    Outcome outcome = exit_status == -1 ? Returned : exit_status == 0 ? Help : BadUrl;
    check(exit_status == -1 || exit_status == 0 || exit_status == 1, "exit with an unexpected status",
          std::to_string(exit_status));
    Expected expected = model(argc, argv.data(), default_user);
    check(outcome == expected.outcome, "wrong outcome",
          std::string(outcome_name(outcome)) + ", expected " + outcome_name(expected.outcome) + " for " +
              describe(argv));

    check(config.stratum_urls_num >= 0 && config.stratum_urls_num <= MAX_STRATUM_URLS,
          "pool count out of range");
    check(static_cast<size_t>(config.stratum_urls_num) == expected.pools.size(), "wrong pool count",
          describe(argv));
    for (int i = 0; i < config.stratum_urls_num; i++) {
        const StratumConfig &pool = config.stratum_urls[i];
        const Pool &want = expected.pools[i];
        check(pool.pool_ip && strchr(pool.pool_ip, ':') == nullptr, "pool host missing or with a colon");
        check(want.host == pool.pool_ip && want.port == pool.pool_port && want.ssl == pool.ssl_enabled,
              "wrong pool", std::to_string(i) + " of " + describe(argv));
    }
    if (outcome == Returned) {
        check(config.username == expected.username, "wrong user name", describe(argv));
        check(config.selected_gpus_num == expected.selected_gpus_num, "wrong GPU selection count",
              describe(argv));
        check(config.password && config.algorithm, "password or algorithm lost");
    }

    for (int i = 0; i < config.stratum_urls_num; i++)
        free(config.stratum_urls[i].pool_ip);
    free(config.build_options);
    return 0;
}
