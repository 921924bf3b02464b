// The clock and power helpers against the fake NVML (tests/fakes/fake_nvml.cpp).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake_nvml.h"
#include "overclock.h"
#include "test_support.h"

// Each test gets a handle table in h, filled by load_nvml, and a pointer in fake to the control
// block inside that same library. A test plants statuses or device values in the block, calls a
// helper with &h, then reads back what arrived. Several tests compare absolute call counts, so
// they depend on the reset in SetUp.
class Nvml : public ::testing::Test {
  protected:
    nvmlHandles h{};
    FakeNvmlControl *fake = nullptr;

    void SetUp() override {
        ASSERT_EQ(load_nvml(&h), 0) << "the fake NVML must be on the library path (" ZYL_FAKE_LIB_DIR ")";
        // Both symbols are looked up through the handle the helpers use, so the test steers the
        // library they call. An NVML without these two symbols gives null here, and the assertion
        // stops before either pointer is called.
        void *control = dlsym(h.nvml, "fake_nvml_control");
        void *reset = dlsym(h.nvml, "fake_nvml_reset");
        ASSERT_TRUE(control && reset) << "libnvidia-ml.so on the path is not the fake";
        fake = reinterpret_cast<FakeNvmlControl *(*)()>(control)();
        reinterpret_cast<void (*)()>(reset)();
        fake->device_count = 2;
        // Device 1 reports 5001 MHz memory, 1800 MHz graphics and a power range of 100000 to
        // 250000 mW. With a count of 2, index 7 in SettersPassTheirValues has no device.
        fake->devices[1] = FakeNvmlDevice{5001, 1800, 100000, 250000, 0, 0, 0};
        ASSERT_EQ(h.nvmlInit(), 0);
    }
    void TearDown() override {
        // Shutdown has to come before dlclose, because the function pointers in h lead into the
        // library being closed.
        h.nvmlShutdown();
        dlclose(h.nvml);
    }
};

TEST_F(Nvml, LoadResolvesEveryEntryPoint) {
    EXPECT_NE(h.nvmlInit, nullptr);
    EXPECT_NE(h.nvmlShutdown, nullptr);
    EXPECT_NE(h.nvmlErrorString, nullptr);
    EXPECT_NE(h.nvmlDeviceGetHandleByIndex, nullptr);
    EXPECT_NE(h.nvmlDeviceSetApplicationsClocks, nullptr);
    EXPECT_NE(h.nvmlDeviceResetApplicationsClocks, nullptr);
    EXPECT_NE(h.nvmlDeviceSetPowerManagementLimit, nullptr);
    EXPECT_NE(h.nvmlDeviceGetPowerManagementLimitConstraints, nullptr);
}

TEST_F(Nvml, PowerLimitRangeIsInclusiveAtBothEnds) {
    struct Case {
        unsigned int limit;
        int rc;
        std::string err;
    };
    // The accepted limits are the bounds themselves and the rejected ones lie 1 mW outside, so an
    // off-by-one comparison fails at either end.
    const Case cases[] = {
        {100000, 0, ""},
        {250000, 0, ""},
        {99999, -1, "Power limit 99999 mW outside allowed range [100000, 250000]\n"},
        {250001, -1, "Power limit 250001 mW outside allowed range [100000, 250000]\n"},
    };
    for (const Case &c : cases) {
        // The counter runs on across the cases, so only its growth tells whether this call reached
        // NVML.
        int calls_before = fake->set_limit_calls;
        // Zero is no limit used here, so a rejected case that still wrote its value would show.
        fake->devices[1].power_limit_mw = 0;
        testing::internal::CaptureStderr();
        int rc = set_power_limit(&h, 1, c.limit);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(rc, c.rc) << c.limit;
        EXPECT_EQ(fake->set_limit_calls - calls_before, c.rc == 0 ? 1 : 0) << c.limit;
        EXPECT_EQ(fake->devices[1].power_limit_mw, c.rc == 0 ? c.limit : 0u);
    }
}

