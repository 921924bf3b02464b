/*
 * Finds the CUDA devices, loads a kernel for each and runs hashing rounds on them. Two interfaces
 * work together: driver functions looked up at run time in libcuda.so.1 (the p_cu pointers) load
 * and launch kernels, while the cuda_runtime table handles device selection, memory and streams.
 * initialize_cuda_mining puts an array with one record per kept device into the StratumContext,
 * and run_cuda_zylhash_kernel needs a record whose kernel has loaded. cleanup_all_cuda_gpus comes
 * last, because it closes the library that the driver calls go into.
 */
#include "cuda-host.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "reporting.h"
#include "stratum.h"

// Null while the library is closed. The kernel loader and the launcher test this handle and not
// the p_cu pointers, which keep their old values after close_cuda_library.
void *cuda_lib_handle = nullptr;
CUInit_t p_cuInit = nullptr;
CUDeviceGetCount_t p_cuDeviceGetCount = nullptr;
CUDeviceGet_t p_cuDeviceGet = nullptr;
CUDeviceGetName_t p_cuDeviceGetName = nullptr;
CUDeviceGetAttribute_t p_cuDeviceGetAttribute = nullptr;
CUModuleLoadData_t p_cuModuleLoadData = nullptr;
CUModuleGetFunction_t p_cuModuleGetFunction = nullptr;
CULaunchKernel_t p_cuLaunchKernel = nullptr;
CUModuleUnload_t p_cuModuleUnload = nullptr;

// Compute capabilities that initialize_cuda_mining accepts, coded as major * 10 + minor: 8.6 is 86
// and 12.0 is 120. A new entry also needs a cubin file of the matching name.
const int supported_archs[13] = {50, 52, 60, 61, 70, 75, 80, 86, 89, 90, 100, 110, 120};

// Error numbers of the CUDA runtime, returned by run_cuda_zylhash_kernel for its own refusals, so
// that its caller deals with one family of codes whether a check here or cuda_runtime failed.
static const int cuda_error_invalid_value = 1;
static const int cuda_error_initialization = 3;
static const int cuda_error_invalid_configuration = 9;
static const int cuda_error_launch_failure = 719;

static void close_cuda_library() {
    if (cuda_lib_handle)
        dlclose(cuda_lib_handle);
    cuda_lib_handle = nullptr;
}

// dlsym hands back an object pointer; the entry point's own type is ours. The first failure's text is
// kept, since a later successful lookup clears the loader's error.
template <typename T> static void resolve(T *entry, const char *name, char *first_error, size_t error_size) {
    void *symbol = dlsym(cuda_lib_handle, name);
    // A missing symbol copies null into *entry, which overwrites a value left by an earlier load
    // and is what load_cuda_library tests for.
    memcpy(entry, &symbol, sizeof symbol);
    if (!symbol && first_error[0] == '\0') {
        const char *why = dlerror();
        snprintf(first_error, error_size, "%s", why ? why : "unknown error");
    }
}

// Returns 1 with the library open and the driver initialised, or 0 with the library closed again,
// so a failed call leaves nothing to undo. cuInit has to succeed before the other driver functions
// can be used.
int load_cuda_library() {
    cuda_lib_handle = dlopen("libcuda.so.1", RTLD_LAZY);
    if (!cuda_lib_handle) {
        fprintf(stderr, "Failed to load libcuda.so.1: %s\n", dlerror());
        return 0;
    }
    char why[512] = "";
    resolve(&p_cuInit, "cuInit", why, sizeof why);
    resolve(&p_cuDeviceGetCount, "cuDeviceGetCount", why, sizeof why);
    resolve(&p_cuDeviceGet, "cuDeviceGet", why, sizeof why);
    resolve(&p_cuDeviceGetName, "cuDeviceGetName", why, sizeof why);
    resolve(&p_cuDeviceGetAttribute, "cuDeviceGetAttribute", why, sizeof why);
    resolve(&p_cuModuleLoadData, "cuModuleLoadData", why, sizeof why);
    resolve(&p_cuModuleGetFunction, "cuModuleGetFunction", why, sizeof why);
    resolve(&p_cuLaunchKernel, "cuLaunchKernel", why, sizeof why);
    resolve(&p_cuModuleUnload, "cuModuleUnload", why, sizeof why);
    if (!p_cuInit || !p_cuDeviceGetCount || !p_cuDeviceGet || !p_cuDeviceGetName || !p_cuDeviceGetAttribute ||
        !p_cuModuleLoadData || !p_cuModuleGetFunction || !p_cuLaunchKernel || !p_cuModuleUnload) {
        fprintf(stderr, "Failed to resolve CUDA Driver API functions: %s\n", why);
        close_cuda_library();
        return 0;
    }
    CUresult res = p_cuInit(0);
    if (res != 0) {
        fprintf(stderr, "cuInit failed: %d\n", res);
        close_cuda_library();
        return 0;
    }
    return 1;
}

