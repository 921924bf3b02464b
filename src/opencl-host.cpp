#include "opencl-host.h"

#include <pciaccess.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config.h"
#include "stratum.h"
#include "zylhash_cl.h"

// Process-wide values read without a lock, so they have to be set before other threads use this
// code. A null extension text and a zero buffer size both mean that the device is asked.
static cl_device_type discovery_device_type = CL_DEVICE_TYPE_GPU;
static const char *extensions_override = nullptr;
static cl_ulong constant_buffer_override = 0;

void opencl_set_device_type_for_tests(cl_device_type type) {
    discovery_device_type = type;
}
// Keeps the pointer and not a copy, so the text must outlive its use here; passing null brings the
// real query back.
void opencl_set_extensions_for_tests(const char *extensions) {
    extensions_override = extensions;
}
void opencl_set_max_constant_buffer_for_tests(cl_ulong size) {
    constant_buffer_override = size;
}

// The device's extension list into buf (which must hold size bytes), or the test seam's text.
static cl_int query_device_extensions(cl_device_id device, char *buf, size_t size) {
    if (extensions_override) {
        size_t len = strlen(extensions_override);
        // The terminator counts as well: a 2048-byte buffer takes a text of at most 2047
        // characters. A longer one is refused before buf is touched.
        if (len + 1 > size)
            return CL_INVALID_VALUE;
        memcpy(buf, extensions_override, len + 1);
        return CL_SUCCESS;
    }
    // Emptied before and after a failed query, so a caller that ignores the error can still search
    // buf as a string and finds no extension in it. A list longer than size makes the query fail
    // too.
    buf[0] = '\0';
    cl_int err = clGetDeviceInfo(device, CL_DEVICE_EXTENSIONS, size, buf, nullptr);
    if (err != CL_SUCCESS)
        buf[0] = '\0';
    return err;
}

// ---------------------------------------------------------------------------------------------
// PCI bus numbers

// The answer of the AMD topology query: a type, and for PCIe the bus, device and function.
#define ZYL_CL_DEVICE_TOPOLOGY_AMD 0x4037
#define ZYL_CL_DEVICE_TOPOLOGY_TYPE_PCIE_AMD 1
struct AmdDeviceTopology {
    // Four bytes of type and 17 unused ones put bus, device and function at offsets 21, 22 and 23.
    // The driver fills the record by position, so the fields must not be reordered or widened.
    cl_uint type;
    cl_char unused[17];
    cl_char bus;
    cl_char device;
    cl_char function;
};
static_assert(sizeof(AmdDeviceTopology) == 24, "the topology record is 24 bytes");

// Writes *bus only when the answer is a PCIe record. The byte passes through unsigned char because
// cl_char is signed: bus 0xC1 is held as -63 and, widened directly, would become 4294967233 where
// 193 is meant.
static bool amd_topology_bus(cl_device_id device, cl_uint *bus) {
    AmdDeviceTopology topology;
    memset(&topology, 0, sizeof topology);
    if (clGetDeviceInfo(device, ZYL_CL_DEVICE_TOPOLOGY_AMD, sizeof topology, &topology, nullptr) !=
        CL_SUCCESS)
        return false;
    if (topology.type != ZYL_CL_DEVICE_TOPOLOGY_TYPE_PCIE_AMD)
        return false;
    *bus = static_cast<cl_uint>(static_cast<unsigned char>(topology.bus));
    return true;
}

// An AMD display controller: class code 0x03 in the top byte of the 24-bit class (the GPU's
// audio function, class 0x0403, does not count).
bool pci_function_is_amd_display(uint16_t vendor_id, uint32_t device_class) {
    // The shift drops the subclass and the programming interface, so 0x030000 and 0x038000 both
    // leave 0x03, while the audio class 0x040300 leaves 0x04.
    return vendor_id == 0x1002 && ((device_class >> 16) & 0xFF) == 0x03;
}

// Walks the PCI functions, counts just the AMD display controllers from 0 and takes the bus of the
// one at position device_idx, so index 1 means the second such controller in libpciaccess order. A
// library failure or too few controllers gives 0.
cl_uint get_pci_bus_id_from_libpciaccess(cl_uint device_idx) {
    int ret = pci_system_init();
    if (ret != 0) {
        fprintf(stderr, "Failed to initialize libpciaccess: %d\n", ret);
        return 0;
    }
    pci_device_iterator *iter = pci_slot_match_iterator_create(nullptr);
    if (!iter) {
        fprintf(stderr, "Failed to create libpciaccess iterator\n");
        pci_system_cleanup();
        return 0;
    }
    cl_uint bus = 0;
    // Raised before the comparison, hence the start at -1: the first match becomes 0. The signed
    // 64-bit type holds both that start and the largest cl_uint index without conversion trouble.
    long long counter = -1;
    pci_device *dev;
    while ((dev = pci_device_next(iter)) != nullptr) {
        if (!pci_function_is_amd_display(dev->vendor_id, dev->device_class))
            continue;
        counter++;
        if (counter == static_cast<long long>(device_idx)) {
            bus = dev->bus;
            break;
        }
    }
    if (bus == 0)
        fprintf(stderr, "Could not find PCI-BUS-ID for device %u via libpciaccess\n", device_idx);
    // The devices belong to libpciaccess and go away with its cleanup, which is why the bus number
    // was copied out in the loop. The iterator is destroyed while the library is still
    // initialised.
    pci_iterator_destroy(iter);
    pci_system_cleanup();
    return bus;
}

