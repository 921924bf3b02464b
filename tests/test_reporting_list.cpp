/*
 * Compares the GPU table written by print_gpu_list, and by list_gpus on standard output, with
 * whole expected strings. The fixture fills vectors of OpenCL and CUDA records, points a
 * StratumContext at them and prints into memory. A fixed clock and the UTC zone make the time
 * stamp predictable, so TZ has to be set before a table is printed with kClock. The last test
 * makes the same comparison over the devices that OpenCL discovery returns, and is skipped when
 * there are none.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "config.h"
#include "cuda-host.h"
#include "opencl-host.h"
#include "reporting.h"
#include "stratum.h"

namespace {

// The stream's buffer and size are only final after a flush or close, so the string is built after
// fclose. The buffer is allocated by the C library and has to be released with free.
std::string capture(const std::function<void(FILE *)> &write) {
    char *data = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&data, &size);
    write(out);
    fclose(out);
    std::string text(data, size);
    free(data);
    return text;
}

// 12 * 3600 + 34 * 60 + 56 = 45296 seconds after the epoch.
const time_t kClock = 45296; // 12:34:56 in UTC
const std::string kStamp = "[12:34:56] ";
const std::string kRule = kStamp + std::string(71, '=') + "\n";
const std::string kHeader = kStamp + "| Device Name \t\t\t | Device Index | Device BUS id  |\n";

class DeviceTable : public testing::Test {
  protected:
    StratumContext ctx{};
    std::vector<OpenCLResources> opencl;
    std::vector<CudaResources> cuda;

    struct Gpu {
        const char *name;
        unsigned int bus;
    };
    // Device arrays as discovery leaves them, sorted by bus number.
    void set_gpus(const std::vector<Gpu> &opencl_gpus, const std::vector<Gpu> &cuda_gpus) {
        // Both assign calls replace all earlier records, so nothing is left over from a previous
        // call.
        opencl.assign(opencl_gpus.size(), OpenCLResources{});
        for (size_t i = 0; i < opencl.size(); i++) {
            snprintf(opencl[i].device_name, sizeof opencl[i].device_name, "%s", opencl_gpus[i].name);
            opencl[i].pci_bus_id = opencl_gpus[i].bus;
        }
        cuda.assign(cuda_gpus.size(), CudaResources{});
        for (size_t i = 0; i < cuda.size(); i++) {
            snprintf(cuda[i].device_name, sizeof cuda[i].device_name, "%s", cuda_gpus[i].name);
            cuda[i].pci_bus_id = cuda_gpus[i].bus;
        }
        // The context only borrows the vectors' storage. The pointers are taken once both vectors
        // have their final size, because a later reallocation would leave them dangling.
        ctx.opencl_resources = opencl.data();
        ctx.opencl_device_count = static_cast<unsigned int>(opencl.size());
        ctx.cuda_resources = cuda.data();
        ctx.cuda_device_count = static_cast<unsigned int>(cuda.size());
    }
    // Runs once before the first test of the suite; tzset makes the C library read the new TZ
    // value.
    static void SetUpTestSuite() {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    std::string table() {
        return capture([&](FILE *out) { print_gpu_list(&ctx, kClock, out); });
    }
};

} // namespace

// set_gpus is not called, so both device lists are empty. A CPU in the count must not produce a
// row of its own.
TEST_F(DeviceTable, NoGpuGivesRulesAndHeaderOnly) {
    for (unsigned int cpu : {0u, 1u}) {
        ctx.cpu_device_count = cpu;
        EXPECT_EQ(table(), kRule + kHeader + kRule) << "cpu_device_count " << cpu;
    }
}

// OpenCL rows carry four tabs after the name, CUDA rows two; the index is the reporting index.
TEST_F(DeviceTable, RowsOfBothBackendsInReportingOrder) {
    set_gpus({{"gfx1030", 1}, {"Radeon RX 7900", 3}}, {{"NVIDIA GeForce RTX 4090", 5}});
    struct Case {
        unsigned int cpu;
        std::string rows;
    } cases[] = {
        {1, kStamp + "| gfx1030\t\t\t\t | 1\t\t| 1\t\t |\n" + kStamp +
                "| Radeon RX 7900\t\t\t\t | 2\t\t| 3\t\t |\n" + kStamp +
                "| NVIDIA GeForce RTX 4090\t\t | 3\t\t| 5\t\t |\n"},
        {0, kStamp + "| gfx1030\t\t\t\t | 0\t\t| 1\t\t |\n" + kStamp +
                "| Radeon RX 7900\t\t\t\t | 1\t\t| 3\t\t |\n" + kStamp +
                "| NVIDIA GeForce RTX 4090\t\t | 2\t\t| 5\t\t |\n"},
    };
    // With one CPU, index 0 is taken and the three GPUs get 1, 2 and 3; without it they get 0, 1
    // and 2. The bus numbers 1, 3 and 5 stay the same.
    for (const Case &c : cases) {
        ctx.cpu_device_count = c.cpu;
        EXPECT_EQ(table(), kRule + kHeader + c.rows + kRule) << "cpu_device_count " << c.cpu;
    }
}

TEST_F(DeviceTable, CudaAloneStartsAfterTheCpu) {
    // Bus numbers are printed in decimal: 0x41 gives 65 and 0x81 gives 129. Equal names must still
    // give two rows.
    set_gpus({}, {{"NVIDIA A100", 0x41}, {"NVIDIA A100", 0x81}});
    ctx.cpu_device_count = 1;
    EXPECT_EQ(table(), kRule + kHeader + kStamp + "| NVIDIA A100\t\t | 1\t\t| 65\t\t |\n" + kStamp +
                           "| NVIDIA A100\t\t | 2\t\t| 129\t\t |\n" + kRule);
}

TEST_F(DeviceTable, ListGpusWritesTheTableOnStandardOutput) {
    ctx.cpu_device_count = 1;
    testing::internal::CaptureStdout();
    list_gpus(&ctx);
    std::string out = testing::internal::GetCapturedStdout();
    // The stamp is the wall clock: compare the lines after it.
    ASSERT_EQ(out.size(), kRule.size() * 2 + kHeader.size()) << out;
    // The stamp has 11 characters: '[' at 0, the time at 1 to 8, and "] " from 9.
    std::string stamp = out.substr(0, kStamp.size());
    EXPECT_EQ(stamp.front(), '[');
    EXPECT_EQ(stamp.substr(9), "] ");
    std::string expected = kRule + kHeader + kRule;
    // Stepping past each replacement ends the loop even when the wall clock happens to read
    // 12:34:56 and the new stamp equals the old one. All three lines must carry the same time.
    for (size_t at = 0; (at = expected.find(kStamp, at)) != std::string::npos; at += stamp.size())
        expected.replace(at, kStamp.size(), stamp);
    EXPECT_EQ(out, expected);
}

// The table over what discovery really keeps: PoCL's CPU device, let in by the backend's test seam.
TEST(DeviceTableOnPocl, ListsTheDiscoveredDevice) {
    ZylminerConfig config{};
    StratumContext ctx{};
    ctx.config = &config;
    ctx.cpu_device_count = 1;
    cl_uint count = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    opencl_set_device_type_for_tests(CL_DEVICE_TYPE_ALL);
    OpenCLResources *res = initalize_all_opencl_gpus(&ctx, &count);
    // The wider device type applies to this one discovery call; GPU is set again for whatever runs
    // later in the process.
    opencl_set_device_type_for_tests(CL_DEVICE_TYPE_GPU);
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    if (res == nullptr)
        GTEST_SKIP() << "no OpenCL device with fp64: " << err;
    ctx.opencl_resources = res;
    ctx.opencl_device_count = count;
    std::string rows;
    for (cl_uint i = 0; i < count; i++) {
        ASSERT_NE(res[i].device_name[0], '\0');
        // The single CPU in the context holds index 0, so device i is listed as 1 + i.
        rows += kStamp + "| " + res[i].device_name + "\t\t\t\t | " + std::to_string(1 + i) + "\t\t| " +
                std::to_string(res[i].pci_bus_id) + "\t\t |\n";
    }
    // This test is outside the fixture, so it cannot count on SetUpTestSuite having set the zone,
    // for example when it is run alone through a filter.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(capture([&](FILE *out) { print_gpu_list(&ctx, kClock, out); }), kRule + kHeader + rows + kRule);
    cleanup_all_opencl_gpus(res, count);
}