// The sort order of the records: ascending bus number. The OpenCL backend orders its own records by
// the same rule under the same name, so this one stays private to the file.
static int compare_pci_bus_id(const void *a, const void *b) {
    const CudaResources *ra = static_cast<const CudaResources *>(a);
    const CudaResources *rb = static_cast<const CudaResources *>(b);
    // The unsigned difference may wrap, and the cast turns it back into a signed result: 1 - 3 is
    // 4294967294, which becomes -2, so bus 1 sorts before bus 3.
    return static_cast<int>(ra->pci_bus_id - rb->pci_bus_id);
}

static bool is_selected(int bus, const int *selected_gpus, int selected_gpus_num) {
    for (int i = 0; i < selected_gpus_num; i++)
        if (selected_gpus[i] == bus)
            return true;
    return false;
}

// Streams and buffers of a record, in allocation order; the fields stay as they were.
static void release_device_objects(CudaResources *r) {
    if (r->stream)
        cuda_runtime.cudaStreamDestroy(r->stream);
    void *buffers[] = {r->start_nonce, r->previous_header, r->timestamp,       r->matrix,
                       r->target,      r->result,          r->nonces_processed};
    for (void *b : buffers)
        if (b)
            cuda_runtime.cudaFree(b);
}

// The seven device buffers in their fixed order; on a failure everything made for the device is
// released and false comes back.
static bool allocate_device_buffers(CudaResources *r, unsigned int ordinal) {
    struct Buffer {
        void **field;
        size_t bytes;
        const char *name;
    };
    const Buffer buffers[] = {
        {reinterpret_cast<void **>(&r->start_nonce), 8, "start_nonce"},
        {reinterpret_cast<void **>(&r->previous_header), 32, "previous_header"},
        {reinterpret_cast<void **>(&r->timestamp), 8, "timestamp"},
        {reinterpret_cast<void **>(&r->matrix), 64 * 64 * sizeof(double), "matrix"},
        {reinterpret_cast<void **>(&r->target), 32, "target"},
        {reinterpret_cast<void **>(&r->result), sizeof(CudaResult), "result"},
        {reinterpret_cast<void **>(&r->nonces_processed), 8, "nonces_processed"},
    };
    // The fields are cleared before the first allocation because release_device_objects frees
    // whatever is not null. If the third allocation fails, the first two buffers are freed and the
    // other five are skipped.
    for (const Buffer &b : buffers)
        *b.field = nullptr;
    for (const Buffer &b : buffers) {
        int err = cuda_runtime.cudaMalloc(b.field, b.bytes);
        if (err != 0) {
            *b.field = nullptr;
            fprintf(stderr, "Device %u (PCI-BUS-ID: %u) %s allocation failed: %s\n", ordinal, r->pci_bus_id,
                    b.name, cuda_runtime.cudaGetErrorString(err));
            release_device_objects(r);
            return false;
        }
    }
    return true;
}