// The topology query is tried only for an AMD vendor whose extension list names it, as it asks
// this very device for its bus. If any of these steps fails, and for other vendors, the bus comes
// from the position idx among the PCI display controllers.
static cl_uint find_pci_bus_id(cl_device_id device, cl_uint idx, const char *vendor) {
    cl_uint bus = 0;
    if (strstr(vendor, "AMD") || strstr(vendor, "Advanced Micro Devices")) {
        char extensions[2048];
        if (query_device_extensions(device, extensions, sizeof extensions) == CL_SUCCESS &&
            strstr(extensions, "cl_amd_device_topology") && amd_topology_bus(device, &bus))
            return bus;
    }
    return get_pci_bus_id_from_libpciaccess(idx);
}

// The subtraction is unsigned and wraps, and the cast turns it back into a signed difference: 3 -
// 10 wraps to 4294967289, which becomes -7, so bus 3 sorts first. This holds as long as the two
// differ by less than 2^31, which bus numbers do.
int compare_pci_bus_id(const void *a, const void *b) {
    const OpenCLResources *ra = static_cast<const OpenCLResources *>(a);
    const OpenCLResources *rb = static_cast<const OpenCLResources *>(b);
    return static_cast<int>(ra->pci_bus_id - rb->pci_bus_id);
}

// ---------------------------------------------------------------------------------------------
// Discovery and release

void cleanup_opencl_resources(OpenCLResources *resources) {
    if (!resources)
        return;
    // Buffers, kernel, program and queue are released before the context they were created in.
    // Each handle is nulled after its release and null handles are skipped, so a half-built record
    // can be passed in, and a second call does nothing. The device id is not released, as it comes
    // from the platform's own list.
    cl_mem *buffers[] = {&resources->previous_header_buf, &resources->timestamp_buf, &resources->matrix_buf,
                         &resources->target_buf, &resources->result_buf};
    for (cl_mem *buf : buffers) {
        if (*buf) {
            clReleaseMemObject(*buf);
            *buf = nullptr;
        }
    }
    if (resources->kernel) {
        clReleaseKernel(resources->kernel);
        resources->kernel = nullptr;
    }
    if (resources->program) {
        clReleaseProgram(resources->program);
        resources->program = nullptr;
    }
    if (resources->queue) {
        clReleaseCommandQueue(resources->queue);
        resources->queue = nullptr;
    }
    if (resources->context) {
        clReleaseContext(resources->context);
        resources->context = nullptr;
    }
}

// Releases the handles of the first device_count records and then the array itself, whatever the
// count. The pointer must therefore be the start of an array from discovery, and no record may be
// used afterwards.
void cleanup_all_opencl_gpus(OpenCLResources *resources, cl_uint device_count) {
    if (!resources)
        return;
    for (cl_uint i = 0; i < device_count; i++)
        cleanup_opencl_resources(&resources[i]);
    free(resources);
}

