#pragma once
#include <functional>

#include "test_support.h"

// Runs fn in a forked child with its standard output and error captured. A child that returns from fn
// exits with CHILD_RETURNED, so a test can tell "returned" from "exited by itself".
constexpr int CHILD_RETURNED = 100;
ProcessResult run_in_child(const std::function<void()> &fn, int timeout_seconds = 30);
