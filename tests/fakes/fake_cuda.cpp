// The fake driver library (libcuda.so.1) and the fake runtime behind the backend's seam. Device
// memory is host memory; every copy and launch is checked against the live allocations and against
// the device that the calling thread has selected, as a real context would be.
#include "fake_cuda.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "zylhash_pow.cuh"

// Remembers the device selected when the stream was created; copies and launches through it are
// refused while the calling thread has another one selected.
struct CUstream_st {
    int device;
};
struct CUfunc_st;
// Owns the function handles given out for it, so unloading the module invalidates them all.
struct CUmod_st {
    int device;
    std::vector<std::string> names;
    std::vector<std::unique_ptr<CUfunc_st>> functions;
};
struct CUfunc_st {
    // Not owned: it points back to the module that owns this handle, and a launch reads the device
    // through it.
    CUmod_st *module;
    std::string name;
};

namespace {

struct Allocation {
    size_t size;
    int device;
};

// Guards the state below except the thread-local device. It is not recursive: valid_device,
// find_range and clear_all expect the caller to hold it and must not lock it themselves.
std::mutex fake_mutex;
FakeCudaControl control;
// Keyed by start address, so that find_range can also place a pointer into the middle of a block.
std::map<char *, Allocation> allocations;
std::set<CUstream_st *> streams;
std::set<CUmod_st *> modules;
thread_local int current_device = 0; // the runtime's default device

const char image_magic[] = "ZYLFAKE1:";

bool valid_device(int d) {
    return d >= 0 && d < control.device_count;
}

// The allocation that holds [p, p + n), or null.
const Allocation *find_range(const void *p, size_t n) {
    const char *c = static_cast<const char *>(p);
    // upper_bound gives the first block starting after p, so only the one before it can hold p.
    // With blocks at 100 (32 bytes) and 200, p = 120 steps back to 100; n = 8 ends at 128 and
    // fits, n = 16 ends at 136, past 132, and gives null.
    auto it = allocations.upper_bound(const_cast<char *>(c));
    if (it == allocations.begin())
        return nullptr;
    --it;
    if (c < it->first || c + n > it->first + it->second.size)
        return nullptr;
    return &it->second;
}

// Frees what callers left alive, function handles included through their modules. The live
// counters are not touched here; fake_cuda_reset zeroes them afterwards.
void clear_all() {
    for (auto &a : allocations)
        free(a.first);
    allocations.clear();
    for (CUstream_st *s : streams)
        delete s;
    streams.clear();
    for (CUmod_st *m : modules)
        delete m;
    modules.clear();
}

// ---- runtime ----

int rt_set_device(int device) {
    std::lock_guard<std::mutex> lock(fake_mutex);
    if (!valid_device(device))
        return FAKE_CUDA_INVALID_DEVICE;
    if (control.devices[device].set_device_result != 0)
        return control.devices[device].set_device_result;
    // Reached only on success, so a failed selection leaves the thread on its previous device.
    current_device = device;
    return 0;
}

int rt_get_device_properties(CudaDeviceProps *props, int device) {
    std::lock_guard<std::mutex> lock(fake_mutex);
    if (!valid_device(device))
        return FAKE_CUDA_INVALID_DEVICE;
    const FakeCudaDevice &d = control.devices[device];
    if (d.properties_result != 0)
        return d.properties_result;
    // Fields that are not filled in below read as zero rather than as the caller's leftovers.
    memset(props, 0, sizeof *props);
    // the runtime's name field is 256 bytes; a longer name arrives cut and terminated
    snprintf(props->name, sizeof props->name, "%s", d.name);
    props->major = d.major;
    props->minor = d.minor;
    props->maxThreadsPerBlock = d.max_threads_per_block;
    props->maxGridSize[0] = d.max_grid_size;
    props->maxGridSize[1] = 65535;
    props->maxGridSize[2] = 65535;
    props->multiProcessorCount = d.multi_processor_count;
    props->pciBusID = d.pci_bus_id;
    props->maxThreadsPerMultiProcessor = d.max_threads_per_multiprocessor;
    return 0;
}

int rt_stream_create(cudaStream_t *stream) {
    std::lock_guard<std::mutex> lock(fake_mutex);
    if (!valid_device(current_device))
        return FAKE_CUDA_INVALID_DEVICE;
    if (control.devices[current_device].stream_create_result != 0)
        return control.devices[current_device].stream_create_result;
    CUstream_st *s = new CUstream_st{current_device};
    streams.insert(s);
    control.live_streams++;
    *stream = s;
    return 0;
}

int rt_malloc(void **ptr, size_t size) {
    std::lock_guard<std::mutex> lock(fake_mutex);
    if (!valid_device(current_device))
        return FAKE_CUDA_INVALID_DEVICE;
    FakeCudaDevice &d = control.devices[current_device];
    d.mallocs++;
    // The count is per device and includes the failing call: with fail_malloc_number 2 the second
    // allocation fails and the third succeeds. Zero disables this, because the count is already 1
    // at the first call.
    if (d.fail_malloc_number == d.mallocs)
        return FAKE_CUDA_OUT_OF_MEMORY;
    // poisoned, so a kernel that reads what nobody uploaded gives a wrong hash
    char *p = static_cast<char *>(malloc(size ? size : 1));
    memset(p, 0xA5, size);
    // Records the requested size, not the one byte that backs an empty request, so a zero-size
    // block holds no range of one byte or more.
    allocations[p] = Allocation{size, current_device};
    control.live_buffers++;
    *ptr = p;
    return 0;
}

int rt_memcpy_async(void *dst, const void *src, size_t count, CudaCopyKind kind, cudaStream_t stream) {
    std::lock_guard<std::mutex> lock(fake_mutex);
    control.copies++;
    // Copies are counted across all devices, refused ones included, and the chosen one reports
    // copy_error without moving data.
    if (control.fail_copy_number == control.copies)
        return control.copy_error;
    // The set lookup must come first: it compares only the pointer, so a destroyed stream is
    // refused before its device field is read.
    if (!streams.count(stream) || stream->device != current_device)
        return FAKE_CUDA_INVALID_HANDLE;
    // Only the device side is looked up, dst for an upload and src for the other direction; the
    // host pointer is used unchecked.
    const Allocation *a = kind == CUDA_COPY_HOST_TO_DEVICE ? find_range(dst, count) : find_range(src, count);
    if (!a || a->device != current_device)
        return FAKE_CUDA_INVALID_VALUE;
    // The bytes move before the call returns, so synchronizing later has nothing to wait for and
    // merely reports the configured result.
    memcpy(dst, src, count);
    return 0;
}

int rt_stream_synchronize(cudaStream_t stream) {
    std::lock_guard<std::mutex> lock(fake_mutex);
    if (!streams.count(stream))
        return FAKE_CUDA_INVALID_HANDLE;
    return control.sync_result;
}

int rt_get_last_error() {
    std::lock_guard<std::mutex> lock(fake_mutex);
    int e = control.last_error;
    // Reading consumes the error: a second call returns 0 unless the control has been set again.
    control.last_error = 0;
    return e;
}

const char *rt_get_error_string(int error) {
    switch (error) {
        case 0:
            return "no error";
        case FAKE_CUDA_INVALID_VALUE:
            return "invalid argument";
        case FAKE_CUDA_OUT_OF_MEMORY:
            return "out of memory";
        case FAKE_CUDA_INVALID_DEVICE:
            return "invalid device ordinal";
        case FAKE_CUDA_INVALID_HANDLE:
            return "invalid resource handle";
        default:
            return "fake failure";
    }
}

int rt_free(void *ptr) {
    std::lock_guard<std::mutex> lock(fake_mutex);
    // Matches only the exact start address, so a pointer into a block, or one already freed, is
    // refused instead of reaching free.
    auto it = allocations.find(static_cast<char *>(ptr));
    if (it == allocations.end())
        return FAKE_CUDA_INVALID_VALUE;
    free(it->first);
    allocations.erase(it);
    control.live_buffers--;
    return 0;
}

int rt_stream_destroy(cudaStream_t stream) {
    std::lock_guard<std::mutex> lock(fake_mutex);
    // erase returns the number removed, so a second destroy of the same stream gets 0 and never
    // reaches the delete.
    if (!streams.erase(stream))
        return FAKE_CUDA_INVALID_HANDLE;
    delete stream;
    control.live_streams--;
    return 0;
}

} // namespace