// Creates the context, queue and buffers of a selected device; prints its own failure line.
static bool set_up_device(OpenCLResources *res, cl_uint idx) {
    cl_int err = CL_SUCCESS;
    res->context = clCreateContext(nullptr, 1, &res->device, nullptr, nullptr, &err);
    if (err != CL_SUCCESS || !res->context) {
        fprintf(stderr, "Device %u (PCI-BUS-ID: %u) context failed: %d\n", idx, res->pci_bus_id, err);
        // Nothing is released on the failure paths here. What was created before stays in the
        // record for the caller's cleanup, so a failed handle must be null or that cleanup would
        // release garbage.
        res->context = nullptr;
        return false;
    }
    cl_command_queue_properties device_props = 0;
    err =
        clGetDeviceInfo(res->device, CL_DEVICE_QUEUE_PROPERTIES, sizeof device_props, &device_props, nullptr);
    if (err != CL_SUCCESS) {
        fprintf(stderr, "Device %u (PCI-BUS-ID: %u) queue properties query failed: %d\n", idx,
                res->pci_bus_id, err);
        return false;
    }
    // Asks for out-of-order execution only where the device offers it and drops its other
    // capabilities: a device reporting 0x3, out-of-order and profiling, yields 0x1. Since commands
    // may then overtake each other, the batch code orders its steps with events and not by their
    // place in the queue.
    cl_queue_properties props[] = {
        CL_QUEUE_PROPERTIES,
        static_cast<cl_queue_properties>(device_props & CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE), 0};
    res->queue = clCreateCommandQueueWithProperties(res->context, res->device, props, &err);
    if (err != CL_SUCCESS || !res->queue) {
        fprintf(stderr, "Device %u (PCI-BUS-ID: %u) creation failed: %d\n", idx, res->pci_bus_id, err);
        res->queue = nullptr;
        return false;
    }
    // The sizes must match the transfers in run_opencl_zylhash_kernel: 32 bytes of header, 8 of
    // timestamp, 32768 of matrix, 32 of target and one result record. The flags describe the
    // kernel's access, so the host may still write the read-only ones.
    struct {
        cl_mem *buf;
        cl_mem_flags flags;
        size_t size;
    } buffers[] = {
        {&res->previous_header_buf, CL_MEM_READ_ONLY, 32},
        {&res->timestamp_buf, CL_MEM_READ_ONLY, 8},
        {&res->matrix_buf, CL_MEM_READ_ONLY, 64 * 64 * sizeof(double)},
        {&res->target_buf, CL_MEM_READ_ONLY, 32},
        {&res->result_buf, CL_MEM_READ_WRITE, sizeof(OpenCLResult)},
    };
    for (auto &b : buffers) {
        *b.buf = clCreateBuffer(res->context, b.flags, b.size, nullptr, &err);
        if (err != CL_SUCCESS || !*b.buf) {
            fprintf(stderr, "Device %u (PCI-BUS-ID: %u) buffer creation failed: %d\n", idx, res->pci_bus_id,
                    err);
            *b.buf = nullptr;
            return false;
        }
    }
    return true;
}

// A zero-filled array; the record's vector field needs more alignment than calloc promises, and
// free() releases it like any other allocation.
static OpenCLResources *alloc_resources(size_t count) {
    // sizeof is a multiple of alignof for every type, so the byte count is too, as aligned_alloc
    // wants. The zero fill matters because cleanup takes a null handle to mean that nothing was
    // created.
    size_t bytes = count * sizeof(OpenCLResources);
    void *p = aligned_alloc(alignof(OpenCLResources), bytes);
    if (p)
        memset(p, 0, bytes);
    return static_cast<OpenCLResources *>(p);
}