// Returns a heap array of prepared devices sorted by bus number, with its length in device_count,
// or null with a count of 0 and the library closed. A device that fails a step is reported and
// skipped, so it does not stop the others. Modules and kernels are still null at this stage;
// load_cuda_kernel_binary fills them in. The array is released through cleanup_all_cuda_gpus.
CudaResources *initialize_all_cuda_gpus(unsigned int *device_count, int *selected_gpus,
                                        int selected_gpus_num) {
    *device_count = 0;
    if (!load_cuda_library()) {
        fprintf(stderr, "CUDA library loading failed, checking for AMD GPUs...\n");
        return nullptr;
    }

    int count = 0;
    CUresult res = p_cuDeviceGetCount(&count);
    if (res != 0 || count <= 0) {
        fprintf(stderr, "No CUDA devices found or cuDeviceGetCount failed: %d\n", res);
        close_cuda_library();
        return nullptr;
    }

    CudaResources *resources =
        static_cast<CudaResources *>(calloc(static_cast<size_t>(count), sizeof(CudaResources)));
    if (!resources) {
        fprintf(stderr, "Memory allocation failed\n");
        close_cuda_library();
        return nullptr;
    }

    unsigned int kept = 0;
    for (unsigned int ordinal = 0; ordinal < static_cast<unsigned int>(count); ordinal++) {
        CUdevice device = 0;
        res = p_cuDeviceGet(&device, static_cast<int>(ordinal));
        if (res != 0) {
            fprintf(stderr, "cuDeviceGet failed for device %u: %d\n", ordinal, res);
            continue;
        }
        // Streams and buffers are created on whichever device is current, so the device is
        // selected before anything is made for it.
        int err = cuda_runtime.cudaSetDevice(static_cast<int>(ordinal));
        if (err != 0) {
            fprintf(stderr, "Set device %u failed: %s\n", ordinal, cuda_runtime.cudaGetErrorString(err));
            continue;
        }
        CudaDeviceProps props;
        memset(&props, 0, sizeof props);
        err = cuda_runtime.cudaGetDeviceProperties(&props, static_cast<int>(ordinal));
        if (err != 0) {
            fprintf(stderr, "Device %u properties query failed: %s\n", ordinal,
                    cuda_runtime.cudaGetErrorString(err));
            continue;
        }
        props.name[sizeof props.name - 1] = '\0';
        int compute_mode = 0;
        res = p_cuDeviceGetAttribute(&compute_mode, CU_DEVICE_ATTRIBUTE_COMPUTE_MODE, device);
        if (res != 0) {
            fprintf(stderr, "Device %u compute mode query failed: %d\n", ordinal, res);
            // A failed query counts as mode 0, which is not the prohibited mode, so the device
            // stays in the running.
            compute_mode = 0;
        }
        unsigned int bus = static_cast<unsigned int>(props.pciBusID);
        if (compute_mode == CU_COMPUTEMODE_PROHIBITED || props.major <= 1) {
            fprintf(stderr, "Device %u (PCI-BUS-ID: %u, %s) lacks sufficient compute capability\n", ordinal,
                    bus, props.name);
            continue;
        }
        // Selection goes by PCI bus number, not by ordinal: --gpu-ids 3 keeps the device on bus 3
        // whatever its position. With no selection, each device that got this far is kept.
        if (selected_gpus_num > 0) {
            if (!is_selected(props.pciBusID, selected_gpus, selected_gpus_num))
                continue;
        } else {
            printf("Using device %d\n", props.pciBusID);
        }

        // A device left behind below leaves this slot to the next one, which sets every field again.
        CudaResources *r = &resources[kept];
        // Zeroing also supplies the terminator of device_name, as at most size - 1 bytes are
        // copied into it, and leaves module, kernel and printf_buffer null for the later cleanup.
        memset(r, 0, sizeof *r);
        memcpy(r->device_name, props.name, strnlen(props.name, sizeof r->device_name - 1));
        r->device_prop = props;
        r->device_id = static_cast<int>(ordinal);
        r->pci_bus_id = bus;

        err = cuda_runtime.cudaStreamCreate(&r->stream);
        if (err != 0) {
            fprintf(stderr, "Device %u (PCI-BUS-ID: %u) stream creation failed: %s\n", ordinal, bus,
                    cuda_runtime.cudaGetErrorString(err));
            r->stream = nullptr;
            continue;
        }
        if (!allocate_device_buffers(r, ordinal))
            continue;
        kept++;
    }

    if (kept == 0) {
        free(resources);
        close_cuda_library();
        return nullptr;
    }
    // realloc leaves the old block valid when it fails, which is why the error path can still walk
    // resources. kept is at least 1 here, so the requested size is not zero.
    CudaResources *shrunk = static_cast<CudaResources *>(realloc(resources, kept * sizeof(CudaResources)));
    if (!shrunk) {
        fprintf(stderr, "Memory reallocation failed\n");
        // nothing will ever release these devices otherwise
        for (unsigned int i = 0; i < kept; i++)
            release_device_objects(&resources[i]);
        free(resources);
        close_cuda_library();
        return nullptr;
    }
    // Sorting moves whole records, so a record's place in the array no longer tells its CUDA
    // ordinal; device_id does.
    qsort(shrunk, kept, sizeof(CudaResources), compare_pci_bus_id);
    *device_count = kept;
    return shrunk;
}