// ---- control ----

extern "C" FakeCudaControl *fake_cuda_control() {
    // The pointer is handed out without the lock, so set the fields while no other thread is
    // inside the fake.
    return &control;
}

// Everything is freed before the control is zeroed. Afterwards device_count is 0, so every device
// is invalid until the test configures some. Only the calling thread returns to device 0; other
// threads keep their selection.
extern "C" void fake_cuda_reset() {
    std::lock_guard<std::mutex> lock(fake_mutex);
    clear_all();
    memset(&control, 0, sizeof control);
    current_device = 0;
}

extern "C" void fake_cuda_runtime(CudaRuntimeApi *api) {
    *api = CudaRuntimeApi{rt_set_device,   rt_get_device_properties, rt_stream_create,  rt_malloc,
                          rt_memcpy_async, rt_stream_synchronize,    rt_get_last_error, rt_get_error_string,
                          rt_free,         rt_stream_destroy};
}

extern "C" int fake_cuda_image(const char *kernel_names, char *out, int out_len) {
    // The names "a,b" become the prefix followed by "a,b;", which is the form cuModuleLoadData
    // parses. The return value is the full length without the terminator, so a result of out_len
    // or more means the image was cut.
    return snprintf(out, static_cast<size_t>(out_len), "%s%s;", image_magic, kernel_names);
}