// Returns an array that the caller owns and releases with cleanup_all_opencl_gpus, or null with a
// count of 0. Null covers errors as well as the case where no device is left after filtering. A
// null ctx or configuration means no selection, so each device that is not NVIDIA's is taken.
// Setup is all or nothing: one device that fails ends the discovery for the others too.
OpenCLResources *initalize_all_opencl_gpus(StratumContext *ctx, cl_uint *device_count) {
    *device_count = 0;

    cl_platform_id platform = nullptr;
    cl_uint num_platforms = 0;
    cl_int err = clGetPlatformIDs(1, &platform, &num_platforms);
    if (err != CL_SUCCESS || num_platforms == 0) {
        fprintf(stderr, "No platforms: %d\n", err);
        return nullptr;
    }

    cl_uint num_devices = 0;
    // With no array given, this call only counts the devices; the second one fills an array of
    // that size. A platform without a matching device reports an error here and does not succeed
    // with 0.
    err = clGetDeviceIDs(platform, discovery_device_type, 0, nullptr, &num_devices);
    if (err != CL_SUCCESS || num_devices == 0) {
        fprintf(stderr, "No GPUs: %d\n", err);
        return nullptr;
    }

    std::unique_ptr<cl_device_id, decltype(&free)> devices(
        static_cast<cl_device_id *>(malloc(sizeof(cl_device_id) * num_devices)), &free);
    if (!devices) {
        fprintf(stderr, "Memory allocation failed\n");
        return nullptr;
    }
    err = clGetDeviceIDs(platform, discovery_device_type, num_devices, devices.get(), nullptr);
    if (err != CL_SUCCESS) {
        fprintf(stderr, "Device query failed: %d\n", err);
        return nullptr;
    }

    std::unique_ptr<cl_uint, decltype(&free)> indices(
        static_cast<cl_uint *>(malloc(sizeof(cl_uint) * num_devices)), &free);
    if (!indices) {
        fprintf(stderr, "Memory allocation failed\n");
        return nullptr;
    }

    // NVIDIA devices are left to the CUDA backend.
    cl_uint num_indices = 0;
    // Keeps platform positions and not renumbered ones: if device 0 is NVIDIA's and device 1 is
    // not, indices holds just 1, and later messages still call it device 1.
    for (cl_uint i = 0; i < num_devices; i++) {
        char vendor[128] = {0};
        err = clGetDeviceInfo(devices.get()[i], CL_DEVICE_VENDOR, sizeof vendor, vendor, nullptr);
        if (err != CL_SUCCESS) {
            fprintf(stderr, "Vendor query failed for device %u: %d\n", i, err);
            return nullptr;
        }
        if (!strstr(vendor, "NVIDIA"))
            indices.get()[num_indices++] = i;
    }
    if (num_indices == 0)
        return nullptr;

    OpenCLResources *resources = alloc_resources(num_indices);
    if (!resources) {
        fprintf(stderr, "Memory allocation failed\n");
        return nullptr;
    }

    const ZylminerConfig *config = ctx ? ctx->config : nullptr;
    int selected_num = config ? config->selected_gpus_num : 0;
    cl_uint completed = 0;
    bool abandoned = false;
    for (cl_uint n = 0; n < num_indices && !abandoned; n++) {
        cl_uint idx = indices.get()[n];
        cl_device_id device = devices.get()[idx];
        // Records are packed, and completed counts the finished ones. A device passed over by the
        // selection leaves its slot untouched for the next: with devices 0, 1 and 2 and 1 not
        // selected, device 2 goes into record 1.
        OpenCLResources *res = &resources[completed];

        char name[128] = {0};
        err = clGetDeviceInfo(device, CL_DEVICE_NAME, sizeof name, name, nullptr);
        if (err != CL_SUCCESS) {
            fprintf(stderr, "Device %u name query failed: %d\n", idx, err);
            abandoned = true;
            break;
        }
        char vendor[128] = {0};
        err = clGetDeviceInfo(device, CL_DEVICE_VENDOR, sizeof vendor, vendor, nullptr);
        if (err != CL_SUCCESS) {
            fprintf(stderr, "Device %u (%s) vendor query failed: %d\n", idx, name, err);
            abandoned = true;
            break;
        }
        cl_uint bus = find_pci_bus_id(device, idx, vendor);

        // The configured numbers are PCI buses, not device indices: with 3 and 10 configured, a
        // device on bus 10 is kept and one on bus 5 is passed over. Negative entries are skipped,
        // since the cast would turn them into huge bus numbers, and the loop stops at the array's
        // capacity even if the configured count is larger.
        if (selected_num > 0) {
            bool selected = false;
            int capacity = static_cast<int>(sizeof config->selected_gpus / sizeof config->selected_gpus[0]);
            for (int s = 0; s < selected_num && s < capacity; s++)
                if (config->selected_gpus[s] >= 0 && static_cast<cl_uint>(config->selected_gpus[s]) == bus)
                    selected = true;
            if (!selected)
                continue;
        } else {
            printf("Using device %u (%s, PCI-BUS-ID: %u)\n", idx, name, bus);
        }

        res->device = device;
        snprintf(res->device_name, sizeof res->device_name, "%s", name);
        res->pci_bus_id = bus;

        // Double precision is checked after the selection, so a device without it does no harm if
        // it was not chosen. On a chosen device, a failed query counts the same as a missing
        // extension.
        char extensions[2048];
        err = query_device_extensions(device, extensions, sizeof extensions);
        if (err != CL_SUCCESS || !strstr(extensions, "cl_khr_fp64")) {
            fprintf(stderr, "Device %u (%s, PCI-BUS-ID: %u) lacks cl_khr_fp64: %d\n", idx, name, bus, err);
            abandoned = true;
            break;
        }
        if (!set_up_device(res, idx)) {
            abandoned = true;
            break;
        }
        completed++;
    }

    // Each break leaves completed at or below n, which is below num_indices, so completed + 1
    // stays inside the array. If the device failed before anything was created for it, its handles
    // are still null and cleanup passes over them.
    if (abandoned) {
        // The record under construction holds whatever was created for it so far.
        cleanup_all_opencl_gpus(resources, completed + 1);
        return nullptr;
    }
    if (completed == 0) {
        // A plain free is enough here, because no record was started and none holds a handle.
        free(resources);
        return nullptr;
    }

    if (completed < num_indices) {
        OpenCLResources *shrunk = alloc_resources(completed);
        if (!shrunk) {
            fprintf(stderr, "Memory reallocation failed\n");
            cleanup_all_opencl_gpus(resources, completed);
            return nullptr;
        }
        // The copy takes over the handles, so the old array is only freed. Running the cleanup on
        // it would release objects that the new records still use.
        memcpy(shrunk, resources, completed * sizeof(OpenCLResources));
        free(resources);
        resources = shrunk;
    }
    // Sorted last, so positions in the returned array follow ascending bus numbers and not the
    // platform order used in the messages above. Records with equal bus numbers may end up in
    // either order.
    qsort(resources, completed, sizeof(OpenCLResources), compare_pci_bus_id);
    *device_count = completed;
    return resources;
}

// ---------------------------------------------------------------------------------------------
// Kernel build and work sizes

