// The CUDA backend against the fake driver and runtime (tests/fakes): discovery, start-up, loading,
// launch sizing, the batch with its codes, and clean-up.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "cuda-host.h"
#include "fake_cuda_access.h"
#include "reporting.h"
#include "stratum.h"
#include "target.h"
#include "test_support.h"
#include "zylhash.h"

namespace fs = std::filesystem;

namespace {

// Runs the CUDA backend in this process against a fake driver, whose control block describes the
// devices, makes chosen calls fail and counts live buffers, streams and modules. A test adds
// devices, lets discovery fill resources and count, loads a kernel into a record, which also sets
// its launch size, and then runs batches on it. CudaHost resets the fake around each test and
// checks after clean-up that nothing is left; CudaStartUp goes through the same steps by way of
// initialize_cuda_mining and a context. The last tests start a separate probe program under
// another library path. Messages are mostly compared word for word, so new wording in the backend
// must be repeated here.
struct Output {
    std::string out, err;
};

// Collects what f writes to both streams. GoogleTest permits one capture per stream at a time, so
// calls must not be nested: discover() and start() capture by themselves and cannot be used inside
// another capture.
template <typename F> Output capture(F &&f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    Output o;
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

// A directory that lives as long as the object and is removed with all its contents. A copy would
// remove the same directory a second time, so helpers take it by reference.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable string and not a
        // literal.
        std::string tmpl = (fs::temp_directory_path() / "zyl-cuda-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
    std::string str() const { return path.string(); }
};

void write_file(const fs::path &p, const std::string &bytes) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before a loader opens it.
    std::ofstream(p, std::ios::binary) << bytes;
}

FakeCudaEntryPoints fake_api;
bool load_fake_api() {
    return load_fake_cuda(&fake_api);
}

// Builds a fake kernel file that offers the given names, separated by commas. The result is taken
// as a C string, so it ends at the first zero byte and has to fit the 256-byte buffer.
std::string image(const char *kernels) {
    char buf[256];
    fake_api.image(kernels, buf, sizeof buf);
    return buf;
}

// The matrix alone takes 64 * 64 * 8 = 32768 bytes, and make_job keeps the job on the heap.
struct TestJob {
    uint8_t header[32];
    int64_t timestamp;
    double matrix[64][64];
};

// The same seed gives the same job, so an expected nonce does not change between runs. The matrix
// is derived from the header, which must therefore be filled first.
std::unique_ptr<TestJob> make_job(uint64_t seed) {
    auto job = std::make_unique<TestJob>();
    std::mt19937_64 rng(seed);
    for (auto &b : job->header)
        b = static_cast<uint8_t>(rng());
    job->timestamp = 1725374568455;
    generateZylhashMatrix(job->header, job->matrix);
    return job;
}

// Works out the hash of one nonce with the CPU code, as 64 hex digits. Batch tests compare the
// device result with this value, so both sides must get the same header, matrix and timestamp.
std::string reference_hash(const TestJob &job, uint64_t nonce) {
    auto state = std::make_unique<State>();
    memcpy(state->mat, job.matrix, sizeof state->mat);
    memcpy(state->PrevHeader, job.header, 32);
    state->Timestamp = job.timestamp;
    state->Nonce = nonce;
    uint8_t out[32];
    CalculateProofOfWorkValue(state.get(), out);
    return hex_of(out, 32);
}

} // namespace

class CudaHost : public ::testing::Test {
  protected:
    // Points at the control block inside the fake library; what a test writes here takes effect in
    // the backend's next driver or runtime call.
    FakeCudaControl *fake = nullptr;
    // The records from the latest discovery. A test that releases them itself must set this to
    // null, or TearDown would release them again.
    CudaResources *resources = nullptr;
    unsigned int count = 0;

    void SetUp() override {
        // A static, so the library is loaded at the first test and kept for the later ones in this
        // process.
        static bool loaded = load_fake_api();
        ASSERT_TRUE(loaded) << "the fake libcuda.so.1 must be on the library path (" ZYL_FAKE_LIB_DIR ")";
        fake = fake_api.control();
        fake_api.reset();
        fake_api.runtime(&cuda_runtime);
    }

    void TearDown() override {
        // Accepts null, which is what remains after a failed discovery or an earlier clean-up. The
        // counters are read after this call and before the reset, so a buffer, stream or module
        // that was not given back fails the test that made it.
        cleanup_all_cuda_gpus(resources, count);
        resources = nullptr;
        EXPECT_EQ(cuda_lib_handle, nullptr) << "the driver library was left open";
        EXPECT_EQ(fake->live_buffers, 0) << "device buffers leaked";
        EXPECT_EQ(fake->live_streams, 0) << "streams leaked";
        EXPECT_EQ(fake->live_modules, 0) << "modules leaked";
        fake_api.reset();
    }

    // Appends a device; its place in the array is its driver ordinal, which need not follow the
    // bus number. The defaults give a small launch: 1536 threads per multiprocessor hold six
    // blocks of 256, the sizing takes three, and one multiprocessor makes a grid of 3. The
    // reference allows failures to be set on the device afterwards.
    FakeCudaDevice &add_device(int bus, int major, int minor, const char *name) {
        FakeCudaDevice &d = fake->devices[fake->device_count++];
        snprintf(d.name, sizeof d.name, "%s", name);
        d.major = major;
        d.minor = minor;
        d.pci_bus_id = bus;
        d.multi_processor_count = 1;
        d.max_threads_per_block = 1024;
        d.max_threads_per_multiprocessor = 1536;
        d.max_grid_size = 2147483647;
        return d;
    }

    // With an empty selection a null list and length 0 are passed, which keeps all usable devices.
    // The result replaces resources, so records from an earlier round must have been released
    // before.
    Output discover(std::vector<int> selected = {}) {
        return capture([&] {
            resources = initialize_all_cuda_gpus(&count, selected.empty() ? nullptr : selected.data(),
                                                 static_cast<int>(selected.size()));
        });
    }

    // One device (bus 1, "GPU A") with its kernel loaded: grid 3, block 256.
    CudaResources *loaded_device(const TempDir &dir) {
        add_device(1, 8, 6, "GPU A");
        discover();
        EXPECT_EQ(count, 1u);
        fs::path cubin = dir.path / "zylhash_sm_86.cubin";
        write_file(cubin, image("Zylhash_hash"));
        bool ok = false;
        capture([&] { ok = load_cuda_kernel_binary(&resources[0], cubin.c_str(), "Zylhash_hash", 1); });
        EXPECT_TRUE(ok);
        // Points into the resources array, so it is valid until those records are cleaned up.
        return &resources[0];
    }
};