// Derives the launch shape, where block size is threads per block and grid size is the number of
// blocks. Take 1024 threads per multiprocessor, 80 multiprocessors, a block limit of 1024 and
// multiplier 2: 1024 / 256 = 4 is capped to 3 blocks, 1024 / 3 = 341 is capped to 256 threads, the
// grid is 80 * 3 = 240 and the block is 256 * 2 = 512.
static void calculate_optimal_dimensions(CudaResources *resource, int work_multiplier) {
    if (work_multiplier <= 0)
        work_multiplier = 1;
    const CudaDeviceProps &p = resource->device_prop;
    const int base_threads = 256;
    const int warp = 32;

    int blocks_per_sm = 3;
    if (p.maxThreadsPerMultiProcessor / base_threads < blocks_per_sm)
        blocks_per_sm = p.maxThreadsPerMultiProcessor / base_threads;
    if (blocks_per_sm < 2)
        blocks_per_sm = 2;

    int base_block_size = p.maxThreadsPerMultiProcessor / blocks_per_sm;
    if (base_block_size > base_threads)
        base_block_size = base_threads;
    // Rounded down to whole warps, since run_cuda_zylhash_kernel refuses other sizes: 200 / 32 *
    // 32 is 192.
    base_block_size = base_block_size / warp * warp;
    if (base_block_size > p.maxThreadsPerBlock)
        base_block_size = p.maxThreadsPerBlock / warp * warp;
    if (base_block_size < warp)
        base_block_size = warp;

    long long grid = static_cast<long long>(p.multiProcessorCount) * blocks_per_sm;
    if (grid > p.maxGridSize[0])
        grid = p.maxGridSize[0];
    if (grid < 0)
        grid = 0;

    size_t block_size;
    // Dividing the limit, rather than multiplying the block, keeps the test itself from
    // overflowing. With a limit of 1024 and a base of 256, multiplier 4 passes (1024 / 4 = 256)
    // and gives 1024. Multiplier 5 does not (1024 / 5 = 204), so the largest whole-warp block,
    // again 1024, is used.
    if (base_block_size > p.maxThreadsPerBlock / work_multiplier) {
        printf("Warning: Work multiplier %d would cause overflow for %s. Using safe value.\n",
               work_multiplier, resource->device_name);
        int safe = p.maxThreadsPerBlock / warp * warp;
        // A limit below one warp ends as 0, which the launcher turns away.
        block_size = safe > 0 ? static_cast<size_t>(safe) : 0;
    } else {
        block_size = static_cast<size_t>(base_block_size) * static_cast<size_t>(work_multiplier);
    }
    resource->optimal_block_size = block_size;
    resource->optimal_grid_size = static_cast<size_t>(grid);
    printf("Calculated for %s: base_block_size=%d, final_block_size=%zu, grid_size=%zu, work_multiplier=%d\n",
           resource->device_name, base_block_size, resource->optimal_block_size, resource->optimal_grid_size,
           work_multiplier);
}

// Reads a cubin file into memory, makes a module from it on the record's device and looks up the
// kernel by name. The library must still be open. The launch dimensions are calculated only once
// the kernel is found, so a record that fails here has none to launch with.
bool load_cuda_kernel_binary(CudaResources *resource, const char *cubin_filename, const char *kernel_name,
                             int work_multiplier) {
    if (!cuda_lib_handle) {
        fprintf(stderr, "CUDA library not loaded for %s\n", resource->device_name);
        return false;
    }
    FILE *file = fopen(cubin_filename, "rb");
    if (!file) {
        fprintf(stderr, "Failed to open %s: %s\n", cubin_filename, strerror(errno));
        return false;
    }
    // a directory opens too, and reports a size no allocation can meet
    struct stat st;
    // Stays -1 when the size cannot be learned. That case and an empty file both leave image null
    // and share the read failure below.
    long size = -1;
    if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) && fseek(file, 0, SEEK_END) == 0)
        size = ftell(file);
    rewind(file);
    unsigned char *image =
        size > 0 ? static_cast<unsigned char *>(malloc(static_cast<size_t>(size))) : nullptr;
    if (!image || fread(image, 1, static_cast<size_t>(size), file) != static_cast<size_t>(size)) {
        fprintf(stderr, "Failed to read %s\n", cubin_filename);
        free(image);
        fclose(file);
        return false;
    }
    fclose(file);

    // The primary context of the device becomes current, so the module lives where the stream does.
    int err = cuda_runtime.cudaSetDevice(resource->device_id);
    if (err != 0) {
        fprintf(stderr, "Set device failed for %s: %s\n", resource->device_name,
                cuda_runtime.cudaGetErrorString(err));
        free(image);
        return false;
    }
    CUresult res = p_cuModuleLoadData(&resource->module, image);
    free(image);
    if (res != 0) {
        fprintf(stderr, "Module load failed for %s: %d\n", resource->device_name, res);
        resource->module = nullptr;
        return false;
    }
    res = p_cuModuleGetFunction(&resource->kernel, resource->module, kernel_name);
    if (res != 0) {
        fprintf(stderr, "Kernel %s creation failed for %s: %d\n", kernel_name, resource->device_name, res);
        // A module without its kernel is of no use, so it is unloaded at once. The null fields
        // tell cleanup_cuda_resources and the launcher that nothing is loaded.
        p_cuModuleUnload(resource->module);
        resource->module = nullptr;
        resource->kernel = nullptr;
        return false;
    }
    calculate_optimal_dimensions(resource, work_multiplier);
    printf("Kernel %s loaded for %s\n", kernel_name, resource->device_name);
    return true;
}

