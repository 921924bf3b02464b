#pragma once
// A stand-in for the NVIDIA management library, built as libnvidia-ml.so and found through the
// library path. Its devices and results are set through fake_nvml_control().

#define FAKE_NVML_MAX_DEVICES 4

struct FakeNvmlDevice {
    unsigned int mem_clock_mhz;
    unsigned int graphics_clock_mhz;
    unsigned int min_limit_mw;
    unsigned int max_limit_mw;
    unsigned int power_limit_mw; // the last limit set
    int constraints_result;
    int clock_result; // result of reading the application clocks
};

struct FakeNvmlControl {
    int device_count;
    FakeNvmlDevice devices[FAKE_NVML_MAX_DEVICES];
    int handle_result; // non-zero: every handle lookup fails with it
    int set_result;    // result of the three setters
    // what happened
    int set_clock_calls;
    int reset_calls;
    int set_limit_calls;
    int last_clock_types[4]; // the clock types read, in order
    int clock_reads;
    unsigned int last_set_mem_mhz;
    unsigned int last_set_graphics_mhz;
};

extern "C" FakeNvmlControl *fake_nvml_control();
extern "C" void fake_nvml_reset();
