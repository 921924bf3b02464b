#pragma once
#include <string>
#include <vector>

// Runs a command line (argv[0] is the program), feeding it no input; returns its exit status and output.
struct ProcessResult {
    int status = -1;        // exit status, or 128 + signal
    std::string out;        // standard output
    std::string err;        // standard error
};
ProcessResult run_process(const std::vector<std::string> &argv, int timeout_seconds = 60);

std::string hex_of(const unsigned char *bytes, size_t len);
std::vector<unsigned char> bytes_of_hex(const std::string &hex);