// Runs one round and blocks until it has finished. Copies, launch and read-back are queued on the
// record's stream, which executes them in order, so the kernel sees this round's inputs and the
// read-back sees its output. result may be used only after a return of 0.
cudaError_t run_cuda_zylhash_kernel(CudaResources *resource, const uint8_t *previous_header,
                                    const uint8_t *target, const double matrix[64][64], int64_t timestamp,
                                    uint64_t start_nonce, CudaResult *result) {
    if (!resource || !previous_header || !target || !matrix || !result) {
        fprintf(stderr, "Invalid input pointers for %s\n", resource ? resource->device_name : "unknown");
        return cuda_error_invalid_value;
    }
    const char *name = resource->device_name;
    if (!cuda_lib_handle) {
        fprintf(stderr, "CUDA library not loaded for %s\n", name);
        return cuda_error_initialization;
    }
    if (!resource->kernel) {
        fprintf(stderr, "Kernel not initialized for %s\n", name);
        return cuda_error_initialization;
    }
    int err = cuda_runtime.cudaSetDevice(resource->device_id);
    if (err != 0) {
        fprintf(stderr, "Set device failed for %s: %s\n", name, cuda_runtime.cudaGetErrorString(err));
        return err;
    }

    // Overwrites the device's result buffer each round, so that what the previous round left there
    // cannot be read back as new.
    const CudaResult zero_result = {};
    struct Upload {
        void *dst;
        const void *src;
        size_t bytes;
        const char *message;
    };
    const Upload uploads[] = {
        {resource->start_nonce, &start_nonce, 8, "Memory copy to start_nonce failed for %s: %s\n"},
        {resource->previous_header, previous_header, 32,
         "Memory copy to previous_header failed for %s: %s\n"},
        {resource->timestamp, &timestamp, 8, "Memory copy to timestamp failed for %s: %s\n"},
        {resource->matrix, matrix, 64 * 64 * sizeof(double), "Memory copy to matrix failed for %s: %s\n"},
        {resource->target, target, 32, "Memory copy to target failed for %s: %s\n"},
        {resource->result, &zero_result, sizeof(CudaResult),
         "Result buffer initialization failed for %s: %s\n"},
    };
    for (const Upload &u : uploads) {
        err = cuda_runtime.cudaMemcpyAsync(u.dst, u.src, u.bytes, CUDA_COPY_HOST_TO_DEVICE, resource->stream);
        if (err != 0) {
            fprintf(stderr, u.message, name, cuda_runtime.cudaGetErrorString(err));
            return err;
        }
    }

    size_t block = resource->optimal_block_size;
    size_t grid = resource->optimal_grid_size;
    const CudaDeviceProps &p = resource->device_prop;
    // The comparison is made in size_t, hence the test for a negative limit first: -1 would turn
    // into the largest size_t and let any block size through.
    if (p.maxThreadsPerBlock < 0 || block > static_cast<size_t>(p.maxThreadsPerBlock)) {
        fprintf(stderr, "Block size %zu exceeds max threads per block %d for %s\n", block,
                p.maxThreadsPerBlock, name);
        return cuda_error_invalid_configuration;
    }
    if (p.maxGridSize[0] < 0 || grid > static_cast<size_t>(p.maxGridSize[0])) {
        fprintf(stderr, "Grid size %zu exceeds max grid size %d for %s\n", grid, p.maxGridSize[0], name);
        return cuda_error_invalid_configuration;
    }
    if (block % 32 != 0) {
        fprintf(stderr, "Block size %zu is not a multiple of warp size (32) for %s\n", block, name);
        return cuda_error_invalid_configuration;
    }
    if (!resource->start_nonce || !resource->previous_header || !resource->timestamp || !resource->matrix ||
        !resource->target || !resource->result) {
        fprintf(stderr, "Invalid device pointers for %s\n", name);
        return cuda_error_invalid_value;
    }
    if (grid == 0 || block == 0) {
        fprintf(stderr, "Invalid kernel launch parameters for %s: grid=%zu, block=%zu\n", name, grid, block);
        return cuda_error_invalid_configuration;
    }

    // Each parameter receives the device pointer held in the record's field.
    void *params[] = {&resource->start_nonce, &resource->previous_header, &resource->timestamp,
                      &resource->matrix,      &resource->target,          &resource->result};
    // Grid and block are given in x alone, with 1 for y and z, so 240 blocks of 256 threads start
    // 61440 threads. The entries of params are matched to the kernel's parameters by position, so
    // their order must follow its signature.
    CUresult res =
        p_cuLaunchKernel(resource->kernel, static_cast<unsigned int>(grid), 1, 1,
                         static_cast<unsigned int>(block), 1, 1, 0, resource->stream, params, nullptr);
    if (res != 0) {
        fprintf(stderr, "Kernel launch failed for %s: %d (grid=%zu, block=%zu)\n", name, res, grid, block);
        return cuda_error_launch_failure;
    }
    err = cuda_runtime.cudaGetLastError();
    if (err != 0) {
        fprintf(stderr, "Kernel launch error for %s: %s\n", name, cuda_runtime.cudaGetErrorString(err));
        return err;
    }
    err = cuda_runtime.cudaMemcpyAsync(result, resource->result, sizeof(CudaResult), CUDA_COPY_DEVICE_TO_HOST,
                                       resource->stream);
    if (err != 0) {
        fprintf(stderr, "Result copy failed for %s: %s\n", name, cuda_runtime.cudaGetErrorString(err));
        return err;
    }
    // The read-back may still be pending until this wait returns. Waiting also keeps start_nonce,
    // timestamp and zero_result, which live in this call's frame, in place until the stream has
    // read them.
    err = cuda_runtime.cudaStreamSynchronize(resource->stream);
    if (err != 0) {
        fprintf(stderr, "Stream synchronization failed for %s: %s\n", name,
                cuda_runtime.cudaGetErrorString(err));
        return err;
    }
    return 0;
}