static void release_program_and_kernel(OpenCLResources *res) {
    // Drops just what a loader added. Context, queue and buffers stay, so the record can be given
    // to a loader again.
    if (res->kernel) {
        clReleaseKernel(res->kernel);
        res->kernel = nullptr;
    }
    if (res->program) {
        clReleaseProgram(res->program);
        res->program = nullptr;
    }
}

// Needs the device and a created kernel. Only the work group query is fatal, and it then releases
// program and kernel so that no record keeps a kernel without sizes. The other queries fall back
// to a preferred multiple of 64 and one compute unit.
cl_int calculate_work_sizes(StratumContext *ctx, OpenCLResources *res) {
    cl_int err = clGetDeviceInfo(res->device, CL_DEVICE_MAX_WORK_GROUP_SIZE, sizeof(size_t),
                                 &res->max_work_group_size, nullptr);
    if (err != CL_SUCCESS) {
        fprintf(stderr, "Work group query failed for %s: %d\n", res->device_name, err);
        release_program_and_kernel(res);
        return err;
    }
    if (clGetKernelWorkGroupInfo(res->kernel, res->device, CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE,
                                 sizeof(size_t), &res->preferred_multiple, nullptr) != CL_SUCCESS)
        res->preferred_multiple = 64;
    cl_uint compute_units = 0;
    if (clGetDeviceInfo(res->device, CL_DEVICE_MAX_COMPUTE_UNITS, sizeof compute_units, &compute_units,
                        nullptr) != CL_SUCCESS ||
        compute_units == 0)
        compute_units = 1;
    // A size of 0 would make the global size 0 as well and leave the batch without work items.
    if (res->max_work_group_size == 0)
        res->max_work_group_size = 64;

    int multiplier = 1;
    if (ctx && ctx->config) {
        // Rewritten in the configuration itself, so the CUDA sizing later sees 1 as well.
        if (ctx->config->gpu_work_multiplier <= 0)
            ctx->config->gpu_work_multiplier = 1;
        multiplier = ctx->config->gpu_work_multiplier;
    }
    // The global size is compute units times group size times multiplier: 36 units with groups of
    // 256 and a multiplier of 512 give 4718592. As a product it is a whole multiple of the largest
    // local size, so the two can be enqueued together.
    res->max_global_work_size = static_cast<size_t>(static_cast<uint64_t>(compute_units) *
                                                    static_cast<uint64_t>(res->max_work_group_size) *
                                                    static_cast<uint64_t>(multiplier));
    printf("Max local work size: %zd\n", res->max_work_group_size);
    printf("Max global work size: %zd\n", res->max_global_work_size);
    return CL_SUCCESS;
}

// The kernel reads the job matrix, the same 4096 doubles for every work item, through constant
// memory; a device whose constant buffers cannot hold the 32 KiB gets the text built with this
// switch, which keeps the matrix in global memory. A failed query counts as too small.
static const char matrix_global_option[] = "-DZYL_MATRIX_GLOBAL";

static bool constant_buffer_holds_matrix(cl_device_id device) {
    // A non-zero override replaces the query. The limit is inclusive: 32768 bytes are enough for
    // the matrix, 32767 are not.
    cl_ulong size = constant_buffer_override;
    if (!size && clGetDeviceInfo(device, CL_DEVICE_MAX_CONSTANT_BUFFER_SIZE, sizeof size, &size, nullptr) !=
                     CL_SUCCESS)
        return false;
    return size >= 64 * 64 * sizeof(double);
}

// The base options cut to leave room in `size` for a space and the matrix switch, then the switch where
// the device needs it, so the cut never drops the switch.
static void format_build_options(char *options, size_t size, const char *base, bool matrix_global) {
    if (size == 0)
        return;
    snprintf(options, size > sizeof matrix_global_option ? size - sizeof matrix_global_option : size, "%s",
             base);
    if (matrix_global) {
        size_t len = strlen(options);
        snprintf(options + len, size - len, "%s%s", len ? " " : "", matrix_global_option);
    }
}

// The last steps of both program loaders, after a successful build.
static cl_int create_kernel_and_work_sizes(StratumContext *ctx, OpenCLResources *res,
                                           const char *kernel_name) {
    // Both ways to fail end with program and kernel released. calculate_work_sizes does that
    // itself, so its branch below only adds a message.
    cl_int err = CL_SUCCESS;
    res->kernel = clCreateKernel(res->program, kernel_name, &err);
    if (err != CL_SUCCESS || !res->kernel) {
        fprintf(stderr, "Kernel creation failed for %s: %d\n", res->device_name, err);
        res->kernel = nullptr;
        release_program_and_kernel(res);
        return err;
    }
    err = calculate_work_sizes(ctx, res);
    if (err != CL_SUCCESS)
        fprintf(stderr, "Calculate worksizes failed for %s: %d\n", res->device_name, err);
    return err;
}

