/*
 * Checks the hashrate reporting code by comparing its printed text character for character,
 * including tabs and trailing spaces. Output reaches the tests through an in-memory stream, or
 * through captured stdout when the display thread does the printing. The fixture gives each table
 * test a fresh display and a fixed clock, so whole tables can be compared. Printing is not
 * read-only: each table turns the pending nonce counts into rates and zeroes them, so the order of
 * table calls within a test matters.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include "reporting.h"
#include "stratum.h"

namespace {

// Writes through a FILE* into a string.
std::string capture(const std::function<void(FILE *)> &write) {
    char *data = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&data, &size);
    write(out);
    // The buffer pointer and size are only reliable after a flush or close, so the stream must be
    // closed before the string is built. The buffer then belongs to the caller and needs free().
    fclose(out);
    std::string text(data, size);
    free(data);
    return text;
}

// 01:02:03 in UTC.
const time_t kClock = 3723;
const std::string kStamp = "[01:02:03] ";
// The top rule ends in a space before the newline and the bottom rule does not; the exact
// comparison depends on that difference.
const std::string kTopRule = kStamp + std::string(100, '=') + " \n";
const std::string kHeaderRow =
    kStamp + "| Device ID \t\t | Hashrate \t\t| Accepted shares | Stale shares    | Rejected shares |\n";
const std::string kBottomRule = kStamp + std::string(100, '=') + "\n";

class HashrateTable : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The expected stamp is in UTC, so the zone is pinned before a table is printed; 3723 s =
        // 1 h + 2 min + 3 s.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override { free_hashrate_display(hd); }

    // The id is the current device count, so ids follow insertion order. The display starts with
    // room for one device, so a second add also makes the list grow. Tests must not delete the
    // returned pointer, as the display holds it until TearDown.
    ReportingDevice *add(const char *name, uint64_t nonces, uint64_t accepted = 0, uint64_t stales = 0,
                         uint64_t rejected = 0) {
        ReportingDevice *device = init_reporting_device(hd->device_count, name);
        device->nonces_processed = nonces;
        device->accepted = accepted;
        device->stales = stales;
        device->rejected = rejected;
        EXPECT_EQ(add_reporting_device(hd, device), 0);
        return device;
    }
    std::string table() {
        return capture([this](FILE *out) { print_hashrate_table(hd, kClock, out); });
    }

    HashrateDisplay *hd = init_hashrate_display(1);
};

} // namespace

TEST(HashrateCell, UnitIsChosenBeforeRounding) {
    struct Case {
        double rate;
        const char *cell;
    };
    // A unit gives way to the next only above 1000, not at it: 1000.0 stays in H/s, while 1000.5
    // becomes 1.00 KH/s. The choice uses the unrounded rate, so 999999.999 stays in KH/s and
    // rounds up to 1000.00. TH/s is the last unit, hence 5000.00 TH/s for 5e15.
    const Case cases[] = {
        {0.0, "0.00   H/s  \t\t| "},         {999.0, "999.00 H/s  \t\t| "},
        {1000.0, "1000.00 H/s  \t\t| "},     {1000.5, "1.00   KH/s \t\t| "},
        {999999.999, "1000.00 KH/s \t\t| "}, {1e6, "1000.00 KH/s \t\t| "},
        {1234567.0, "1.23   MH/s \t\t| "},   {1e9, "1000.00 MH/s \t\t| "},
        {2.5e9, "2.50   GH/s \t\t| "},       {1e12, "1000.00 GH/s \t\t| "},
        {3.25e12, "3.25   TH/s \t\t| "},     {5e15, "5000.00 TH/s \t\t| "},
    };
    for (const Case &c : cases)
        EXPECT_EQ(capture([&](FILE *out) { print_hashrate_cell(out, c.rate); }), c.cell) << c.rate;
}

TEST_F(HashrateTable, RowsForCpuAndGpu) {
    ReportingDevice *cpu = add("CPU", 1000, 3, 2, 1);
    // The accepted count does not fit in 32 bits, so a narrower counter or print format would show
    // up here.
    ReportingDevice *gpu = add("GPU[BUS_ID: 3]", 999999, 12345678901ULL, 0, 7);
    std::string expected = kTopRule + kHeaderRow +                                    //
                           kStamp + "| CPU \t\t | " + "1000.00 H/s  \t\t| " +         //
                           "3 \t\t  | 2  \t\t    | 1\t\t      |\n" +                  //
                           kStamp + "| GPU[BUS_ID: 3]\t | " + "1000.00 KH/s \t\t| " + //
                           "12345678901 \t\t  | 0  \t\t    | 7\t\t      |\n" +        //
                           kBottomRule;
    EXPECT_EQ(table(), expected);

    // Each tick turns the nonces of one second into the rate and starts counting again.
    EXPECT_EQ(cpu->hashrate, 1000.0);
    EXPECT_EQ(gpu->hashrate, 999999.0);
    EXPECT_EQ(cpu->nonces_processed, 0u);
    EXPECT_EQ(gpu->nonces_processed, 0u);
    // This second table sees zeroed nonce counts, so the rate drops to 0.00 while the accepted
    // total of 3 carries over.
    EXPECT_NE(table().find(kStamp + "| CPU \t\t | 0.00   H/s  \t\t| 3 "), std::string::npos);
    EXPECT_EQ(cpu->hashrate, 0.0);
}

TEST_F(HashrateTable, OnlyTheExactNameCpuGetsTheCpuCell) {
    add("CPU ", 0);
    add("cpu", 0);
    std::string text = table();
    // With a trailing space the name takes the general cell, with one tab after it; the exact name
    // "CPU" gets two.
    EXPECT_NE(text.find(kStamp + "| CPU \t | 0.00 "), std::string::npos) << text;
    EXPECT_NE(text.find(kStamp + "| cpu\t | 0.00 "), std::string::npos) << text;
}

TEST_F(HashrateTable, NoDevicePrintsNothing) {
    EXPECT_EQ(table(), "");
    HashrateDisplay *empty = init_hashrate_display(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->device_count, 0u);
    EXPECT_EQ(empty->device_capacity, 0u);
    EXPECT_EQ(capture([&](FILE *out) { print_hashrate_table(empty, kClock, out); }), "");
    free_hashrate_display(empty);
}

TEST(ReportingDevices, RecordsAndListGrowth) {
    static const char name[] = "GPU[BUS_ID: 9]";
    ReportingDevice *device = init_reporting_device(5, name);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->device_id, 5u);
    // On char pointers EXPECT_EQ compares addresses, not text, so this holds only if the same
    // pointer was stored. The name must therefore outlive the device.
    EXPECT_EQ(device->device_name, name) << "the name is borrowed, not copied";
    EXPECT_EQ(device->nonces_processed + device->accepted + device->stales + device->rejected, 0u);
    EXPECT_EQ(device->hashrate, 0.0);
    delete device;

    for (uint32_t initial : {0u, 1u}) {
        HashrateDisplay *hd = init_hashrate_display(initial);
        ASSERT_NE(hd, nullptr);
        EXPECT_EQ(hd->display_thread_created, 0);
        EXPECT_EQ(hd->running, 1);
        std::vector<uint32_t> capacities;
        for (uint32_t i = 0; i < 6; i++) {
            ASSERT_EQ(add_reporting_device(hd, init_reporting_device(i, "CPU")), 0);
            capacities.push_back(hd->device_capacity);
            EXPECT_EQ(hd->devices[i]->device_id, i);
        }
        // A full list doubles, and an empty one jumps to 4. From 0 the fifth add moves 4 to 8;
        // from 1 the steps are 2, 4 and 8.
        if (initial == 0)
            EXPECT_EQ(capacities, (std::vector<uint32_t>{4, 4, 4, 4, 8, 8}));
        else
            EXPECT_EQ(capacities, (std::vector<uint32_t>{1, 2, 4, 4, 8, 8}));
        EXPECT_EQ(hd->device_count, 6u);
        EXPECT_EQ(add_reporting_device(hd, nullptr), -1);
        EXPECT_EQ(hd->device_count, 6u);
        free_hashrate_display(hd);
    }
    // A failed add leaves the device with the caller, which has to delete it.
    ReportingDevice *orphan = init_reporting_device(0, "CPU");
    EXPECT_EQ(add_reporting_device(nullptr, orphan), -1);
    delete orphan;
    free_hashrate_display(nullptr);
}

// The thread itself: prints a table per second while `running` is set and ends once it is cleared.
TEST(HashrateDisplayThread, TicksUntilRunningIsCleared) {
    StratumContext *ctx = new StratumContext{};
    ctx->running = 1;
    ctx->hd = init_hashrate_display(1);
    ReportingDevice *cpu = init_reporting_device(0, "CPU");
    cpu->nonces_processed = 42;
    ASSERT_EQ(add_reporting_device(ctx->hd, cpu), 0);

    // Capture starts before the thread does, so that the first table cannot be missed.
    testing::internal::CaptureStdout();
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, hashrate_display_thread, ctx), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool ticked = false;
    while (!ticked && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The lock lasts for one check and is released before the next sleep, leaving the thread
        // free to take it. Seeing 42 drop to 0 is the sign that a tick has happened; the deadline
        // keeps a stuck thread from looping here forever.
        std::lock_guard<std::mutex> lock(ctx->hd->hashrate_mutex);
        ticked = cpu->nonces_processed == 0;
    }
    ctx->running = 0;
    // The thread works on ctx and its display, so it must have ended before the output is
    // collected and both are freed.
    pthread_join(thread, nullptr);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(ticked);
    EXPECT_NE(out.find("| Device ID \t\t | Hashrate"), std::string::npos) << out;
    EXPECT_NE(out.find("| CPU \t\t | 42.00  H/s  \t\t| 0 "), std::string::npos) << out;
    free_hashrate_display(ctx->hd);
    delete ctx;
}
