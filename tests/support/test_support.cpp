/*
 * Runs a program and collects its two output streams through pipes under a time limit, and
 * converts between bytes and hex text. run_process creates the pipes and the child, then hands the
 * pid and both read ends to collect_child_output, which closes the descriptors and reaps the
 * child. That second half needs only a pid and two descriptors, so it also serves a child forked
 * elsewhere.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "zylminer.h"

ProcessResult run_process(const std::vector<std::string> &argv, int timeout_seconds) {
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent has to drop its write ends: while it held them, read() would never report end of
    // file and the loop would run until the deadline.
    close(out_pipe[1]);
    close(err_pipe[1]);
    return collect_child_output(pid, out_pipe[0], err_pipe[0], timeout_seconds);
}

// Both pipes are polled together, so a child that fills one cannot block while the other is being
// read. Past the deadline the child is killed, the output so far is kept and the status becomes
// 128 + 9 = 137.
ProcessResult collect_child_output(pid_t pid, int out_fd, int err_fd, int timeout_seconds) {
    ProcessResult result;
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_fds = 2;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        // A time-out or an interrupted poll returns to the top, where the remaining time is worked
        // out afresh.
        if (poll(fds, 2, static_cast<int>(left.count())) <= 0)
            continue;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll ignores a negative descriptor, and the closing loop below skips it.
                fds[i].fd = -1;
                open_fds--;
            } else {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string hex_of(const unsigned char *bytes, size_t len) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < len; i++) {
        snprintf(b, sizeof b, "%02x", bytes[i]);
        s += b;
    }
    return s;
}

// The inverse of hex_of: "0aff" gives 0x0a and 0xff. An odd last digit is dropped, and a pair such
// as "zz" makes stoul throw.
std::vector<unsigned char> bytes_of_hex(const std::string &hex) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// An empty result means that the two agree; otherwise the text gives the reason.
std::string own_maths_differ_from_library() {
    if (c_library_matches_own_maths())
        return "";
    return "the running C library differs from the own sin, cos and exp (the start-up check keeps the "
           "library, as the miner does)";
}