cl_int compile_opencl_kernel_from_xxd_header(StratumContext *ctx, OpenCLResources *res,
                                             const unsigned char *source, unsigned int source_len,
                                             const char *kernel_name, const char **required_extensions,
                                             size_t num_required_extensions) {
    std::unique_ptr<char, decltype(&free)> text(
        static_cast<char *>(malloc(static_cast<size_t>(source_len) + 1)), &free);
    if (!text) {
        fprintf(stderr, "Failed to allocate memory for kernel source\n");
        return CL_OUT_OF_HOST_MEMORY;
    }
    memcpy(text.get(), source, source_len);
    text.get()[source_len] = '\0';

    printf("Attempting to create kernel: %s\n", kernel_name);

    const ZylminerConfig *config = ctx ? ctx->config : nullptr;
    char version[128] = {0};
    if (clGetDeviceInfo(res->device, CL_DEVICE_OPENCL_C_VERSION, sizeof version, version, nullptr) !=
        CL_SUCCESS)
        version[0] = '\0';
    char extensions[2048] = {0};
    query_device_extensions(res->device, extensions, sizeof extensions);
    if (config && config->debug) {
        printf("Device OpenCL C version: %s\n", version);
        printf("Device extensions: %s\n", extensions);
    }
    for (size_t i = 0; i < num_required_extensions; i++) {
        if (!strstr(extensions, required_extensions[i])) {
            fprintf(stderr, "Device %s does not support required extension: %s\n", res->device_name,
                    required_extensions[i]);
            return CL_INVALID_DEVICE;
        }
    }

    cl_int err = CL_SUCCESS;
    const char *strings[] = {text.get()};
    size_t lengths[] = {source_len};
    res->program = clCreateProgramWithSource(res->context, 1, strings, lengths, &err);
    text.reset();
    if (err != CL_SUCCESS) {
        fprintf(stderr, "Program creation failed for %s: %d\n", res->device_name, err);
        res->program = nullptr;
        return err;
    }
    if (!res->program) {
        fprintf(stderr, "Invalid program for %s\n", res->device_name);
        return CL_INVALID_VALUE;
    }
    if (!res->device) {
        fprintf(stderr, "Invalid device for %s\n", res->device_name);
        return CL_INVALID_VALUE;
    }

    // A configured text replaces the optimisation option entirely (and may carry defines). The
    // optimisation option of the default level is ours, not the user's: runtimes that keep to the
    // standard options refuse it, and then the text is built without it.
    const bool matrix_global = !constant_buffer_holds_matrix(res->device);
    const bool default_level =
        !config || (!config->build_options && !config->opencl_optimization_level_given);
    char optimisation[16];
    snprintf(optimisation, sizeof optimisation, "-O%d", config ? config->opencl_optimization_level : 2);
    char options[512 + sizeof matrix_global_option];
    format_build_options(options, sizeof options,
                         config && config->build_options ? config->build_options : optimisation,
                         matrix_global);

    err = clBuildProgram(res->program, 1, &res->device, options, nullptr, nullptr);
    if (err == CL_INVALID_BUILD_OPTIONS && default_level) {
        fprintf(stderr, "OpenCL build option '%s' refused for %s; building again without it\n", optimisation,
                res->device_name);
        format_build_options(options, sizeof options, "", matrix_global);
        err = clBuildProgram(res->program, 1, &res->device, options, nullptr, nullptr);
    }
    if (err != CL_SUCCESS) {
        char log[4096];
        if (clGetProgramBuildInfo(res->program, res->device, CL_PROGRAM_BUILD_LOG, sizeof log, log,
                                  nullptr) != CL_SUCCESS)
            log[0] = '\0';
        log[sizeof log - 1] = '\0';
        fprintf(stderr, "Build failed for %s with options '%s': %s\n", res->device_name, options, log);
        release_program_and_kernel(res);
        return err;
    }

    cl_uint num_kernels = 0;
    cl_int kerr = clCreateKernelsInProgram(res->program, 0, nullptr, &num_kernels);
    if (kerr != CL_SUCCESS)
        fprintf(stderr, "Failed to query kernels: %d\n", kerr);

    err = create_kernel_and_work_sizes(ctx, res, kernel_name);
    if (err == CL_SUCCESS)
        printf("Kernel %s compiled for %s\n", kernel_name, res->device_name);
    return err;
}

// The count below is kept by hand and must change with this array. Discovery tests for cl_khr_fp64
// itself and does not read this list.
static const char *required_extensions[] = {"cl_khr_fp64"};
static const size_t num_required_extensions = 1;

cl_int compile_zylhash_kernel(StratumContext *ctx, OpenCLResources *resources) {
    // The name must be that of a kernel function in the embedded text; with another one the build
    // still succeeds and the creation of the kernel fails.
    return compile_opencl_kernel_from_xxd_header(ctx, resources, Zylhash_cl, Zylhash_cl_len, "Zylhash_hash",
                                                 required_extensions, num_required_extensions);
}

