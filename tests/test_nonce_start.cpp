// Every device mines a nonce range of its own for as long as it runs: the layout over device kinds,
// device counts and extranonces, and the sequences that walk each range round and round.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "miner-zylhash.h"

namespace {

// A big GPU's batch: 80 compute units x 1024 work items x multiplier 8.
const uint64_t gpu_batch = 80ULL * 1024 * 8;
const uint64_t largest_random_base = 0x3FFFF;

struct Device {
    NonceKind kind;
    unsigned int index;
    NonceRange range;
};

std::vector<Device> layout(NonceDevices devices, const char *extranonce) {
    std::vector<Device> all;
    if (devices.cpu)
        all.push_back({NonceKind::Cpu, 0, device_nonce_range(NonceKind::Cpu, 0, devices, extranonce)});
    for (unsigned int i = 0; i < devices.opencl; i++)
        all.push_back({NonceKind::OpenCL, i, device_nonce_range(NonceKind::OpenCL, i, devices, extranonce)});
    for (unsigned int i = 0; i < devices.cuda; i++)
        all.push_back({NonceKind::Cuda, i, device_nonce_range(NonceKind::Cuda, i, devices, extranonce)});
    return all;
}

bool inside(const NonceRange &range, uint64_t nonce) {
    return nonce - range.first < range.size; // modulo 2^64: below first reads as far above
}

std::string name(const Device &d) {
    return std::string(d.kind == NonceKind::Cpu      ? "CPU"
                       : d.kind == NonceKind::OpenCL ? "OpenCL "
                                                     : "CUDA ") +
           (d.kind == NonceKind::Cpu ? "" : std::to_string(d.index));
}

// The batch at `place` lies whole in the range and keeps the high word the range has.
void expect_batch_inside(const NonceRange &range, const NonceSequence &sequence, uint64_t place,
                         uint64_t batch) {
    const uint64_t from = sequence_nonce(sequence, place);
    EXPECT_TRUE(inside(range, from) && inside(range, from + (batch - 1)))
        << "place " << place << " of " << sequence.count << ": " << std::hex << from;
    EXPECT_EQ(from >> 32, (from + (batch - 1)) >> 32)
        << "the batch at place " << place << " changes the high word";
}

} // namespace

