// Linked only into the test build of the miner (zylminer-cl-anydevice): OpenCL discovery takes every
// device type, so that a CPU OpenCL device stands in for a GPU in the end-to-end tests.
#include "opencl-host.h"

static const bool any_device_type = (opencl_set_device_type_for_tests(CL_DEVICE_TYPE_ALL), true);

// The OpenCL runtime keeps some allocations until the process ends; those are its own, not ours.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libpocl\nleak:libOpenCL\nleak:libLLVM\nleak:libclang\nleak:libhwloc\n";
}
