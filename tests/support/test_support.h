#pragma once
#include <string>
#include <vector>

// Set in a sanitizer build (GCC's and clang's ways of saying so), where code runs several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZYL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZYL_SANITIZED 1
#endif
#endif

struct ProcessResult {
    int status = -1; // exit status, or 128 + signal
    std::string out; // standard output
    std::string err; // standard error
};
// Reads a child's two output pipes until both close or the time runs out (then the child is killed),
// reaps it and closes the pipes.
ProcessResult collect_child_output(int pid, int out_fd, int err_fd, int timeout_seconds);
// Runs a command line (argv[0] is the program), feeding it no input; returns its exit status and output.
ProcessResult run_process(const std::vector<std::string> &argv, int timeout_seconds = 60);

std::string hex_of(const unsigned char *bytes, size_t len);
std::vector<unsigned char> bytes_of_hex(const std::string &hex);

// Empty where the running C library gives the own sin, cos and exp bit for bit, as the miner's start-up
// check finds; else the reason a test that holds the one to the other skips (the miner then keeps the
// library on the CPU, and the GPU finds go through the host check).
std::string own_maths_differ_from_library();

// At the top of such a test (gtest's): skips it where the two differ.
#define ZYL_SKIP_WHERE_LIBRARY_DIFFERS()                                                                     \
    do {                                                                                                     \
        const std::string zyl_differ = own_maths_differ_from_library();                                      \
        if (!zyl_differ.empty())                                                                             \
            GTEST_SKIP() << zyl_differ;                                                                      \
    } while (0)
