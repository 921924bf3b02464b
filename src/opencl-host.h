#pragma once
#include <CL/cl.h>
#include <cstddef>
#include <cstdint>

struct StratumContext;

// One OpenCL device: its handles, buffers, work sizes, name and PCI bus number.
struct OpenCLResources {
    cl_platform_id platform; // never set
    cl_device_id device;
    cl_context context;
    cl_command_queue queue;
    cl_program program;
    cl_kernel kernel;
    cl_command_queue queue2; // never set
    cl_mem previous_header_buf;
    cl_mem timestamp_buf;
    cl_mem matrix_buf;
    cl_mem target_buf;
    cl_mem random_state_buf; // never created
    cl_mem result_buf;
    cl_mem nonces_buf; // never created
    size_t max_work_group_size;
    size_t preferred_multiple;
    size_t max_global_work_size;
    cl_ulong4 random_state; // never set
    char device_name[256];
    cl_uint pci_bus_id; // 0 when none was found
};

// The batch result buffer; the kernel fills only nonce (0: nothing found) and hash.
struct OpenCLResult {
    cl_ulong nonce;
    cl_uchar hash[32];
    cl_uchar first_pass[32];
    cl_uchar vector[64];
    cl_double product[64];
};
static_assert(sizeof(OpenCLResult) == 648, "the kernel's result record is 648 bytes");

OpenCLResources *initalize_all_opencl_gpus(StratumContext *ctx, cl_uint *device_count);
int compare_pci_bus_id(const void *a, const void *b);
void cleanup_opencl_resources(OpenCLResources *resources);
void cleanup_all_opencl_gpus(OpenCLResources *resources, cl_uint device_count);

cl_int compile_opencl_kernel_from_xxd_header(StratumContext *ctx, OpenCLResources *resources,
                                             const unsigned char *source, unsigned int source_len,
                                             const char *kernel_name, const char **required_extensions,
                                             size_t num_required_extensions);
// compile_opencl_kernel_from_xxd_header with the program's own kernel text and its one required
// extension: the build of start-up.
cl_int compile_zylhash_kernel(StratumContext *ctx, OpenCLResources *resources);
cl_int calculate_work_sizes(StratumContext *ctx, OpenCLResources *resources);
cl_int load_opencl_kernel_binary(StratumContext *ctx, OpenCLResources *resources, const char *filename,
                                 const char *kernel_name);

cl_int run_opencl_zylhash_kernel(OpenCLResources *resource, cl_ulong global_work_size,
                                 cl_ulong local_work_size, const uint8_t *previous_header,
                                 const uint8_t *target, const double (*matrix)[64], cl_long timestamp,
                                 cl_ulong start_nonce, OpenCLResult *result);

// Module internals, exposed for the tests.
cl_uint get_pci_bus_id_from_libpciaccess(cl_uint device_idx);
bool pci_function_is_amd_display(uint16_t vendor_id, uint32_t device_class);

// Test seams, not reachable from the command line: discovery asks for this device type (GPUs
// unless a test widens it), and a text set here stands in for every device's extension list
// (nullptr: the driver's own).
void opencl_set_device_type_for_tests(cl_device_type type);
void opencl_set_extensions_for_tests(const char *extensions);
// A size set here stands in for every device's CL_DEVICE_MAX_CONSTANT_BUFFER_SIZE (0: the driver's).
void opencl_set_max_constant_buffer_for_tests(cl_ulong size);