void cleanup_cuda_resources(CudaResources *resource) {
    if (!resource)
        return;
    // Makes the record's device current, so that the frees and the unload below act in the context
    // that owns the objects. Each released field is then set to null, and a second call does not
    // release it again.
    cuda_runtime.cudaSetDevice(resource->device_id);
    void **buffers[] = {reinterpret_cast<void **>(&resource->previous_header),
                        reinterpret_cast<void **>(&resource->start_nonce),
                        reinterpret_cast<void **>(&resource->timestamp),
                        reinterpret_cast<void **>(&resource->matrix),
                        reinterpret_cast<void **>(&resource->target),
                        reinterpret_cast<void **>(&resource->result),
                        reinterpret_cast<void **>(&resource->nonces_processed),
                        reinterpret_cast<void **>(&resource->printf_buffer)};
    for (void **field : buffers) {
        if (*field) {
            cuda_runtime.cudaFree(*field);
            *field = nullptr;
        }
    }
    if (resource->module && p_cuModuleUnload) {
        p_cuModuleUnload(resource->module);
        resource->module = nullptr;
    }
    if (resource->stream) {
        cuda_runtime.cudaStreamDestroy(resource->stream);
        resource->stream = nullptr;
    }
}

// Frees the array itself, so the caller's pointer is dead afterwards. The early return for null
// leaves the library alone, which fits initialize_all_cuda_gpus: it has closed the library
// whenever it returns null.
void cleanup_all_cuda_gpus(CudaResources *resources, unsigned int device_count) {
    if (!resources)
        return;
    for (unsigned int i = 0; i < device_count; i++)
        cleanup_cuda_resources(&resources[i]);
    free(resources);
    // only now: the module unloads above still called into the library
    close_cuda_library();
}