extern "C" int fake_cuda_launches() {
    std::lock_guard<std::mutex> lock(fake_mutex);
    return control.launches;
}

// ---- driver ----

extern "C" int cuInit(unsigned int flags) {
    std::lock_guard<std::mutex> lock(fake_mutex);
    // Counted before the checks, so failed initialisations show up too.
    control.init_calls++;
    if (flags != 0)
        return FAKE_CUDA_INVALID_VALUE;
    return control.init_result;
}

extern "C" int cuDeviceGetCount(int *count) {
    std::lock_guard<std::mutex> lock(fake_mutex);
    if (control.device_count_result != 0)
        return control.device_count_result;
    *count = control.device_count;
    return 0;
}

extern "C" int cuDeviceGet(int *device, int ordinal) {
    std::lock_guard<std::mutex> lock(fake_mutex);
    if (!valid_device(ordinal))
        return FAKE_CUDA_INVALID_DEVICE;
    if (control.devices[ordinal].device_get_result != 0)
        return control.devices[ordinal].device_get_result;
    *device = ordinal;
    return 0;
}

#ifndef FAKE_CUDA_WITHOUT_GET_NAME
// Defining FAKE_CUDA_WITHOUT_GET_NAME leaves this symbol out of the build, so looking it up by
// name then fails.
extern "C" int cuDeviceGetName(char *name, int len, int device) {
    std::lock_guard<std::mutex> lock(fake_mutex);
    control.get_name_calls++;
    if (!valid_device(device) || len <= 0)
        return FAKE_CUDA_INVALID_VALUE;
    snprintf(name, static_cast<size_t>(len), "%s", control.devices[device].name);
    return 0;
}
#endif

extern "C" int cuDeviceGetAttribute(int *value, int attribute, int device) {
    std::lock_guard<std::mutex> lock(fake_mutex);
    if (!valid_device(device))
        return FAKE_CUDA_INVALID_DEVICE;
    if (attribute != 20) // CU_DEVICE_ATTRIBUTE_COMPUTE_MODE: the only one the fake knows
        return FAKE_CUDA_INVALID_VALUE;
    if (control.devices[device].compute_mode_result != 0)
        return control.devices[device].compute_mode_result;
    *value = control.devices[device].compute_mode;
    return 0;
}

extern "C" int cuModuleLoadData(CUmod_st **module, const void *image) {
    std::lock_guard<std::mutex> lock(fake_mutex);
    const char *text = static_cast<const char *>(image);
    // The minus one leaves the array's terminator out of the comparison; a real image continues
    // with names at that position.
    if (strncmp(text, image_magic, sizeof image_magic - 1) != 0)
        return FAKE_CUDA_INVALID_IMAGE;
    CUmod_st *m = new CUmod_st;
    m->device = current_device;
    std::string name;
    const char *end = text + 4096; // test images are short and always end in ';'
    for (const char *p = text + sizeof image_magic - 1; p < end && *p != ';'; p++) {
        if (*p == ',') {
            m->names.push_back(name);
            name.clear();
        } else {
            name += *p;
        }
    }
    // A comma stores the name before it, so the last one is still pending here: "a,b;" stores a in
    // the loop and b now.
    m->names.push_back(name);
    modules.insert(m);
    control.live_modules++;
    *module = m;
    return 0;
}

extern "C" int cuModuleGetFunction(CUfunc_st **function, CUmod_st *module, const char *name) {
    std::lock_guard<std::mutex> lock(fake_mutex);
    if (!modules.count(module))
        return FAKE_CUDA_INVALID_HANDLE;
    for (const std::string &n : module->names) {
        if (n == name) {
            // Each lookup creates a new handle, even for a repeated name. Holding it by unique_ptr
            // keeps its address valid when the vector grows.
            module->functions.push_back(std::unique_ptr<CUfunc_st>(new CUfunc_st{module, n}));
            *function = module->functions.back().get();
            return 0;
        }
    }
    return FAKE_CUDA_NOT_FOUND;
}