// Takes the same kind of record as the source loader but reads a program already compiled for this
// device. No options are passed and no extension list is checked, so the configured build text and
// the matrix switch have no effect on this path.
cl_int load_opencl_kernel_binary(StratumContext *ctx, OpenCLResources *res, const char *filename,
                                 const char *kernel_name) {
    std::unique_ptr<FILE, decltype(&fclose)> file(fopen(filename, "rb"), &fclose);
    if (!file) {
        fprintf(stderr, "Failed to open %s: %s\n", filename, strerror(errno));
        return CL_INVALID_VALUE;
    }
    // Stays -1 if the seek fails, and ftell also reports failure as -1, so the single test below
    // catches both along with an empty file.
    long size = -1;
    if (fseek(file.get(), 0, SEEK_END) == 0)
        size = ftell(file.get());
    if (size <= 0 || fseek(file.get(), 0, SEEK_SET) != 0) {
        fprintf(stderr, "Failed to read %s\n", filename);
        return CL_INVALID_VALUE;
    }
    std::unique_ptr<unsigned char, decltype(&free)> binary(static_cast<unsigned char *>(malloc(size)), &free);
    if (!binary ||
        fread(binary.get(), 1, static_cast<size_t>(size), file.get()) != static_cast<size_t>(size)) {
        fprintf(stderr, "Failed to read %s\n", filename);
        return CL_INVALID_VALUE;
    }

    cl_int err = CL_SUCCESS;
    cl_int binary_status = CL_SUCCESS;
    size_t length = static_cast<size_t>(size);
    const unsigned char *binaries[] = {binary.get()};
    res->program =
        clCreateProgramWithBinary(res->context, 1, &res->device, &length, binaries, &binary_status, &err);
    if (err != CL_SUCCESS || !res->program) {
        fprintf(stderr, "Program creation failed for %s: %d\n", res->device_name, err);
        res->program = nullptr;
        // A null program without an error code is still turned into a failure, because the callers
        // go by the code alone.
        return err != CL_SUCCESS ? err : CL_INVALID_VALUE;
    }
    // A program made from a binary has to be built as well before a kernel can be created from it.
    err = clBuildProgram(res->program, 1, &res->device, nullptr, nullptr, nullptr);
    if (err != CL_SUCCESS) {
        char log[2048];
        if (clGetProgramBuildInfo(res->program, res->device, CL_PROGRAM_BUILD_LOG, sizeof log, log,
                                  nullptr) != CL_SUCCESS)
            log[0] = '\0';
        log[sizeof log - 1] = '\0';
        fprintf(stderr, "Build failed for %s: %s\n", res->device_name, log);
        release_program_and_kernel(res);
        return err;
    }
    err = create_kernel_and_work_sizes(ctx, res, kernel_name);
    if (err == CL_SUCCESS)
        printf("Kernel %s loaded for %s\n", kernel_name, res->device_name);
    return err;
}

// ---------------------------------------------------------------------------------------------
// One batch

