// The fake NVML: a device handle is a pointer to its record.
#include "fake_nvml.h"

#include <cstring>

// Answers NVML calls from one static record that the test fills in beforehand and reads
// afterwards. A lookup by index gives out an address inside that record, and later calls on a
// device resolve it again before touching anything. Nothing here takes a lock.
static FakeNvmlControl control;

extern "C" FakeNvmlControl *fake_nvml_control() {
    return &control;
}
// Zeroing also sets the device count to 0, so handles given out earlier stop resolving until a
// test raises it again.
extern "C" void fake_nvml_reset() {
    memset(&control, 0, sizeof control);
}

// Compares addresses without dereferencing the handle, so null or a foreign pointer just gives
// nullptr. The count must stay within FAKE_NVML_MAX_DEVICES.
static FakeNvmlDevice *device_of(void *handle) {
    for (int i = 0; i < control.device_count; i++)
        if (handle == &control.devices[i])
            return &control.devices[i];
    return nullptr;
}

static const int nvml_invalid_argument = 2;
static const int nvml_not_found = 6;

extern "C" int nvmlInit() {
    return 0;
}
extern "C" int nvmlShutdown() {
    return 0;
}
extern "C" const char *nvmlErrorString(int result) {
    return result == 0 ? "Success" : "Fake NVML error";
}

extern "C" int nvmlDeviceGetHandleByIndex(unsigned int index, void **device) {
    if (control.handle_result != 0)
        return control.handle_result;
    if (index >= static_cast<unsigned int>(control.device_count))
        return nvml_invalid_argument;
    *device = &control.devices[index];
    return 0;
}

extern "C" int nvmlDeviceGetApplicationsClock(void *device, int clock_type, unsigned int *mhz) {
    FakeNvmlDevice *d = device_of(device);
    if (!d)
        return nvml_invalid_argument;
    // Only the first four types are kept, but counting goes on: a fifth read leaves the log alone
    // and makes clock_reads 5. Reads that then fail count too.
    if (control.clock_reads < 4)
        control.last_clock_types[control.clock_reads] = clock_type;
    control.clock_reads++;
    if (d->clock_result != 0)
        return d->clock_result;
    if (clock_type == 2)
        *mhz = d->mem_clock_mhz;
    else if (clock_type == 0)
        *mhz = d->graphics_clock_mhz;
    else
        return nvml_invalid_argument;
    return 0;
}

extern "C" int nvmlDeviceSetApplicationsClocks(void *device, unsigned int mem_mhz,
                                               unsigned int graphics_mhz) {
    FakeNvmlDevice *d = device_of(device);
    if (!d)
        return nvml_invalid_argument;
    // Recorded even when set_result reports failure; the clocks that reads return do not change.
    control.set_clock_calls++;
    control.last_set_mem_mhz = mem_mhz;
    control.last_set_graphics_mhz = graphics_mhz;
    return control.set_result;
}

#ifndef FAKE_NVML_WITHOUT_RESET
extern "C" int nvmlDeviceResetApplicationsClocks(void *device) {
    if (!device_of(device))
        return nvml_invalid_argument;
    control.reset_calls++;
    return control.set_result;
}
#endif

extern "C" int nvmlDeviceSetPowerManagementLimit(void *device, unsigned int limit_mw) {
    FakeNvmlDevice *d = device_of(device);
    if (!d)
        return nvml_invalid_argument;
    control.set_limit_calls++;
    // A refused call is counted but keeps the old limit. The range is not checked.
    if (control.set_result == 0)
        d->power_limit_mw = limit_mw;
    return control.set_result;
}

extern "C" int nvmlDeviceGetPowerManagementLimitConstraints(void *device, unsigned int *min_mw,
                                                            unsigned int *max_mw) {
    FakeNvmlDevice *d = device_of(device);
    if (!d)
        return nvml_not_found;
    if (d->constraints_result != 0)
        return d->constraints_result;
    *min_mw = d->min_limit_mw;
    *max_mw = d->max_limit_mw;
    return 0;
}