// ---- discovery ----

TEST_F(CudaHost, DiscoverySortsByBusNumberAndSetsUpEachDevice) {
    add_device(65, 8, 6, "GPU on 65");
    add_device(1, 8, 9, "GPU on 1");
    add_device(255, 8, 6, "GPU on 255");
    add_device(0, 8, 6, "GPU on 0");
    Output o = discover();
    // These lines follow the driver's order, as they are printed while the devices are visited;
    // sorting comes afterwards.
    EXPECT_EQ(o.out, "Using device 65\nUsing device 1\nUsing device 255\nUsing device 0\n");
    EXPECT_EQ(o.err, "");
    ASSERT_EQ(count, 4u);
    ASSERT_NE(resources, nullptr);
    const unsigned int buses[] = {0, 1, 65, 255};
    // Bus 0 was added last and so has ordinal 3. Each record must keep its own ordinal through the
    // sort, since the ordinal and not the position selects the device.
    const int ordinals[] = {3, 1, 0, 2};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(resources[i].pci_bus_id, buses[i]);
        EXPECT_EQ(resources[i].device_id, ordinals[i]);
        EXPECT_EQ(resources[i].device_name, "GPU on " + std::to_string(buses[i]));
    }
    // Only the device on bus 1 has minor 9, so this shows that the properties moved together with
    // their record.
    EXPECT_EQ(resources[1].device_prop.minor, 9);
    for (unsigned int i = 0; i < count; i++) {
        const CudaResources &r = resources[i];
        EXPECT_NE(r.stream, nullptr);
        for (const void *b :
             {static_cast<const void *>(r.start_nonce), static_cast<const void *>(r.previous_header),
              static_cast<const void *>(r.timestamp), static_cast<const void *>(r.matrix),
              static_cast<const void *>(r.target), static_cast<const void *>(r.result),
              static_cast<const void *>(r.nonces_processed)})
            EXPECT_NE(b, nullptr);
        // Discovery stops short of the kernel: module, kernel and block size stay empty until
        // load_cuda_kernel_binary fills them.
        EXPECT_EQ(r.module, nullptr);
        EXPECT_EQ(r.kernel, nullptr);
        EXPECT_EQ(r.optimal_block_size, 0u);
        EXPECT_EQ(r.printf_buffer, nullptr);
    }
    // Seven buffers for each of four devices.
    EXPECT_EQ(fake->live_buffers, 28);
    EXPECT_EQ(fake->live_streams, 4);
    EXPECT_NE(cuda_lib_handle, nullptr);
    EXPECT_EQ(fake->init_calls, 1);
    // Names are had without this query when all goes well. The function must still exist in the
    // library, as the last test shows.
    EXPECT_EQ(fake->get_name_calls, 0);
}

TEST_F(CudaHost, SelectionByBusNumberKeepsOnlyListedDevicesSilently) {
    add_device(3, 8, 6, "A");
    add_device(5, 8, 6, "B");
    add_device(7, 8, 6, "C");
    // Listed in reverse on purpose of the check: the records come out sorted by bus, 3 before 7,
    // whatever the order of the selection. A chosen device also gets no "Using device" line.
    Output o = discover({7, 3});
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(resources[0].pci_bus_id, 3u);
    EXPECT_EQ(resources[1].pci_bus_id, 7u);
    EXPECT_EQ(fake->live_buffers, 14);
}