TEST_F(Nvml, NvmlStatusesPassThrough) {
    // The range is queried first: its failure comes back as 999 and no limit is set.
    fake->devices[1].constraints_result = 999;
    EXPECT_EQ(set_power_limit(&h, 1, 150000), 999);
    EXPECT_EQ(fake->set_limit_calls, 0);
    fake->set_result = 17;
    EXPECT_EQ(set_fixed_clocks(&h, 1, 5001, 1500), 17);
    EXPECT_EQ(reset_clocks(&h, 1), 17);
    fake->handle_result = 13;
    EXPECT_EQ(set_power_limit(&h, 1, 150000), 13);
    EXPECT_EQ(set_fixed_clocks(&h, 1, 5001, 1500), 13);
    EXPECT_EQ(reset_clocks(&h, 1), 13);
    // One each: the calls that returned 17 reached the fake, while those that returned 13 ended at
    // the handle lookup.
    EXPECT_EQ(fake->set_clock_calls, 1);
    EXPECT_EQ(fake->reset_calls, 1);
}

TEST_F(Nvml, GetClocksReadsMemoryThenGraphics) {
    unsigned int mem = 0, graphics = 0;
    EXPECT_EQ(get_clocks(&h, 1, &mem, &graphics), 0);
    EXPECT_EQ(mem, 5001u);
    EXPECT_EQ(graphics, 1800u);
    ASSERT_EQ(fake->clock_reads, 2);
    EXPECT_EQ(fake->last_clock_types[0], NVML_CLOCK_MEM);
    EXPECT_EQ(fake->last_clock_types[1], NVML_CLOCK_GRAPHICS);

    fake->devices[1].clock_result = 3;
    EXPECT_EQ(get_clocks(&h, 1, &mem, &graphics), 3);
    EXPECT_EQ(fake->clock_reads, 3) << "the graphics clock is read only after the memory clock";

    // without a device handle both outputs stay as they were
    fake->handle_result = 13;
    mem = graphics = 424242;
    EXPECT_EQ(get_clocks(&h, 1, &mem, &graphics), 13);
    EXPECT_EQ(mem, 424242u);
    EXPECT_EQ(graphics, 424242u);
}

TEST_F(Nvml, SettersPassTheirValues) {
    EXPECT_EQ(set_fixed_clocks(&h, 1, 5001, 1500), 0);
    EXPECT_EQ(fake->last_set_mem_mhz, 5001u);
    EXPECT_EQ(fake->last_set_graphics_mhz, 1500u);
    EXPECT_EQ(reset_clocks(&h, 0), 0);
    EXPECT_EQ(fake->reset_calls, 1);
    EXPECT_EQ(set_fixed_clocks(&h, 7, 1, 1), 2) << "NVML's own status for an index without a device";
}

TEST(NvmlUnloaded, HelpersWithoutEntryPointsFailInsteadOfCrashing) {
    // Value-initialisation leaves every entry point null, so each helper has to check before it
    // calls.
    nvmlHandles h{};
    unsigned int mem = 1, graphics = 1;
    EXPECT_EQ(get_clocks(&h, 0, &mem, &graphics), -1);
    EXPECT_EQ(set_fixed_clocks(&h, 0, 1, 1), -1);
    EXPECT_EQ(reset_clocks(&h, 0), -1);
    EXPECT_EQ(set_power_limit(&h, 0, 1), -1);
    EXPECT_EQ(mem, 1u);
}

TEST(NvmlUnloaded, MissingLibraryAndMissingEntryPoint) {
    // The probe runs as its own process because the dynamic loader takes LD_LIBRARY_PATH at
    // program start. It exits with 0 even when loading fails and reports the outcome as text.
    ProcessResult none = run_process({"env", "LD_LIBRARY_PATH=" ZYL_FAKE_EMPTY_DIR, ZYL_CUDA_PROBE, "nvml"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out,
              "load_nvml=-1 library=none nvmlInit=missing nvmlDeviceResetApplicationsClocks=missing\n");
    // the variant lacks nvmlDeviceResetApplicationsClocks: the library stays open with what was found
    ProcessResult partial =
        run_process({"env", "LD_LIBRARY_PATH=" ZYL_FAKE_VARIANT_DIR, ZYL_CUDA_PROBE, "nvml"});
    EXPECT_EQ(partial.status, 0);
    EXPECT_EQ(partial.out,
              "load_nvml=-2 library=open nvmlInit=found nvmlDeviceResetApplicationsClocks=missing\n");
}