extern "C" int cuModuleUnload(CUmod_st *module) {
    std::lock_guard<std::mutex> lock(fake_mutex);
    if (!modules.erase(module))
        return FAKE_CUDA_INVALID_HANDLE;
    delete module;
    control.live_modules--;
    control.module_unloads++;
    return 0;
}

// The six parameters of "Zylhash_hash", each a device pointer to a buffer of at least these sizes.
static const size_t kernel_param_sizes[6] = {8, 32, 8, 64 * 64 * sizeof(double), 32, sizeof(ZylKernelResult)};

extern "C" int cuLaunchKernel(CUfunc_st *f, unsigned int grid_x, unsigned int grid_y, unsigned int grid_z,
                              unsigned int block_x, unsigned int block_y, unsigned int block_z,
                              unsigned int shared_mem_bytes, CUstream_st *stream, void **params,
                              void **extra) {
    void *args[6];
    {
        std::lock_guard<std::mutex> lock(fake_mutex);
        if (control.launch_result != 0)
            return control.launch_result;
        // The handle is compared with those of the live modules before it is dereferenced, since
        // unloading a module frees its handles and a stale one must not be read.
        bool known = false;
        for (CUmod_st *m : modules)
            for (auto &fn : m->functions)
                known = known || fn.get() == f;
        if (!known || f->name != "Zylhash_hash" || !streams.count(stream))
            return FAKE_CUDA_INVALID_HANDLE;
        // Module, stream and calling thread must all agree on the device; a live handle from
        // another device gets the context error, not the handle error.
        if (f->module->device != current_device || stream->device != current_device)
            return FAKE_CUDA_INVALID_CONTEXT;
        if (grid_x == 0 || block_x == 0 || block_x > 1024 || grid_y != 1 || grid_z != 1 || block_y != 1 ||
            block_z != 1 || shared_mem_bytes != 0 || extra != nullptr || params == nullptr)
            return FAKE_CUDA_INVALID_VALUE;
        for (int i = 0; i < 6; i++) {
            // Each entry of params is the address of a variable holding the device pointer, so the
            // pointer is copied out first and its range checked after.
            memcpy(&args[i], params[i], sizeof(void *));
            const Allocation *a = find_range(args[i], kernel_param_sizes[i]);
            if (!a || a->device != current_device)
                return FAKE_CUDA_INVALID_VALUE;
        }
        control.launches++;
        control.last_grid = grid_x;
        control.last_block = block_x;
    }
    // From here the lock is released, so launches on other threads can hash at the same time. The
    // buffers were checked only above and must stay allocated until this call returns.
    const uint64_t start = *static_cast<const uint64_t *>(args[0]);
    const uint8_t *header = static_cast<const uint8_t *>(args[1]);
    const int64_t timestamp = *static_cast<const int64_t *>(args[2]);
    const double *matrix = static_cast<const double *>(args[3]);
    const uint8_t *target = static_cast<const uint8_t *>(args[4]);
    ZylKernelResult *result = static_cast<ZylKernelResult *>(args[5]);
    // Runs every thread of every block in turn. With block_x 256, thread 5 of block 2 tries start
    // + 517. The cast makes the product 64 bits wide, so a large grid does not wrap at 32.
    for (unsigned int b = 0; b < grid_x; b++)
        for (unsigned int t = 0; t < block_x; t++)
            zyl_hash_nonce(start + (static_cast<uint64_t>(b) * block_x + t), header, timestamp, matrix,
                           target, result);
    std::lock_guard<std::mutex> lock(fake_mutex);
    control.first_nonce = start;
    control.nonces_run = static_cast<uint64_t>(grid_x) * block_x;
    // A full log drops further entries without failing the launch, so launches can exceed
    // launch_log_count.
    if (control.launch_log_count <
        static_cast<int>(sizeof control.launch_log / sizeof control.launch_log[0])) {
        auto &entry = control.launch_log[control.launch_log_count++];
        entry.device = current_device;
        entry.first_nonce = start;
        entry.nonces = control.nonces_run;
    }
    // Replaces whatever the kernel found with the chosen nonce and an all-zero hash, letting a
    // test present a result that was not computed.
    if (control.forge_nonce != 0) {
        result->nonce = control.forge_nonce;
        memset(result->hash, 0, sizeof result->hash);
    }
    // Flipping all bits of the first byte guarantees a different hash. This runs after the forging
    // step, so with both set the forged hash starts with 0xFF.
    if (control.corrupt_hash && result->nonce != 0)
        result->hash[0] ^= 0xFF;
    return 0;
}
