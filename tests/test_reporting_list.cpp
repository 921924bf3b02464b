#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include "reporting.h"
#include "stratum.h"

namespace {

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

const time_t kClock = 45296; // 12:34:56 in UTC
const std::string kStamp = "[12:34:56] ";
const std::string kRule = kStamp + std::string(71, '=') + "\n";
const std::string kHeader = kStamp + "| Device Name \t\t\t | Device Index | Device BUS id  |\n";

class DeviceTable : public testing::Test {
  protected:
    StratumContext ctx{};
    static void SetUpTestSuite() {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    std::string table() {
        return capture([&](FILE *out) { print_gpu_list(&ctx, kClock, out); });
    }
};

} // namespace

TEST_F(DeviceTable, NoGpuGivesRulesAndHeaderOnly) {
    for (unsigned int cpu : {0u, 1u}) {
        ctx.cpu_device_count = cpu;
        EXPECT_EQ(table(), kRule + kHeader + kRule) << "cpu_device_count " << cpu;
    }
}

TEST_F(DeviceTable, ListGpusWritesTheTableOnStandardOutput) {
    ctx.cpu_device_count = 1;
    testing::internal::CaptureStdout();
    list_gpus(&ctx);
    std::string out = testing::internal::GetCapturedStdout();
    // The stamp is the wall clock: compare the lines after it.
    ASSERT_EQ(out.size(), kRule.size() * 2 + kHeader.size()) << out;
    std::string stamp = out.substr(0, kStamp.size());
    EXPECT_EQ(stamp.front(), '[');
    EXPECT_EQ(stamp.substr(9), "] ");
    std::string expected = kRule + kHeader + kRule;
    for (size_t at = 0; (at = expected.find(kStamp, at)) != std::string::npos; at += stamp.size())
        expected.replace(at, kStamp.size(), stamp);
    EXPECT_EQ(out, expected);
}
