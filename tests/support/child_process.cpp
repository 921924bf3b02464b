/*
 * Runs a function in a forked copy of the test process, so that it may exit or crash without
 * ending the test, and leaves reading and reaping to collect_child_output.
 */
#include "child_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

ProcessResult run_in_child(const std::function<void()> &fn, int timeout_seconds) {
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        throw std::runtime_error("pipe failed");
    // Text still buffered would be duplicated by fork and appear in the child's captured output.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[1]);
        fn();
        fflush(stdout);
        fflush(stderr);
        _exit(CHILD_RETURNED);
    }
    // While the parent held a write end, its reads would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    return collect_child_output(pid, out_pipe[0], err_pipe[0], timeout_seconds);
}