TEST_F(CudaHost, SelectionOfOtherBusesKeepsNothingAndClosesTheLibrary) {
    add_device(3, 8, 6, "A");
    Output o = discover({9, 10});
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    // When no device is kept the caller gets null rather than an empty array, and the library does
    // not stay open for it.
    EXPECT_EQ(resources, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(cuda_lib_handle, nullptr);
}

TEST_F(CudaHost, ComputeModeAndCapabilityRules) {
    struct Case {
        int compute_mode, major, kept;
    };
    // Modes 0, 1 and 3 are kept and mode 2 is dropped; major version 1 is too low and 2 is enough.
    // The six rows become devices 0 to 5 on buses 10 to 15, so the dropped ones are devices 3 and
    // 4.
    const Case cases[] = {{0, 8, 1}, {1, 8, 1}, {3, 8, 1}, {2, 8, 0}, {0, 1, 0}, {0, 2, 1}};
    int bus = 10;
    for (const Case &c : cases) {
        FakeCudaDevice &d = add_device(bus++, c.major, 0, c.kept ? "good" : "bad");
        d.compute_mode = c.compute_mode;
    }
    // the compute-mode query failing alone keeps the device as in the default mode
    add_device(bus, 8, 6, "mode unknown").compute_mode_result = 700;
    Output o = discover();
    EXPECT_EQ(o.err, "Device 3 (PCI-BUS-ID: 13, bad) lacks sufficient compute capability\n"
                     "Device 4 (PCI-BUS-ID: 14, bad) lacks sufficient compute capability\n"
                     "Device 6 compute mode query failed: 700\n");
    EXPECT_EQ(o.out, "Using device 10\nUsing device 11\nUsing device 12\nUsing device 15\nUsing device 16\n");
    // Four good rows and the device whose mode is unknown make five; that one has the highest bus,
    // 16, and therefore comes last.
    ASSERT_EQ(count, 5u);
    EXPECT_EQ(resources[4].pci_bus_id, 16u);
}

TEST_F(CudaHost, CapabilityIsReportedBeforeTheSelection) {
    // Bus 4 is not in the selection, yet its message appears, so the capability test has to run
    // before the selection is applied.
    add_device(4, 8, 6, "forbidden").compute_mode = 2;
    add_device(5, 8, 6, "picked");
    Output o = discover({5});
    EXPECT_EQ(o.err, "Device 0 (PCI-BUS-ID: 4, forbidden) lacks sufficient compute capability\n");
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(resources[0].pci_bus_id, 5u);
}

TEST_F(CudaHost, DevicesThatFailSetUpAreSkippedAndReleased) {
    // Each device fails one step later than the one before: handle, selection, properties, stream,
    // fourth buffer. F passes them all and shows that a failure does not stop the loop.
    add_device(10, 8, 6, "A").device_get_result = 100;
    add_device(11, 8, 6, "B").set_device_result = FAKE_CUDA_INVALID_DEVICE;
    add_device(12, 8, 6, "C").properties_result = FAKE_CUDA_INVALID_VALUE;
    add_device(13, 8, 6, "D").stream_create_result = FAKE_CUDA_OUT_OF_MEMORY;
    add_device(14, 8, 6, "E").fail_malloc_number = 4;
    add_device(15, 8, 6, "F");
    Output o = discover();
    EXPECT_EQ(o.err, "cuDeviceGet failed for device 0: 100\n"
                     "Set device 1 failed: invalid device ordinal\n"
                     "Device 2 properties query failed: invalid argument\n"
                     "Device 3 (PCI-BUS-ID: 13) stream creation failed: out of memory\n"
                     "Device 4 (PCI-BUS-ID: 14) matrix allocation failed: out of memory\n");
    // announced before its set-up, so the failed ones were announced too
    EXPECT_EQ(o.out, "Using device 13\nUsing device 14\nUsing device 15\n");
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(resources[0].pci_bus_id, 15u);
    // The ordinal stays 5 although the record is now at position 0; using the position would
    // select device A.
    EXPECT_EQ(resources[0].device_id, 5);
    EXPECT_STREQ(resources[0].device_name, "F");
    // Just the seven of F remain. The three that E had obtained before its fourth request failed
    // have been given back.
    EXPECT_EQ(fake->live_buffers, 7);
    EXPECT_EQ(fake->live_streams, 1);
}

TEST_F(CudaHost, EachBufferAllocationFailureNamesItsBufferAndReleasesTheRest) {
    // In the order of allocation, so entry n - 1 is the buffer that the n-th request was for.
    // Reordering the allocations means reordering this list.
    const char *names[] = {"start_nonce", "previous_header", "timestamp",       "matrix",
                           "target",      "result",          "nonces_processed"};
    for (int n = 1; n <= 7; n++) {
        // Starts again with no devices, so the one added next is device 0 in each round.
        fake_api.reset();
        add_device(2, 8, 6, "G").fail_malloc_number = n;
        Output o = discover();
        EXPECT_EQ(o.err, "Device 0 (PCI-BUS-ID: 2) " + std::string(names[n - 1]) +
                             " allocation failed: out of memory\n");
        // The sole device has failed, so this is the same outcome as finding none: null, and the
        // library closed.
        EXPECT_EQ(resources, nullptr);
        EXPECT_EQ(fake->live_buffers, 0) << n;
        EXPECT_EQ(fake->live_streams, 0) << n;
        EXPECT_EQ(cuda_lib_handle, nullptr);
    }
}

TEST_F(CudaHost, DriverLevelFailuresGiveNoDevice) {
    struct Case {
        std::function<void(FakeCudaControl *)> setup;
        std::string err;
    };
    // A failed cuInit counts as failed loading and adds the line about AMD GPUs. A library that
    // loads but reports no device, or cannot count them, gives one line; the code in it is 0 when
    // the count itself succeeded.
    const Case cases[] = {
        {[](FakeCudaControl *f) { f->init_result = 999; },
         "cuInit failed: 999\nCUDA library loading failed, checking for AMD GPUs...\n"},
        {[](FakeCudaControl *) {}, "No CUDA devices found or cuDeviceGetCount failed: 0\n"},
        {[](FakeCudaControl *f) { f->device_count_result = 3; },
         "No CUDA devices found or cuDeviceGetCount failed: 3\n"},
    };
    for (const Case &c : cases) {
        fake_api.reset();
        c.setup(fake);
        // A leftover value, so the zero expected below must have been written by discovery.
        count = 77;
        Output o = discover();
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(resources, nullptr);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(cuda_lib_handle, nullptr);
    }
}

TEST_F(CudaHost, LongDeviceNameIsCutTo255Characters) {
    add_device(1, 8, 6, std::string(299, 'n').c_str());
    discover();
    ASSERT_EQ(count, 1u);
    // Of 299 characters 255 are kept, which with the closing zero makes 256 bytes.
    EXPECT_EQ(strlen(resources[0].device_name), 255u);
}

// ---- loading and sizing ----

TEST_F(CudaHost, LoaderLoadsTheKernelAndSizesTheLaunch) {
    TempDir dir;
    add_device(1, 8, 6, "GPU A");
    discover();
    fs::path cubin = dir.path / "k.cubin";
    // The wanted kernel is second in the image, so the loader has to look it up by name and cannot
    // take the first.
    write_file(cubin, image("other_kernel,Zylhash_hash"));
    bool ok = false;
    Output o =
        capture([&] { ok = load_cuda_kernel_binary(&resources[0], cubin.c_str(), "Zylhash_hash", 1); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(o.err, "");
    // 1536 / 256 = 6 blocks would fit on the multiprocessor, but three are taken, and the factor 1
    // leaves the block at 256.
    EXPECT_EQ(
        o.out,
        "Calculated for GPU A: base_block_size=256, final_block_size=256, grid_size=3, work_multiplier=1\n"
        "Kernel Zylhash_hash loaded for GPU A\n");
    EXPECT_NE(resources[0].module, nullptr);
    EXPECT_NE(resources[0].kernel, nullptr);
    EXPECT_EQ(fake->live_modules, 1);
}

TEST_F(CudaHost, LoaderFailures) {
    TempDir dir;
    add_device(1, 8, 6, "GPU A");
    discover();
    ASSERT_EQ(count, 1u);
    write_file(dir.path / "garbage.cubin", "not a cubin");
    write_file(dir.path / "nokernel.cubin", image("something_else"));
    write_file(dir.path / "empty.cubin", "");
    write_file(dir.path / "good.cubin", image("Zylhash_hash"));
    struct Case {
        std::string file;
        std::string err;
        // How many modules the loader must unload. It is 1 only where the module loads and the
        // kernel is then not found; in the other rows there is no module to give back yet.
        int unloads;
    };
    const std::string d = dir.str();
    // A directory can be opened but not read, so it fails at the second step, as does a file of
    // length zero.
    const Case cases[] = {
        {d + "/missing.cubin", "Failed to open " + d + "/missing.cubin: No such file or directory\n", 0},
        {d, "Failed to read " + d + "\n", 0},
        {d + "/empty.cubin", "Failed to read " + d + "/empty.cubin\n", 0},
        {d + "/garbage.cubin", "Module load failed for GPU A: 200\n", 0},
        {d + "/nokernel.cubin", "Kernel Zylhash_hash creation failed for GPU A: 500\n", 1},
    };
    for (const Case &c : cases) {
        int unloads_before = fake->module_unloads;
        // Starts as true, so false can only come from the call.
        bool ok = true;
        Output o =
            capture([&] { ok = load_cuda_kernel_binary(&resources[0], c.file.c_str(), "Zylhash_hash", 1); });
        EXPECT_FALSE(ok) << c.file;
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(resources[0].module, nullptr) << c.file;
        EXPECT_EQ(fake->live_modules, 0) << "a module was left loaded: " << c.file;
        // The counter runs on through all rows, so the difference is compared.
        EXPECT_EQ(fake->module_unloads - unloads_before, c.unloads) << c.file;
    }

    fake->devices[0].set_device_result = FAKE_CUDA_INVALID_DEVICE;
    bool ok = true;
    // A file known to load, so the failure can only come from selecting the device.
    std::string good = d + "/good.cubin";
    Output o = capture([&] { ok = load_cuda_kernel_binary(&resources[0], good.c_str(), "Zylhash_hash", 1); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(o.err, "Set device failed for GPU A: invalid device ordinal\n");
    fake->devices[0].set_device_result = 0;

    // Releasing the records closes the library, which the next check needs. The orphan record has
    // nothing but a name, and the loader must stop at the missing library before it uses any other
    // field.
    cleanup_all_cuda_gpus(resources, count);
    resources = nullptr;
    CudaResources orphan{};
    snprintf(orphan.device_name, sizeof orphan.device_name, "GPU Z");
    o = capture([&] { ok = load_cuda_kernel_binary(&orphan, good.c_str(), "Zylhash_hash", 1); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(o.err, "CUDA library not loaded for GPU Z\n");
}

TEST_F(CudaHost, LaunchSizingTable) {
    // The first five fields are the device limits and the requested multiplier; the rest is what
    // the loader must print and store.
    struct Case {
        int max_tpb, max_tpsm, sms, max_grid, multiplier;
        int base;
        size_t block, grid;
        int shown_multiplier;
        bool warning;
    };
    // The rows take two or three blocks per multiprocessor. With 1024 threads, four blocks of 256
    // would fit but three are used, and two multiprocessors give a grid of 6. Multiplier 4 makes
    // the block 256 * 4 = 1024, just the limit; 5 would make 1280, so the block is held at 1024
    // with a warning. Zero and negative multipliers count as 1.
    const Case cases[] = {
        {1024, 1024, 2, 2147483647, 0, 256, 256, 6, 1, false},
        {1024, 1024, 2, 2147483647, -3, 256, 256, 6, 1, false},
        {1024, 1024, 2, 2147483647, 1, 256, 256, 6, 1, false},
        {1024, 1024, 2, 2147483647, 4, 256, 1024, 6, 4, false},
        {1024, 1024, 2, 2147483647, 5, 256, 1024, 6, 5, true},
        {1024, 768, 2, 2147483647, 0, 256, 256, 6, 1, false},
        {1024, 768, 2, 2147483647, 1, 256, 256, 6, 1, false},
        {1024, 768, 2, 2147483647, 4, 256, 1024, 6, 4, false},
        {1024, 768, 2, 2147483647, 5, 256, 1024, 6, 5, true},
        {1024, 512, 2, 2147483647, 1, 256, 256, 4, 1, false},   // two blocks per multiprocessor
        {1024, 384, 3, 2147483647, 1, 192, 192, 6, 1, false},   // at least two, 384 / 2 = 192
        {1024, 200, 1, 2147483647, 1, 96, 96, 2, 1, false},     // 100 lowered to a multiple of 32
        {512, 2048, 82, 2147483647, 4, 256, 512, 246, 4, true}, // 256 > 512 / 4
        {1024, 2048, 82, 2147483647, 1, 256, 256, 246, 1, false},
        {1024, 2048, 82, 100, 1, 256, 256, 100, 1, false},    // grid capped by the device
        {192, 2048, 1, 2147483647, 1, 192, 192, 3, 1, false}, // base capped by the block limit
    };
    TempDir dir;
    write_file(dir.path / "k.cubin", image("Zylhash_hash"));
    std::string cubin = dir.str() + "/k.cubin";
    for (const Case &c : cases) {
        fake_api.reset();
        // Each row needs a fresh discovery, as the device properties are read there and not when
        // the kernel is loaded.
        FakeCudaDevice &d = add_device(1, 8, 6, "GPU S");
        d.max_threads_per_block = c.max_tpb;
        d.max_threads_per_multiprocessor = c.max_tpsm;
        d.multi_processor_count = c.sms;
        d.max_grid_size = c.max_grid;
        discover();
        ASSERT_EQ(count, 1u);
        bool ok = false;
        Output o = capture([&] {
            ok = load_cuda_kernel_binary(&resources[0], cubin.c_str(), "Zylhash_hash", c.multiplier);
        });
        ASSERT_TRUE(ok);
        // The warning comes before the sizing line, which still shows the requested multiplier, 5
        // for instance, although the block was held at the limit.
        std::string expected;
        if (c.warning)
            expected += "Warning: Work multiplier " + std::to_string(c.multiplier) +
                        " would cause overflow for GPU S. Using safe value.\n";
        expected += "Calculated for GPU S: base_block_size=" + std::to_string(c.base) +
                    ", final_block_size=" + std::to_string(c.block) +
                    ", grid_size=" + std::to_string(c.grid) +
                    ", work_multiplier=" + std::to_string(c.shown_multiplier) +
                    "\nKernel Zylhash_hash loaded for GPU S\n";
        EXPECT_EQ(o.out, expected) << "maxTPB " << c.max_tpb << " maxTPSM " << c.max_tpsm << " x"
                                   << c.multiplier;
        // The batch launches with these stored values, so they must agree with the printed ones.
        EXPECT_EQ(resources[0].optimal_block_size, c.block);
        EXPECT_EQ(resources[0].optimal_grid_size, c.grid);
        // Released within the loop because the next discover() overwrites the pointer.
        cleanup_all_cuda_gpus(resources, count);
        resources = nullptr;
    }
}

// ---- start-up ----

class CudaStartUp : public CudaHost {
  protected:
    TempDir exe_dir;
    // Owned by the fixture. Start-up puts the records and their number here and not in the members
    // of CudaHost.
    StratumContext *ctx = nullptr;
    ZylminerConfig config{};

    void SetUp() override {
        CudaHost::SetUp();
        ctx = new StratumContext();
        ctx->config = &config;
        config.algorithm = "zylhash";
        config.gpu_work_multiplier = 1;
    }
    void TearDown() override {
        // Hands the records to the base fixture, which releases them and checks the counters. They
        // have to be read before the context is deleted.
        resources = ctx->cuda_resources;
        count = ctx->cuda_device_count;
        delete ctx;
        CudaHost::TearDown();
    }
    // The arch part is major and minor version written together: 8.6 gives "86" and 12.0 gives
    // "120". The file goes into the cubins folder below the directory passed to start-up.
    void add_cubin(const char *arch, const char *kernels = "Zylhash_hash") {
        write_file(exe_dir.path / "cubins" / (std::string("zylhash_sm_") + arch + ".cubin"), image(kernels));
    }
    std::string cubin(const char *arch) { return exe_dir.str() + "/cubins/zylhash_sm_" + arch + ".cubin"; }
    // The algorithm is passed separately from config.algorithm, so a test can vary it without
    // touching the configuration.
    Output start(int *rc, const char *algorithm = "zylhash") {
        return capture([&] { *rc = initialize_cuda_mining(ctx, algorithm, exe_dir.str().c_str()); });
    }
};

TEST_F(CudaStartUp, LoadsEveryDeviceInBusOrder) {
    // GPU A comes first in the driver but has the higher bus, so after sorting GPU B is device 0.
    // The "Using device" lines show the driver's order, all later lines the sorted one.
    add_device(2, 8, 6, "GPU A");
    add_device(1, 12, 0, "GPU B");
    add_cubin("86");
    add_cubin("120");
    // Shows that the configured factor reaches the loader: 256 * 2 = 512 in both sizing lines.
    config.gpu_work_multiplier = 2;
    int rc = -9;
    Output o = start(&rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "Using device 2\nUsing device 1\nCUDA devices found: 2\n"
                     "Device 0: GPU B, Compute capability 12.0\n"
                     "Looking for cubin file: " +
                         cubin("120") +
                         "\n"
                         "Calculated for GPU B: base_block_size=256, final_block_size=512, grid_size=3, "
                         "work_multiplier=2\n"
                         "Kernel Zylhash_hash loaded for GPU B\n"
                         "Loaded CUDA Zylhash kernel " +
                         cubin("120") +
                         " for device 0\n"
                         "Device 1: GPU A, Compute capability 8.6\n"
                         "Looking for cubin file: " +
                         cubin("86") +
                         "\n"
                         "Calculated for GPU A: base_block_size=256, final_block_size=512, grid_size=3, "
                         "work_multiplier=2\n"
                         "Kernel Zylhash_hash loaded for GPU A\n"
                         "Loaded CUDA Zylhash kernel " +
                         cubin("86") + " for device 1\n");
    ASSERT_EQ(ctx->cuda_device_count, 2u);
    EXPECT_NE(ctx->cuda_resources[0].kernel, nullptr);
    EXPECT_NE(ctx->cuda_resources[1].kernel, nullptr);
}

TEST_F(CudaStartUp, FileAndCapabilityChecks) {
    struct Case {
        int major, minor;
        const char *file_present; // arch of the file written, or null
        std::string last_line;
    };
    // With a file present, versions 3.5 and 12.1 are refused as unsupported. With the file absent,
    // the missing file is reported, even for 3.0.
    const Case cases[] = {
        {7, 5, nullptr, "Error: Cannot open " + cubin("75") + ": No such file or directory\n"},
        {3, 5, "35", "Unsupported compute capability 3.5 for device 0\n"},
        {12, 1, "121", "Unsupported compute capability 12.1 for device 0\n"},
        // the file test comes first, also for an unsupported capability
        {3, 0, nullptr, "Error: Cannot open " + cubin("30") + ": No such file or directory\n"},
        {8, 6, nullptr, "Error: Cannot open " + cubin("86") + ": No such file or directory\n"},
    };
    for (const Case &c : cases) {
        fake_api.reset();
        fs::remove_all(exe_dir.path / "cubins");
        add_device(1, c.major, c.minor, "GPU A");
        add_device(2, 8, 6, "GPU after");
        // Written for the second device, so that it would load if the loop went on after the
        // failure of the first.
        add_cubin("86");
        if (c.file_present)
            add_cubin(c.file_present);
        else
            fs::remove(exe_dir.path / "cubins" /
                       ("zylhash_sm_" + std::to_string(c.major) + std::to_string(c.minor) + ".cubin"));
        int rc = 0;
        Output o = start(&rc);
        EXPECT_EQ(rc, -1);
        // Guards the subtraction below, which would wrap round to a huge position if the output
        // were shorter than the expected line.
        ASSERT_GE(o.out.size(), c.last_line.size());
        EXPECT_EQ(o.out.substr(o.out.size() - c.last_line.size()), c.last_line) << o.out;
        // a failure ends the loop: the device after it gets nothing
        ASSERT_EQ(ctx->cuda_device_count, 2u);
        EXPECT_EQ(ctx->cuda_resources[1].module, nullptr);
        EXPECT_EQ(fake->live_modules, 0);
        // The next round stores new records in the context, so the old ones go first and the
        // pointer is cleared.
        cleanup_all_cuda_gpus(ctx->cuda_resources, ctx->cuda_device_count);
        ctx->cuda_resources = nullptr;
        ctx->cuda_device_count = 0;
    }
}

TEST_F(CudaStartUp, LoaderFailureFailsTheStartUp) {
    add_device(1, 8, 9, "GPU A");
    add_cubin("89", "not_our_kernel");
    int rc = 0;
    Output o = start(&rc);
    EXPECT_EQ(rc, -1);
    // The loader gives the cause on standard error; start-up adds its own line with path and
    // device number on standard output.
    EXPECT_EQ(o.err, "Kernel Zylhash_hash creation failed for GPU A: 500\n");
    const std::string last = "Failed to load CUDA kernel binary " + cubin("89") + " for device 0\n";
    ASSERT_GE(o.out.size(), last.size());
    EXPECT_EQ(o.out.substr(o.out.size() - last.size()), last);
}

TEST_F(CudaStartUp, ListingAndOtherAlgorithmsLoadNothing) {
    add_device(1, 8, 6, "GPU A");
    add_cubin("86");
    // Listing ends right after discovery, before the "CUDA devices found" line, and leaves the
    // records for the caller.
    config.list_gpus = true;
    int rc = -9;
    Output o = start(&rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(o.out, "Using device 1\n");
    ASSERT_EQ(ctx->cuda_device_count, 1u);
    EXPECT_EQ(ctx->cuda_resources[0].module, nullptr);
    cleanup_all_cuda_gpus(ctx->cuda_resources, ctx->cuda_device_count);
    ctx->cuda_resources = nullptr;

    config.list_gpus = false;
    // The name is compared with regard to case, so the capital letter makes it another algorithm.
    // The devices are found and counted, but no kernel is loaded and the result is still 0.
    o = start(&rc, "Zylhash");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(o.out, "Using device 1\nCUDA devices found: 1\n");
    EXPECT_EQ(ctx->cuda_resources[0].module, nullptr);
}

TEST_F(CudaStartUp, NoDeviceIsNoFailure) {
    // A value start-up does not return here, so the 0 below must come from the call: a machine
    // without a CUDA device can go on with other hardware.
    int rc = -9;
    Output o = start(&rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(ctx->cuda_resources, nullptr);
    EXPECT_EQ(ctx->cuda_device_count, 0u);
}

TEST_F(CudaStartUp, LongPathIsCutAt127Characters) {
    add_device(1, 8, 6, "GPU A");
    // The run of 150 letters alone exceeds the limit, so the cut drops the whole "/cubins/..."
    // ending and the file cannot be opened.
    std::string long_dir = exe_dir.str() + "/" + std::string(150, 'd');
    int rc = 0;
    Output o = capture([&] { rc = initialize_cuda_mining(ctx, "zylhash", long_dir.c_str()); });
    EXPECT_EQ(rc, -1);
    // 127 characters and the closing zero fill 128 bytes. Both messages show the shortened path,
    // not the one that was asked for.
    std::string cut = (long_dir + "/cubins/zylhash_sm_86.cubin").substr(0, 127);
    EXPECT_NE(o.out.find("Looking for cubin file: " + cut + "\n"), std::string::npos);
    EXPECT_NE(o.out.find("Error: Cannot open " + cut + ": "), std::string::npos);
}

TEST_F(CudaStartUp, RegistrationNamesDevicesByBusAfterCpuAndOpenCl) {
    add_device(9, 8, 6, "GPU A");
    add_device(4, 8, 6, "GPU B");
    // Discovery is all that registration needs, so listing mode spares the test its kernel files.
    config.list_gpus = true;
    int rc = -1;
    start(&rc);
    ASSERT_EQ(ctx->cuda_device_count, 2u);
    struct Case {
        unsigned int cpu, opencl;
    };
    // with --disable-opencl the OpenCL count stays 0 and CUDA device i follows the CPU
    for (const Case &c : {Case{1, 2}, Case{1, 0}, Case{0, 0}}) {
        HashrateDisplay *hd = init_hashrate_display(1);
        ASSERT_NE(hd, nullptr);
        // Stands in for the CPU and OpenCL devices registered earlier. With one CPU entry and two
        // OpenCL entries the ids 0 to 2 are taken, and the CUDA devices must get 3 for bus 4 and 4
        // for bus 9.
        for (unsigned int i = 0; i < c.cpu + c.opencl; i++)
            add_reporting_device(hd, init_reporting_device(i, "earlier"));
        ctx->hd = hd;
        ctx->cpu_device_count = c.cpu;
        ctx->opencl_device_count = c.opencl;
        register_cuda_reporting_devices(ctx);
        ASSERT_EQ(hd->device_count, c.cpu + c.opencl + 2);
        EXPECT_EQ(hd->devices[c.cpu + c.opencl]->device_id, c.cpu + c.opencl);
        EXPECT_STREQ(hd->devices[c.cpu + c.opencl]->device_name, "GPU[BUS_ID: 4]");
        EXPECT_EQ(hd->devices[c.cpu + c.opencl + 1]->device_id, c.cpu + c.opencl + 1);
        EXPECT_STREQ(hd->devices[c.cpu + c.opencl + 1]->device_name, "GPU[BUS_ID: 9]");
        free_hashrate_display(hd);
        // The display has just been freed, so the context must not keep pointing at it.
        ctx->hd = nullptr;
    }
}

// ---- the batch ----

TEST_F(CudaHost, BatchTriesItsRunOfNoncesAndReportsNoHit) {
    TempDir dir;
    CudaResources *r = loaded_device(dir);
    auto job = make_job(1);
    uint8_t target[32] = {}; // only a zero hash would meet it
    CudaResult result;
    // Filled with a pattern, so the zero nonce and zero hash below must have been written by the
    // batch.
    memset(&result, 0x77, sizeof result);
    uint64_t start = 5000;
    // Two batches in a row show that the first leaves nothing behind that disturbs the second.
    for (int batch = 0; batch < 2; batch++) {
        Output o = capture([&] {
            EXPECT_EQ(
                run_cuda_zylhash_kernel(r, job->header, target, job->matrix, job->timestamp, start, &result),
                0);
        });
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(result.nonce, 0u);
        EXPECT_EQ(hex_of(result.hash, 32), std::string(64, '0'));
        EXPECT_EQ(fake->first_nonce, start);
        // Grid 3 times block 256.
        EXPECT_EQ(fake->nonces_run, 768u);
        EXPECT_EQ(fake->last_grid, 3u);
        EXPECT_EQ(fake->last_block, 256u);
        // Advances by the size of one launch, so the runs meet without gap or overlap: 5000 to
        // 5767, then from 5768.
        start += r->optimal_grid_size * r->optimal_block_size;
    }
    EXPECT_EQ(fake->launches, 2);
}

TEST_F(CudaHost, BatchReportsTheFirstShareWithItsOwnHash) {
    TempDir dir;
    CudaResources *r = loaded_device(dir);
    auto job = make_job(2);
    // a target that about 1 in 128 hashes meets
    uint8_t target[32];
    // Hashes are compared from the first byte on, so one that begins with 00 or 01 meets this
    // target: 2 of 256 values. A run of 768 nonces has about six of them on average.
    memset(target, 0xFF, sizeof target);
    target[0] = 0x01;
    const uint64_t start = 123456789;
    uint64_t expected = 0;
    // Finds the lowest matching nonce with the CPU hash. Zero can mean "none yet" because the run
    // starts far above it.
    for (uint64_t n = start; n < start + 768 && !expected; n++) {
        std::vector<unsigned char> h = bytes_of_hex(reference_hash(*job, n));
        // A hash equal to the target counts as a share too.
        if (compare_target(h.data(), target, 32) <= 0)
            expected = n;
    }
    ASSERT_NE(expected, 0u) << "pick another job: no share in this run";
    CudaResult result{};
    ASSERT_EQ(run_cuda_zylhash_kernel(r, job->header, target, job->matrix, job->timestamp, start, &result),
              0);
    EXPECT_EQ(result.nonce, expected);
    // The hash must belong to the reported nonce; with several hits in one run, a hash from
    // another hit would be wrong though it also meets the target.
    EXPECT_EQ(hex_of(result.hash, 32), reference_hash(*job, expected));
}

TEST_F(CudaHost, BatchWithManySharesReportsExactlyOne) {
    TempDir dir;
    CudaResources *r = loaded_device(dir);
    auto job = make_job(3);
    uint8_t any[32];
    // The highest possible target, which any hash meets, so all nonces of the run compete for the
    // single result.
    memset(any, 0xFF, sizeof any);
    struct Case {
        uint64_t start, reported;
    };
    // nonce 0 is "nothing found", so a run from 0 reports 1; a run may wrap past 2^64 - 1
    const Case cases[] = {{77, 77}, {0, 1}, {~0ull - 9, ~0ull - 9}};
    for (const Case &c : cases) {
        CudaResult result{};
        ASSERT_EQ(run_cuda_zylhash_kernel(r, job->header, any, job->matrix, job->timestamp, c.start, &result),
                  0);
        EXPECT_EQ(result.nonce, c.reported);
        EXPECT_EQ(hex_of(result.hash, 32), reference_hash(*job, c.reported));
    }
}

TEST_F(CudaHost, BatchSelectsItsDeviceOnTheCallingThread) {
    TempDir dir;
    add_device(1, 8, 6, "GPU A");
    add_device(2, 8, 6, "GPU B");
    discover();
    ASSERT_EQ(count, 2u);
    write_file(dir.path / "k.cubin", image("Zylhash_hash"));
    capture([&] {
        for (unsigned int i = 0; i < count; i++)
            ASSERT_TRUE(
                load_cuda_kernel_binary(&resources[i], (dir.str() + "/k.cubin").c_str(), "Zylhash_hash", 1));
    });
    auto job = make_job(4);
    uint8_t target[32] = {};
    // a fresh thread starts on device 0; the record of device 1 is only usable once it is selected
    int rc0 = -1, rc1 = -1;
    std::thread t([&] {
        CudaResult result{};
        // Device 1 goes first because the thread begins on device 0: this succeeds only if the
        // batch selects its device itself. The second call then has to switch back.
        rc1 = run_cuda_zylhash_kernel(&resources[1], job->header, target, job->matrix, job->timestamp, 0,
                                      &result);
        rc0 = run_cuda_zylhash_kernel(&resources[0], job->header, target, job->matrix, job->timestamp, 0,
                                      &result);
    });
    // The results may be read only after the thread has ended.
    t.join();
    EXPECT_EQ(rc1, 0);
    EXPECT_EQ(rc0, 0);
}

TEST_F(CudaHost, BatchCodes) {
    TempDir dir;
    CudaResources *r = loaded_device(dir);
    auto job = make_job(5);
    uint8_t target[32] = {};
    struct Case {
        const char *what;
        // Changes either the copied record or the fake, so that one step of the batch fails.
        std::function<void(CudaResources &, FakeCudaControl *)> setup;
        int code;
        std::string err;
    };
    // The rows give 3 for a missing library or kernel, 2 for a failed copy and 9 for a refused
    // launch size. Selection, last-error and synchronisation failures return the runtime's own
    // code. A refused launch differs: the message shows 701, but the batch returns 719.
    const Case cases[] = {
        {"no library", [](CudaResources &, FakeCudaControl *) { cuda_lib_handle = nullptr; }, 3,
         "CUDA library not loaded for GPU A\n"},
        {"no kernel", [](CudaResources &c, FakeCudaControl *) { c.kernel = nullptr; }, 3,
         "Kernel not initialized for GPU A\n"},
        {"device selection",
         [](CudaResources &, FakeCudaControl *f) { f->devices[0].set_device_result = 101; }, 101,
         "Set device failed for GPU A: invalid device ordinal\n"},
        {"copy 1", [](CudaResources &, FakeCudaControl *f) { f->fail_copy_number = 1; }, 2,
         "Memory copy to start_nonce failed for GPU A: out of memory\n"},
        {"copy 2", [](CudaResources &, FakeCudaControl *f) { f->fail_copy_number = 2; }, 2,
         "Memory copy to previous_header failed for GPU A: out of memory\n"},
        {"copy 3", [](CudaResources &, FakeCudaControl *f) { f->fail_copy_number = 3; }, 2,
         "Memory copy to timestamp failed for GPU A: out of memory\n"},
        {"copy 4", [](CudaResources &, FakeCudaControl *f) { f->fail_copy_number = 4; }, 2,
         "Memory copy to matrix failed for GPU A: out of memory\n"},
        {"copy 5", [](CudaResources &, FakeCudaControl *f) { f->fail_copy_number = 5; }, 2,
         "Memory copy to target failed for GPU A: out of memory\n"},
        {"copy 6", [](CudaResources &, FakeCudaControl *f) { f->fail_copy_number = 6; }, 2,
         "Result buffer initialization failed for GPU A: out of memory\n"},
        {"block above limit", [](CudaResources &c, FakeCudaControl *) { c.optimal_block_size = 2048; }, 9,
         "Block size 2048 exceeds max threads per block 1024 for GPU A\n"},
        {"grid above limit", [](CudaResources &c, FakeCudaControl *) { c.device_prop.maxGridSize[0] = 2; }, 9,
         "Grid size 3 exceeds max grid size 2 for GPU A\n"},
        {"block not warps", [](CudaResources &c, FakeCudaControl *) { c.optimal_block_size = 100; }, 9,
         "Block size 100 is not a multiple of warp size (32) for GPU A\n"},
        {"grid 0", [](CudaResources &c, FakeCudaControl *) { c.optimal_grid_size = 0; }, 9,
         "Invalid kernel launch parameters for GPU A: grid=0, block=256\n"},
        {"block 0", [](CudaResources &c, FakeCudaControl *) { c.optimal_block_size = 0; }, 9,
         "Invalid kernel launch parameters for GPU A: grid=3, block=0\n"},
        {"launch refused", [](CudaResources &, FakeCudaControl *f) { f->launch_result = 701; }, 719,
         "Kernel launch failed for GPU A: 701 (grid=3, block=256)\n"},
        {"last error", [](CudaResources &, FakeCudaControl *f) { f->last_error = 702; }, 702,
         "Kernel launch error for GPU A: fake failure\n"},
        {"read-back", [](CudaResources &, FakeCudaControl *f) { f->fail_copy_number = 7; }, 2,
         "Result copy failed for GPU A: out of memory\n"},
        {"synchronisation", [](CudaResources &, FakeCudaControl *f) { f->sync_result = 6; }, 6,
         "Stream synchronization failed for GPU A: fake failure\n"},
    };
    // Kept because one row clears the global handle, and without it neither the later batches nor
    // the clean-up would find the library.
    void *handle = cuda_lib_handle;
    for (const Case &c : cases) {
        // A shallow copy that shares buffers and stream with the original. Changed sizes or a
        // cleared kernel stay in the copy, which must not be cleaned up itself.
        CudaResources copy = *r;
        // Copy failures are chosen by number, so counting restarts here: five inputs, the clearing
        // of the result buffer as the sixth and the read-back as the seventh.
        fake->copies = 0;
        fake->copy_error = FAKE_CUDA_OUT_OF_MEMORY;
        c.setup(copy, fake);
        CudaResult result{};
        int code = -1;
        Output o = capture([&] {
            code =
                run_cuda_zylhash_kernel(&copy, job->header, target, job->matrix, job->timestamp, 0, &result);
        });
        // All that a row may have changed in the globals and the fake is put back before the next
        // call, which runs the original record again.
        cuda_lib_handle = handle;
        fake->fail_copy_number = 0;
        fake->launch_result = 0;
        fake->last_error = 0;
        fake->sync_result = 0;
        fake->devices[0].set_device_result = 0;
        EXPECT_EQ(code, c.code) << c.what;
        EXPECT_EQ(o.err, c.err) << c.what;
        // the record stays usable
        EXPECT_EQ(run_cuda_zylhash_kernel(r, job->header, target, job->matrix, job->timestamp, 0, &result), 0)
            << c.what;
    }

    // These two rows have no setup and are not run by the loop above; they just hold the expected
    // code and text. Without a record there is no device name, so the message says "unknown".
    const Case missing_input[] = {{"no target", nullptr, 1, "Invalid input pointers for GPU A\n"},
                                  {"no record", nullptr, 1, "Invalid input pointers for unknown\n"}};
    CudaResult result{};
    int code = 0;
    // Zeroed so the last check can show that missing pointers are refused before anything is
    // copied.
    fake->copies = 0;
    Output o =
        capture([&] { code = run_cuda_zylhash_kernel(r, job->header, nullptr, job->matrix, 0, 0, &result); });
    EXPECT_EQ(code, missing_input[0].code);
    EXPECT_EQ(o.err, missing_input[0].err);
    o = capture(
        [&] { code = run_cuda_zylhash_kernel(nullptr, job->header, target, job->matrix, 0, 0, &result); });
    EXPECT_EQ(code, missing_input[1].code);
    EXPECT_EQ(o.err, missing_input[1].err);
    EXPECT_EQ(fake->copies, 0) << "a refused batch touched the device";
}

// ---- clean-up ----

TEST_F(CudaHost, CleanUpReleasesEverythingOnce) {
    // With a null array the count must be ignored, even when it is not 0.
    cleanup_all_cuda_gpus(nullptr, 3);
    cleanup_cuda_resources(nullptr);

    TempDir dir;
    add_device(1, 8, 6, "GPU A");
    add_device(2, 8, 6, "GPU B");
    add_device(3, 8, 6, "GPU C");
    discover();
    ASSERT_EQ(count, 3u);
    write_file(dir.path / "good.cubin", image("Zylhash_hash"));
    write_file(dir.path / "bad.cubin", image("nothing"));
    capture([&] {
        EXPECT_TRUE(
            load_cuda_kernel_binary(&resources[0], (dir.str() + "/good.cubin").c_str(), "Zylhash_hash", 1));
        EXPECT_FALSE(
            load_cuda_kernel_binary(&resources[1], (dir.str() + "/bad.cubin").c_str(), "Zylhash_hash", 1));
    });
    // From the failed load: the module had loaded, but the kernel was not in it.
    EXPECT_EQ(fake->module_unloads, 1);

    // one record released twice: the second time finds nothing to release
    cleanup_cuda_resources(&resources[2]);
    // Three devices hold 21 buffers, and one record gives back its seven. Its pointers are then
    // null, which is what makes the repeated release harmless.
    EXPECT_EQ(fake->live_buffers, 14);
    EXPECT_EQ(resources[2].stream, nullptr);
    EXPECT_EQ(resources[2].matrix, nullptr);
    cleanup_cuda_resources(&resources[2]);
    EXPECT_EQ(fake->live_buffers, 14);

    // Meets one record with a kernel, one whose loading failed and one already released, and must
    // release each thing exactly once.
    cleanup_all_cuda_gpus(resources, count);
    resources = nullptr;
    EXPECT_EQ(fake->module_unloads, 2); // the loaded one; the failed one was unloaded by its loader
    EXPECT_EQ(fake->live_buffers, 0);
    EXPECT_EQ(fake->live_streams, 0);
    EXPECT_EQ(cuda_lib_handle, nullptr);
}

// ---- without the fake: a machine without the driver ----

static bool system_has_cuda_driver() {
    ProcessResult r = run_process({"/sbin/ldconfig", "-p"});
    return r.out.find("libcuda.so.1 ") != std::string::npos;
}

TEST(CudaDriverMissing, TwoLinesAndNoDevice) {
    if (system_has_cuda_driver())
        GTEST_SKIP() << "this machine has a CUDA driver";
    // Needs a new process, as this one already has the fake library loaded. The path points to
    // another directory for the probe alone.
    ProcessResult r = run_process({"env", "LD_LIBRARY_PATH=" ZYL_FAKE_EMPTY_DIR, ZYL_CUDA_PROBE, "cuda"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "resources=null count=0 library=closed\n");
    EXPECT_EQ(r.err,
              "Failed to load libcuda.so.1: libcuda.so.1: cannot open shared object file: No such file or "
              "directory\nCUDA library loading failed, checking for AMD GPUs...\n");
}

TEST(CudaDriverMissing, LibraryWithoutDeviceGetNameIsUnusable) {
    // No skip is needed here: directories in LD_LIBRARY_PATH are searched before the system's own,
    // so this variant is found even where a real driver is installed.
    ProcessResult r = run_process({"env", "LD_LIBRARY_PATH=" ZYL_FAKE_VARIANT_DIR, ZYL_CUDA_PROBE, "cuda"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "resources=null count=0 library=closed\n");
    const std::string first = "Failed to resolve CUDA Driver API functions: ";
    // The middle of the message is not fixed here, so just its beginning, the missing function's
    // name and the closing line are checked.
    EXPECT_EQ(r.err.compare(0, first.size(), first), 0) << r.err;
    EXPECT_NE(r.err.find("cuDeviceGetName"), std::string::npos) << r.err;
    const std::string second = "\nCUDA library loading failed, checking for AMD GPUs...\n";
    ASSERT_GE(r.err.size(), second.size());
    EXPECT_EQ(r.err.substr(r.err.size() - second.size()), second);
}