cl_int run_opencl_zylhash_kernel(OpenCLResources *resource, cl_ulong global_work_size,
                                 cl_ulong local_work_size, const uint8_t *previous_header,
                                 const uint8_t *target, const double (*matrix)[64], cl_long timestamp,
                                 cl_ulong start_nonce, OpenCLResult *result) {
    // Blocks until the result is read back, so the caller's pointers need to stay valid only for
    // the call, and *result counts only after CL_SUCCESS. The buffers and kernel arguments belong
    // to the record, so two threads must not run batches on the same one at once.
    if (!resource || !previous_header || !target || !matrix || !result) {
        fprintf(stderr, "Invalid input pointers for %s\n", resource ? resource->device_name : "unknown");
        return CL_INVALID_VALUE;
    }
    std::unique_ptr<double, decltype(&free)> flat(static_cast<double *>(malloc(64 * 64 * sizeof(double))),
                                                  &free);
    if (!flat) {
        fprintf(stderr, "Failed to allocate host buffer for flattened matrix\n");
        return CL_OUT_OF_HOST_MEMORY;
    }
    // Element [r][c] goes to r * 64 + c, so [2][5] lands at 133, the row-major order in which the
    // buffer is uploaded.
    for (int r = 0; r < 64; r++)
        memcpy(flat.get() + r * 64, matrix[r], 64 * sizeof(double));

    cl_event upload_events[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    cl_event kernel_event = nullptr;
    cl_event read_event = nullptr;
    bool enqueued = false;
    OpenCLResult zeroed;
    memset(&zeroed, 0, sizeof zeroed);
    cl_ulong local_size_arg = local_work_size;
    cl_ulong start_nonce_arg = start_nonce;
    cl_long timestamp_value = timestamp;
    cl_int status = CL_SUCCESS;

    // Runs once; each break leads to the shared wait and event release below, which a return would
    // skip.
    do {
        cl_command_queue q = resource->queue;
        // These writes do not block, so their sources must stay alive and unchanged until the
        // events complete. That is why flat, timestamp_value and zeroed are declared outside the
        // loop. The codes are combined with OR, which shows that something failed but not what: -5
        // and -4 give -1.
        status = clEnqueueWriteBuffer(q, resource->previous_header_buf, CL_FALSE, 0, 32, previous_header, 0,
                                      nullptr, &upload_events[0]);
        status |= clEnqueueWriteBuffer(q, resource->timestamp_buf, CL_FALSE, 0, sizeof timestamp_value,
                                       &timestamp_value, 0, nullptr, &upload_events[1]);
        status |= clEnqueueWriteBuffer(q, resource->matrix_buf, CL_FALSE, 0, 64 * 64 * sizeof(double),
                                       flat.get(), 0, nullptr, &upload_events[2]);
        status |= clEnqueueWriteBuffer(q, resource->target_buf, CL_FALSE, 0, 32, target, 0, nullptr,
                                       &upload_events[3]);
        enqueued = upload_events[0] || upload_events[1] || upload_events[2] || upload_events[3];
        if (status != CL_SUCCESS) {
            fprintf(stderr, "Buffer write failed for %s: %d\n", resource->device_name, status);
            break;
        }
        // The buffer keeps its contents from one batch to the next. Without this clearing, a batch
        // that finds nothing could hand back the previous batch's result.
        status = clEnqueueWriteBuffer(q, resource->result_buf, CL_FALSE, 0, sizeof zeroed, &zeroed, 0,
                                      nullptr, &upload_events[4]);
        if (status != CL_SUCCESS) {
            fprintf(stderr, "Result buffer write failed for %s: %d\n", resource->device_name, status);
            break;
        }

        cl_kernel k = resource->kernel;
        // The indices follow the order of the kernel's parameters, and the sizes must match their
        // types: 8 bytes for the two numbers, a cl_mem handle for each buffer. The values are
        // copied by each call, so the locals need not outlive it.
        status = clSetKernelArg(k, 0, sizeof local_size_arg, &local_size_arg);
        status |= clSetKernelArg(k, 1, sizeof start_nonce_arg, &start_nonce_arg);
        status |= clSetKernelArg(k, 2, sizeof(cl_mem), &resource->previous_header_buf);
        status |= clSetKernelArg(k, 3, sizeof(cl_mem), &resource->timestamp_buf);
        status |= clSetKernelArg(k, 4, sizeof(cl_mem), &resource->matrix_buf);
        status |= clSetKernelArg(k, 5, sizeof(cl_mem), &resource->target_buf);
        status |= clSetKernelArg(k, 6, sizeof(cl_mem), &resource->result_buf);
        if (status != CL_SUCCESS) {
            fprintf(stderr, "Arg setting failed for %s: %d\n", resource->device_name, status);
            break;
        }

        size_t gws = static_cast<size_t>(global_work_size);
        size_t lws = static_cast<size_t>(local_work_size);
        // On an out-of-order queue the five upload events are what keeps the kernel from starting
        // on old inputs. None of them is null here, as a failed write has already left the loop.
        // Work item ids start at 0 because no offset is given; the start nonce reaches the kernel
        // as an argument.
        status = clEnqueueNDRangeKernel(q, k, 1, nullptr, &gws, &lws, 5, upload_events, &kernel_event);
        if (status != CL_SUCCESS) {
            fprintf(stderr, "Kernel execution failed for %s: %d\n", resource->device_name, status);
            break;
        }
        status = clEnqueueReadBuffer(q, resource->result_buf, CL_FALSE, 0, sizeof(OpenCLResult), result, 1,
                                     &kernel_event, &read_event);
        if (status != CL_SUCCESS) {
            fprintf(stderr, "Read failed for %s: %d\n", resource->device_name, status);
            break;
        }
        // The read waits for the kernel and the kernel for the uploads, so this one event covers
        // the whole chain. Waiting also submits the queued commands to the device, and on success
        // no further finish is needed.
        status = clWaitForEvents(1, &read_event);
        if (status != CL_SUCCESS)
            fprintf(stderr, "Event wait failed for %s: %d\n", resource->device_name, status);
    } while (false);

    // No transfer may still read the host copy or the zeroed record, or write the caller's result.
    if (status != CL_SUCCESS && enqueued)
        clFinish(resource->queue);
    // Entries for steps that were never reached are still null and are skipped. The others are
    // released once per batch, or a long run would pile up event objects.
    for (cl_event &e : upload_events)
        if (e)
            clReleaseEvent(e);
    if (kernel_event)
        clReleaseEvent(kernel_event);
    if (read_event)
        clReleaseEvent(read_event);
    return status;
}