// Kinds x 0, 1, 2 or 16 devices of a kind x no extranonce, "0", "256" and 2^32 - 1: every device's range
// is its own, in its kind's region without an extranonce, in the low word with one; the OpenCL start
// with the largest random draw lies in the device's range, and a big GPU's batches stay inside it all the
// way round (the whole pass where the low word is cut, at the seam elsewhere).
TEST(NonceRanges, EveryDeviceMinesARangeOfItsOwn) {
    const char *extranonces[] = {nullptr, "0", "256", "4294967295"};
    const unsigned int counts[] = {0, 1, 2, 16};
    for (const char *extranonce : extranonces) {
        const uint64_t high = extranonce ? strtoull(extranonce, nullptr, 10) : 0;
        for (unsigned int cpu : {0u, 1u})
            for (unsigned int opencl : counts)
                for (unsigned int cuda : counts) {
                    if (cpu + opencl + cuda == 0)
                        continue;
                    SCOPED_TRACE("extranonce " + std::string(extranonce ? extranonce : "none") + ", " +
                                 std::to_string(cpu) + " CPU, " + std::to_string(opencl) + " OpenCL, " +
                                 std::to_string(cuda) + " CUDA");
                    std::vector<Device> devices = layout({cpu, opencl, cuda}, extranonce);
                    for (const Device &d : devices) {
                        SCOPED_TRACE(name(d));
                        const NonceRange &r = d.range;
                        ASSERT_GT(r.size, 0u);
                        ASSERT_LE(r.size - 1, UINT64_MAX - r.first) << "the range passes 2^64";
                        const uint64_t last = r.first + (r.size - 1);
                        if (extranonce) {
                            // The GPUs carry the extranonce word through the whole range, the CPU 0.
                            const uint64_t word = d.kind == NonceKind::Cpu ? 0 : high;
                            EXPECT_EQ(r.first >> 32, word);
                            EXPECT_EQ(last >> 32, word);
                        } else {
                            const uint64_t region = d.kind == NonceKind::Cpu      ? 0
                                                    : d.kind == NonceKind::OpenCL ? 1ULL << 62
                                                                                  : 1ULL << 63;
                            const uint64_t region_size = d.kind == NonceKind::Cuda ? 1ULL << 63 : 1ULL << 62;
                            EXPECT_TRUE(inside({region, region_size}, r.first) &&
                                        inside({region, region_size}, last));
                        }

                        if (d.kind == NonceKind::Cpu) {
                            for (unsigned int threads : {1u, 2u, 16u})
                                for (unsigned int t = 0; t < threads; t++) {
                                    NonceSequence s = cpu_thread_sequence(r, t, threads);
                                    ASSERT_GT(s.count, 0u);
                                    EXPECT_TRUE(inside(r, sequence_nonce(s, 0)));
                                    EXPECT_TRUE(inside(r, sequence_nonce(s, s.count - 1)));
                                    EXPECT_EQ(sequence_next(s, s.count - 1, 1), 0u);
                                }
                            continue;
                        }
                        const NonceSequence s = gpu_batch_sequence(r, gpu_batch);
                        ASSERT_GT(s.count, 0u);
                        const uint64_t start =
                            d.kind == NonceKind::OpenCL
                                ? opencl_start_place(largest_random_base, static_cast<int>(d.index), s.count)
                                : 0;
                        ASSERT_LT(start, s.count);
                        expect_batch_inside(r, s, start, gpu_batch);
                        // A whole pass and one place more where it is short, else across the seam.
                        const bool whole_pass = s.count < 10000;
                        uint64_t place = whole_pass ? start : s.count - 3;
                        for (uint64_t step = 0; step <= (whole_pass ? s.count : 6); step++) {
                            expect_batch_inside(r, s, place, gpu_batch);
                            place = sequence_next(s, place, 1);
                        }
                        EXPECT_EQ(sequence_next(s, s.count - 1, 1), 0u) << "round to the range's first batch";
                    }
                    // Disjoint: in the order of their first nonces, each range ends before the next begins.
                    std::sort(devices.begin(), devices.end(),
                              [](const Device &a, const Device &b) { return a.range.first < b.range.first; });
                    for (size_t i = 1; i < devices.size(); i++)
                        EXPECT_LT(devices[i - 1].range.first + (devices[i - 1].range.size - 1),
                                  devices[i].range.first)
                            << name(devices[i - 1]) << " runs into " << name(devices[i]);
                }
    }
}