// Returns 0 also when no device was found, when devices are only being listed and when the
// algorithm is not zylhash; no kernel is loaded in those cases. On -1 the loop has stopped at the
// first device without a usable kernel, and the records stay in ctx for the caller to clean up.
int initialize_cuda_mining(StratumContext *ctx, const char *algorithm, const char *exe_dir) {
    ZylminerConfig *config = ctx->config;
    ctx->cuda_resources =
        initialize_all_cuda_gpus(&ctx->cuda_device_count, config->selected_gpus, config->selected_gpus_num);
    if (!ctx->cuda_resources || config->list_gpus)
        return 0;
    printf("CUDA devices found: %d\n", ctx->cuda_device_count);
    if (strcmp(algorithm, "zylhash") != 0)
        return 0;
    for (unsigned int i = 0; i < ctx->cuda_device_count; i++) {
        CudaResources *r = &ctx->cuda_resources[i];
        int major = r->device_prop.major;
        int minor = r->device_prop.minor;
        printf("Device %u: %s, Compute capability %d.%d\n", i, r->device_name, major, minor);
        int arch_code = major * 10 + minor;
        char cubin_filename[128];
        // Compute capability 8.6 gives the file name zylhash_sm_86.cubin and 12.0 gives
        // zylhash_sm_120.cubin, the same digits as arch_code.
        snprintf(cubin_filename, sizeof cubin_filename, "%s/cubins/zylhash_sm_%d%d.cubin", exe_dir, major,
                 minor);
        printf("Looking for cubin file: %s\n", cubin_filename);
        FILE *probe = fopen(cubin_filename, "rb");
        if (!probe) {
            printf("Error: Cannot open %s: %s\n", cubin_filename, strerror(errno));
            return -1;
        }
        fclose(probe);
        bool supported = false;
        for (int arch : supported_archs) {
            if (arch == arch_code) {
                supported = true;
                break;
            }
        }
        if (!supported) {
            printf("Unsupported compute capability %d.%d for device %u\n", major, minor, i);
            return -1;
        }
        if (!load_cuda_kernel_binary(r, cubin_filename, "Zylhash_hash", config->gpu_work_multiplier)) {
            printf("Failed to load CUDA kernel binary %s for device %u\n", cubin_filename, i);
            return -1;
        }
        printf("Loaded CUDA Zylhash kernel %s for device %u\n", cubin_filename, i);
    }
    return 0;
}

// The reporting names live to the end of the process; held here they stay reachable until then.
static char **reporting_names = nullptr;
static unsigned int reporting_name_count = 0;

// Grows the list by one slot before copying the name. If strdup then fails, the count stays put
// and the next call fills that slot. No lock is taken, so calls must not overlap.
static char *keep_reporting_name(const char *name) {
    char **grown =
        static_cast<char **>(realloc(reporting_names, (reporting_name_count + 1) * sizeof(char *)));
    if (!grown)
        return nullptr;
    reporting_names = grown;
    char *kept = strdup(name);
    if (kept)
        reporting_names[reporting_name_count++] = kept;
    return kept;
}

// The CPU and OpenCL devices come first in the numbering, so their counts must be final by now:
// with 1 CPU device and 2 OpenCL devices, the CUDA records get indexes 3, 4 and so on.
void register_cuda_reporting_devices(StratumContext *ctx) {
    for (unsigned int i = 0; i < ctx->cuda_device_count; i++) {
        char name[64];
        snprintf(name, sizeof name, "GPU[BUS_ID: %d]", static_cast<int>(ctx->cuda_resources[i].pci_bus_id));
        uint32_t index = ctx->cpu_device_count + ctx->opencl_device_count + i;
        const char *kept = keep_reporting_name(name);
        ReportingDevice *device = kept ? init_reporting_device(index, kept) : nullptr;
        if (!device || add_reporting_device(ctx->hd, device) != 0) {
            // The later devices would take this one's position and be counted under its name; they stay
            // unregistered instead, and their threads refuse to start.
            fprintf(stderr, "Failed to register reporting device %s\n", name);
            // The device did not get into the list, so it is still owned here; delete accepts the
            // null of a failed creation.
            delete device;
            return;
        }
    }
}