// The low word is divided evenly, the CPU first, then each OpenCL, then each CUDA device; without an
// extranonce each kind's region is divided among its own devices. A kind's count below a device's index
// counts up to it, so a device started alone still gets a range of its own.
TEST(NonceRanges, TheLowWordIsDividedEvenlyInTheOrderOfTheTable) {
    const uint64_t third = (1ULL << 32) / 3, e = 256ULL << 32;
    struct Case {
        NonceKind kind;
        unsigned int index;
        NonceDevices devices;
        const char *extranonce;
        uint64_t first, size;
    } cases[] = {
        {NonceKind::Cpu, 0, {1, 1, 1}, "256", 0, third},
        {NonceKind::OpenCL, 0, {1, 1, 1}, "256", e | third, third},
        {NonceKind::Cuda, 0, {1, 1, 1}, "256", e | 2 * third, third},
        {NonceKind::Cuda, 1, {0, 0, 2}, "4294967296", 1ULL << 31, 1ULL << 31}, // only the low 32 bits count
        {NonceKind::OpenCL, 0, {0, 1, 0}, "a1", 0, 1ULL << 32},                // no digits read as 0
        {NonceKind::Cpu, 0, {1, 2, 0}, nullptr, 0, 1ULL << 62},
        {NonceKind::OpenCL, 1, {1, 2, 0}, nullptr, (1ULL << 62) + (1ULL << 61), 1ULL << 61},
        {NonceKind::Cuda, 0, {1, 0, 1}, nullptr, 1ULL << 63, 1ULL << 63},
        {NonceKind::Cuda, 3, {0, 0, 0}, nullptr, (1ULL << 63) + 3 * ((1ULL << 63) / 4), (1ULL << 63) / 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(name({c.kind, c.index, {}}) + ", extranonce " + (c.extranonce ? c.extranonce : "none"));
        NonceRange r = device_nonce_range(c.kind, c.index, c.devices, c.extranonce);
        EXPECT_EQ(r.first, c.first);
        EXPECT_EQ(r.size, c.size);
    }
}

// Small ranges at the seams where a carry would show (the top of the low word under an extranonce, the
// top of the 64-bit space): every nonce of two and a half passes stays in the range with its high word;
// one pass of the CPU threads together hashes each nonce of the range once, one pass of a GPU each of its
// batches once, and the next pass begins where the first did.
TEST(NonceSequences, WalkTheirRangeRoundAndNeverLeaveIt) {
    const NonceRange ranges[] = {
        {(256ULL << 32) | (0xFFFFFFFFULL - 999), 1000},
        {(0xFFFFFFFFULL << 32) | (0xFFFFFFFFULL - 999), 1000},
        {UINT64_MAX - 999, 1000},
        {12345, 1001},
    };
    for (const NonceRange &r : ranges) {
        SCOPED_TRACE("range from " + std::to_string(r.first));
        const uint64_t high = r.first >> 32;

        // Three CPU threads in batches of 32, cut short at the end of a pass as the thread does.
        const unsigned int threads = 3;
        std::multiset<uint64_t> one_pass;
        for (unsigned int t = 0; t < threads; t++) {
            const NonceSequence s = cpu_thread_sequence(r, t, threads);
            uint64_t place = 0, done = 0;
            while (done < s.count * 5 / 2) {
                const uint64_t pass_left = s.count - done % s.count;
                const uint64_t batch = std::min<uint64_t>(32, pass_left);
                for (uint64_t k = 0; k < batch; k++) {
                    const uint64_t nonce = sequence_nonce(s, sequence_next(s, place, k));
                    ASSERT_TRUE(inside(r, nonce)) << "thread " << t << ": " << nonce;
                    ASSERT_EQ(nonce >> 32, high);
                    if (done + k < s.count)
                        one_pass.insert(nonce);
                    if (done + k == s.count) {
                        EXPECT_EQ(nonce, sequence_nonce(s, 0))
                            << "the second pass begins where the first did";
                    }
                }
                place = sequence_next(s, place, batch);
                done += batch;
            }
        }
        EXPECT_EQ(one_pass.size(), r.size);
        EXPECT_EQ(std::set<uint64_t>(one_pass.begin(), one_pass.end()).size(), r.size)
            << "a nonce hashed twice";

        // An OpenCL device with its largest random start and batches of 64: 15 of them fit.
        const uint64_t batch = 64;
        const NonceSequence s = gpu_batch_sequence(r, batch);
        ASSERT_EQ(s.count, r.size / batch);
        const uint64_t start = opencl_start_place(largest_random_base, 5, s.count);
        std::set<uint64_t> batches;
        uint64_t place = start;
        for (uint64_t step = 0; step < s.count * 5 / 2; step++) {
            expect_batch_inside(r, s, place, batch);
            if (step < s.count)
                batches.insert(sequence_nonce(s, place));
            if (step == s.count) {
                EXPECT_EQ(place, start) << "the second pass begins where the first did";
            }
            place = sequence_next(s, place, 1);
        }
        EXPECT_EQ(batches.size(), s.count) << "a batch came twice in one pass";
    }
}

// A batch larger than the range fits nowhere, and a thread past the range's size has no nonce: no place.
TEST(NonceSequences, NothingFitsNoPlace) {
    EXPECT_EQ(gpu_batch_sequence({1ULL << 40, 63}, 64).count, 0u);
    EXPECT_EQ(gpu_batch_sequence({1ULL << 40, 64}, 0).count, 0u);
    EXPECT_EQ(cpu_thread_sequence({0, 2}, 2, 3).count, 0u);
    EXPECT_EQ(cpu_thread_sequence({0, 2}, 1, 3).count, 1u);
    EXPECT_EQ(opencl_start_place(largest_random_base, 3, 0), 0u);
}
