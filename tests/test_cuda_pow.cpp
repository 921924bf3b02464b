// The CUDA device source compiled for the host must give the reference's bytes, and every built
// cubin must export the kernel the loader asks for, with the parameter list the batch passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "target.h"
#include "test_support.h"
#include "zylhash.h"
#include "zylhash_pow.cuh"

#if __has_include("fixtures/golden_hashes.h")
#include "fixtures/golden_hashes.h"
// Set only when the generated table exists; without it MatchesGoldenTable compiles to a skip
// instead of failing the build.
#define ZYL_HAVE_GOLDEN 1
#endif

namespace {

// Everything a hash needs except the nonce, so one job serves many nonces without rebuilding its
// matrix. The vector keeps the 4096 doubles contiguous, which the casts to rows of 64 rely on.
struct Job {
    uint8_t header[32];
    int64_t timestamp;
    std::vector<double> matrix; // 64 x 64, row after row
};

// Draws from rng in a fixed order, 32 header bytes and then the timestamp, so a seed always gives
// the same job. The timestamp takes all 64 bits and may be negative. The matrix is derived from
// the header, so the header must be filled first.
Job make_job(std::mt19937_64 &rng) {
    Job job;
    for (auto &b : job.header)
        b = static_cast<uint8_t>(rng());
    job.timestamp = static_cast<int64_t>(rng());
    job.matrix.resize(64 * 64);
    generateZylhashMatrix(job.header, reinterpret_cast<double(*)[64]>(job.matrix.data()));
    return job;
}

// Hashes through the reference's State and returns hex. The State is kept per thread, so workers
// can hash at the same time without sharing it, and all four inputs are written anew on each call
// because the previous call may have been for another job.
std::string reference_hash(const Job &job, uint64_t nonce) {
    static thread_local State state;
    memcpy(state.mat, job.matrix.data(), sizeof state.mat);
    memcpy(state.PrevHeader, job.header, 32);
    state.Timestamp = job.timestamp;
    state.Nonce = nonce;
    uint8_t out[32];
    CalculateProofOfWorkValue(&state, out);
    return hex_of(out, 32);
}

// Takes the inputs straight from the job, without a State, and returns the same hex form as
// reference_hash so the two compare as strings.
std::string device_source_hash(const Job &job, uint64_t nonce) {
    uint8_t out[32];
    zyl_pow_value(job.matrix.data(), job.header, job.timestamp, nonce, out);
    return hex_of(out, 32);
}

} // namespace

TEST(CudaDeviceSource, MatchesReferenceOnManyNonces) {
    ZYL_SKIP_WHERE_LIBRARY_DIFFERS();
    // 120 jobs x 1000 nonces: runs of consecutive nonces (as a batch tries them) and random ones,
    // with timestamps of every sign and size; the jobs are split over a few threads.
    const int jobs = 120, per_job = 1000, workers = 4;
    // BLAKE3's C library detects the CPU's features lazily on its first hash; do that on one thread
    {
        std::mt19937_64 rng(1);
        reference_hash(make_job(rng), 0);
    }
    std::vector<std::thread> threads;
    std::vector<long> compared(workers, 0);
    std::vector<std::string> first_mismatch(workers);
    for (int w = 0; w < workers; w++) {
        threads.emplace_back([&, w] {
            for (int j = w; j < jobs; j += workers) {
                std::mt19937_64 rng(20240917 + static_cast<uint64_t>(j));
                Job job = make_job(rng);
                if (j == 0)
                    job.timestamp = -1;
                uint64_t base = j % 2 ? rng() : static_cast<uint64_t>(j) * per_job;
                for (int n = 0; n < per_job; n++) {
                    uint64_t nonce = n < per_job / 2 ? base + static_cast<uint64_t>(n) : rng();
                    if (device_source_hash(job, nonce) != reference_hash(job, nonce) &&
                        first_mismatch[w].empty())
                        first_mismatch[w] = "job " + std::to_string(j) + " nonce " + std::to_string(nonce);
                    compared[w]++;
                }
            }
        });
    }
    long total = 0;
    for (int w = 0; w < workers; w++) {
        threads[w].join();
        total += compared[w];
        EXPECT_EQ(first_mismatch[w], "") << "the device source differs from the reference";
    }
    EXPECT_GE(total, 100000);
}

TEST(CudaDeviceSource, MatchesReferenceOnAllZeroHeader) {
    // an all-zero header gives an all-zero matrix: every term of the matrix step is zero
    Job job{};
    job.matrix.assign(64 * 64, 0.0);
    // 255 and 256 lie on either side of the carry into the second nonce byte, and the last value
    // sets all 64 bits.
    for (uint64_t nonce : {0ull, 1ull, 255ull, 256ull, ~0ull})
        EXPECT_EQ(device_source_hash(job, nonce), reference_hash(job, nonce)) << nonce;
}

TEST(CudaDeviceSource, NonlinearTermsMatchReference) {
    ZYL_SKIP_WHERE_LIBRARY_DIFFERS();
    std::vector<double> inputs = {0.0,
                                  1.0,
                                  1.5707963267948966,
                                  4.71238898038469,
                                  1024.0,
                                  1536.0,
                                  123456.789,
                                  999999.0,
                                  1e6,
                                  4294967295.0 * 1e6 * 15 + 255,
                                  6.5e16,
                                  // the edges of the range-specialised sine and cosine
                                  105414349.0,
                                  105414350.0,
                                  0x1p51,
                                  1.12e17,
                                  0x1p74,
                                  1e20};
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> wide(0.0, 6.5e16), narrow(0.0, 8e6);
    for (int i = 0; i < 20000; i++)
        inputs.push_back(i % 2 ? wide(rng) : narrow(rng));
    for (double x : inputs) {
        ASSERT_EQ(zyl_transform_factor(x), TransformFactor(x)) << x;
        ASSERT_EQ(zyl_medium_complex_non_linear(x), MediumComplexNonLinear(x)) << x;
        ASSERT_EQ(zyl_intermediate_complex_non_linear(x), IntermediateComplexNonLinear(x)) << x;
        ASSERT_EQ(zyl_high_complex_non_linear(x), HighComplexNonLinear(x)) << x;
        ASSERT_EQ(zyl_for_complex(x), ForComplex(x)) << x;
    }
    EXPECT_EQ(zyl_intermediate_complex_non_linear(1.5707963267948966), 0.0);
    EXPECT_EQ(zyl_transform_factor(1024.0), 0.0);
    EXPECT_EQ(zyl_transform_factor(1536.0), 0.5);
}

// ForComplex's fallback for a value that is not finite, which the matrix step never produces: the
// reference's 0, for every argument that makes one.
TEST(CudaDeviceSource, ForComplexFallsBackToTheReferencesZero) {
    for (double x : {NAN, -NAN, INFINITY, -INFINITY}) {
        const double got = zyl_for_complex(x), want = ForComplex(x);
        EXPECT_EQ(memcmp(&got, &want, sizeof got), 0)
            << x << ": device source " << got << " reference " << want;
        EXPECT_EQ(want, 0.0) << x;
    }
}

TEST(CudaDeviceSource, SinCosExpMatchTheHostLibraryBitForBit) {
    ZYL_SKIP_WHERE_LIBRARY_DIFFERS();
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> hash_range(0.0, 6.5e16), small(-8.0, 8.0), exp_range(-1.5, 1.5);
    std::uniform_int_distribution<int> exponent(-60, 70);
    long mismatches = 0;
    std::string first;
    auto check = [&](double x) {
        double s = 0, c = 0;
        zyl_sincos(x, &s, &c);
        double rs = 0, rc = 0;
        sincos(x, &rs, &rc);
        bool same = zyl_sin(x) == sin(x) && zyl_cos(x) == cos(x) && s == rs && c == rc;
        if (!same && mismatches++ == 0)
            first = std::to_string(x);
    };
    for (int i = 0; i < 400000; i++) {
        check(hash_range(rng));
        check(small(rng));
        check(std::ldexp(small(rng), exponent(rng)));
    }
    for (double x : {0.0, -0.0, 1e-300, 0.126, 0.855469, 2.426265, 105414350.0, 105414349.0,
                     1.5707963267948966, 4.71238898038469, 3.141592653589793, 6.5e16, 1e300})
        check(x);
    EXPECT_EQ(mismatches, 0) << "first at " << first;

    long exp_mismatches = 0;
    for (int i = 0; i < 400000; i++) {
        double x = exp_range(rng);
        exp_mismatches += zyl_exp(x) != exp(x);
    }
    for (double x : {0.0, -0.0, 1e-20, -1e-20, 1.4142135623730951, -1.4142135623730951, 0.5, -0.5})
        exp_mismatches += zyl_exp(x) != exp(x);
    EXPECT_EQ(exp_mismatches, 0);
}

// The routines specialised to the hash's range give the library's sine (with its sign), cosine and
// exp(sin + cos) too, and so the general routines' values, inside that range and past both its ends.
TEST(CudaDeviceSource, RangeRoutinesMatchTheHostLibrary) {
    for (int j = 0; j < 7; j++)
        ASSERT_EQ(zyl_two_over_pi_scaled[j], std::ldexp(zyl_two_over_pi_24[j], -24 * (j + 1))) << j;
    // The high half's table offset is read off x: its split reaches 2^51 from 2^51 - 2^24 on.
    const double threshold = 0x1.ffffffcp+50; // 2^51 - 2^24
    for (double x = threshold - 65536; x < threshold + 65536; x += 0.25) {
        const double t = x * 134217729.0, hi = t - (t - x);
        ASSERT_EQ(hi >= 0x1p51, x >= threshold) << std::hexfloat << x;
    }
    ZYL_SKIP_WHERE_LIBRARY_DIFFERS();
    std::mt19937_64 rng(13);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    long mismatches = 0;
    std::string first;
    auto check = [&](double x) {
        double s = 0, c = 0, rs = 0, rc = 0;
        zyl_sincos_fast(x, &s, &c);
        sincos(x, &rs, &rc);
        const double e = zyl_exp_sin_plus_cos(x), re = exp(rs + rc);
        const double sv = zyl_sin_fast(x), rsv = sin(x);
        auto same = [](double a, double b) { return memcmp(&a, &b, sizeof a) == 0 || (a != a && b != b); };
        if (!(same(s, rs) && same(c, rc) && same(e, re) && same(sv, rsv)) && mismatches++ == 0)
            first = std::to_string(x);
    };
    for (int i = 0; i < 100000; i++) {
        check(std::exp(std::log(1e8) + unit(rng) * (std::log(0x1p74) - std::log(1e8))));
        check(-std::ldexp(1.0 + unit(rng), 26 + static_cast<int>(rng() % 48)));
    }
    const double inf = INFINITY;
    for (double x : {0.0, -0.0, 1.0, 105414349.0, 105414350.0, 105414351.0, 0x1p51,
                     std::nextafter(0x1p51, 0.0), 0x1p74, std::nextafter(0x1p74, 0.0), 0x1p80, 1e300, inf, -inf,
                     std::nan("")})
        check(x);
    EXPECT_EQ(mismatches, 0) << "first at " << first;
}

TEST(CudaDeviceSource, MatchesGoldenTable) {
#ifdef ZYL_HAVE_GOLDEN
    for (const GoldenHash &g : golden_hashes) {
        Job job;
        std::vector<unsigned char> header = bytes_of_hex(g.header_hex);
        // The size is asserted before the copy, which reads exactly 32 bytes from the decoded
        // header.
        ASSERT_EQ(header.size(), 32u);
        memcpy(job.header, header.data(), 32);
        job.timestamp = g.timestamp;
        job.matrix.resize(64 * 64);
        generateZylhashMatrix(job.header, reinterpret_cast<double(*)[64]>(job.matrix.data()));
        // The expected hash comes from the table and not from reference_hash, so a change made to
        // both implementations alike still fails here.
        EXPECT_EQ(device_source_hash(job, g.nonce), g.hash_hex) << g.header_hex << " " << g.nonce;
    }
#else
    GTEST_SKIP() << "no golden table in this tree; the reference comparison above stands in";
#endif
}

TEST(CudaDeviceSource, ShareTestMatchesCompareTarget) {
    std::mt19937_64 rng(99);
    uint8_t hash[32], target[32];
    for (int i = 0; i < 20000; i++) {
        for (int k = 0; k < 32; k++) {
            hash[k] = static_cast<uint8_t>(rng());
            target[k] = static_cast<uint8_t>(rng());
        }
        // mostly equal high bytes, so the comparison runs deep
        int shared = static_cast<int>(rng() % 33);
        // The two arrays run in opposite directions: target[0] is set against hash[31], so the
        // copy has to be reversed to make the high ends equal.
        for (int k = 0; k < shared; k++)
            target[k] = hash[31 - k];
        ASSERT_EQ(zyl_meets_target(hash, target), compare_target(hash, target, 32) <= 0) << i;
    }
}

TEST(CudaDeviceSource, OnlyTheFirstWriterFillsTheResult) {
    std::mt19937_64 rng(5);
    Job job = make_job(rng);
    uint8_t any[32];
    // With every byte at its maximum, no hash can exceed the target, so only the claiming rule
    // decides what is stored.
    memset(any, 0xFF, sizeof any);
    ZylKernelResult result = {};
    // nonce 0 meets the target but cannot be reported; 1 claims; 2 finds the result taken
    for (uint64_t nonce = 0; nonce < 3; nonce++)
        zyl_hash_nonce(nonce, job.header, job.timestamp, job.matrix.data(), any, &result);
    // A stored nonce of 0 means the result is still free. That is why nonce 0 cannot be reported,
    // and why nonce 2 must leave the entry of nonce 1 alone.
    EXPECT_EQ(result.nonce, 1u);
    EXPECT_EQ(hex_of(result.hash, 32), reference_hash(job, 1));

    uint8_t none[32] = {};
    ZylKernelResult empty = {};
    zyl_hash_nonce(7, job.header, job.timestamp, job.matrix.data(), none, &empty);
    EXPECT_EQ(empty.nonce, 0u);
    EXPECT_EQ(hex_of(empty.hash, 32), std::string(64, '0'));
}

// ---- the built device code ----

namespace {

// The parts of an ELF section header that read_kernel_info uses. The header holds only an offset
// for the name; the text is filled in once the section with the names has been located.
struct Section {
    uint32_t name_offset;
    std::string name;
    uint32_t type;
    uint64_t offset, size, entsize;
    uint32_t link;
};

// Gives a zero value when off + sizeof(T) exceeds the size, so a truncated file yields zeros that
// the expectations then reject. The copy through memcpy also allows offsets that are not aligned
// for T.
template <typename T> T read_at(const std::string &b, uint64_t off) {
    T v{};
    if (off + sizeof(T) <= b.size())
        memcpy(&v, b.data() + off, sizeof(T));
    return v;
}

// What a cubin says about one kernel: is it a global function, and the size of each parameter
// by ordinal, from the kernel's .nv.info attributes.
struct KernelInfo {
    unsigned int machine = 0;
    unsigned int sm = 0;
    bool global_function = false;
    std::vector<unsigned int> param_sizes; // by ordinal
    unsigned int param_bank_size = 0;
};

// Reads the ELF header, collects all section headers, resolves their names, then takes the symbol
// and the parameters from the matching sections. An early return leaves the remaining fields at
// their defaults, so the caller's expectations fail instead of this function reporting an error.
KernelInfo read_kernel_info(const std::string &bytes, const std::string &kernel) {
    KernelInfo info;
    // A 64-bit ELF header takes 64 bytes, and a 2 in byte 4 marks the 64-bit class. The magic is
    // written as two literals because the E would otherwise be read as another hex digit of the
    // escape.
    if (bytes.size() < 64 ||
        bytes.compare(0, 4,
                      "\x7f"
                      "ELF") != 0 ||
        bytes[4] != 2)
        return info;
    info.machine = read_at<uint16_t>(bytes, 18);
    // The capability is taken from bits 8 to 15 of the ELF flags: a byte of 0x56 there gives 86.
    info.sm = (read_at<uint32_t>(bytes, 48) >> 8) & 0xFF;
    uint64_t shoff = read_at<uint64_t>(bytes, 40);
    uint16_t shentsize = read_at<uint16_t>(bytes, 58), shnum = read_at<uint16_t>(bytes, 60);
    uint16_t shstrndx = read_at<uint16_t>(bytes, 62);
    std::vector<Section> sections;
    for (uint16_t i = 0; i < shnum; i++) {
        uint64_t h = shoff + static_cast<uint64_t>(i) * shentsize;
        // The values follow the order of Section's members, not of the file: link sits at offset
        // 40 but comes last, after entsize at 56.
        sections.push_back({read_at<uint32_t>(bytes, h), "", read_at<uint32_t>(bytes, h + 4),
                            read_at<uint64_t>(bytes, h + 24), read_at<uint64_t>(bytes, h + 32),
                            read_at<uint64_t>(bytes, h + 56), read_at<uint32_t>(bytes, h + 40)});
    }
    // This index comes from the file and must be checked before it selects the section holding the
    // names.
    if (shstrndx >= sections.size())
        return info;
    auto c_string = [&](uint64_t off) {
        return off < bytes.size() ? std::string(bytes.c_str() + off) : std::string();
    };
    // Names need a second pass, because the string table's own header may come after the sections
    // it names.
    for (Section &s : sections)
        s.name = c_string(sections[shstrndx].offset + s.name_offset);

    for (const Section &s : sections) {
        // A symbol entry is 24 bytes in 64-bit ELF, and link is the index of the section that
        // holds the symbols' names.
        if (s.type == 2 /* SYMTAB */ && s.entsize == 24 && s.link < sections.size()) {
            for (uint64_t e = 0; e + 24 <= s.size; e += 24) {
                uint64_t sym = s.offset + e;
                std::string name = c_string(sections[s.link].offset + read_at<uint32_t>(bytes, sym));
                // The high four bits hold the binding and the low four the type, so a global
                // function has 0x12.
                uint8_t st_info = read_at<uint8_t>(bytes, sym + 4);
                if (name == kernel && (st_info >> 4) == 1 /* GLOBAL */ && (st_info & 0xF) == 2 /* FUNC */)
                    info.global_function = true;
            }
        }
        if (s.name == ".nv.info." + kernel) {
            // attributes: format byte, attribute byte, then a 2-byte value or a 2-byte size and data
            for (uint64_t p = s.offset; p + 4 <= s.offset + s.size;) {
                uint8_t format = read_at<uint8_t>(bytes, p), attribute = read_at<uint8_t>(bytes, p + 1);
                uint16_t value = read_at<uint16_t>(bytes, p + 2);
                if (format != 0x04) {      // no data follows
                    if (attribute == 0x19) // CBANK_PARAM_SIZE
                        info.param_bank_size = value;
                    p += 4;
                    continue;
                }
                // The 12 bytes of data are a 4-byte index, a 2-byte ordinal, a 2-byte offset and 4
                // bytes of flags. Counted from p, behind the 4-byte head, the ordinal is at 8 and
                // the flags at 12.
                if (attribute == 0x17 && value >= 12) { // KPARAM_INFO: index, ordinal, offset, flags
                    uint16_t ordinal = read_at<uint16_t>(bytes, p + 8);
                    uint32_t flags = read_at<uint32_t>(bytes, p + 12);
                    // Growing on demand lets the records come in any order. An ordinal without a
                    // record keeps size 0, which cannot pass for a pointer.
                    if (info.param_sizes.size() <= ordinal)
                        info.param_sizes.resize(ordinal + 1u, 0);
                    // The size sits above bit 18: flags of 0x200000 mean 8 bytes.
                    info.param_sizes[ordinal] = flags >> 18;
                }
                // The size does not include the head, so a record with 12 bytes of data moves p by
                // 16.
                p += 4 + value;
            }
        }
    }
    return info;
}

// Splits the list at commas and drops empty pieces. A list without names gives an empty vector,
// which the CudaCubins fixture treats as a build without device code.
std::vector<std::string> built_archs() {
    std::vector<std::string> archs;
    std::stringstream list(ZYL_CUBIN_ARCHS);
    for (std::string a; std::getline(list, a, ',');)
        if (!a.empty())
            archs.push_back(a);
    return archs;
}

// What is wrong with a ptxas -v report of the kernel build, or "" when it shows no spilling. Every
// function's figures count, and a report without figures fails too: a changed format must not pass.
std::string ptxas_report_fault(const std::string &report) {
    if (report.find("Compiling entry function 'Zylhash_hash'") == std::string::npos)
        return "no entry function Zylhash_hash in the report";
    int figures = 0;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        unsigned long stack = 0, stores = 0, loads = 0;
        // The leading space in the format matches any indentation. Lines of another form convert
        // fewer than three numbers and are passed over.
        if (sscanf(line.c_str(), " %lu bytes stack frame, %lu bytes spill stores, %lu bytes spill loads",
                   &stack, &stores, &loads) != 3)
            continue;
        figures++;
        // The stack frame alone is no fault: 64 bytes of frame with no stores and no loads passes.
        if (stores != 0 || loads != 0)
            return "spills: " + line;
    }
    return figures ? "" : "no spill figures in the report";
}

// One file the build put beside the cubins; false when it is not there.
bool read_cubin_dir_file(const std::string &name, std::string *bytes) {
    std::ifstream in(std::string(ZYL_CUBIN_DIR) + "/" + name, std::ios::binary);
    if (!in)
        return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// The built capabilities; a build without nvcc has no device code to look at.
class CudaCubins : public ::testing::Test {
  protected:
    void SetUp() override {
        archs = built_archs();
        // A skip in SetUp keeps the test body from running, so the loops below never pass merely
        // because there was nothing to visit.
        if (archs.empty())
            GTEST_SKIP() << "built without nvcc: no device code";
    }
    std::vector<std::string> archs;
};

} // namespace

TEST_F(CudaCubins, EachExportsZylhashHashWithSixPointerParameters) {
    for (const std::string &arch : archs) {
        const std::string path = "zylhash_sm_" + arch + ".cubin";
        std::string bytes;
        ASSERT_TRUE(read_cubin_dir_file(path, &bytes)) << path;
        KernelInfo info = read_kernel_info(bytes, "Zylhash_hash");
        EXPECT_EQ(info.machine, 190u) << path; // EM_CUDA
        // The capability read from the file is compared with the one in its name, which catches a
        // cubin stored under the wrong name.
        EXPECT_EQ(std::to_string(info.sm), arch) << path;
        EXPECT_TRUE(info.global_function) << path;
        // Comparing whole vectors checks the count as well as the sizes, so a seventh parameter
        // fails too. The bank size below must agree: 6 x 8 = 48.
        EXPECT_EQ(info.param_sizes, std::vector<unsigned int>(6, 8)) << path;
        EXPECT_EQ(info.param_bank_size, 48u) << path;
    }
}

TEST(CudaPtxasReport, SpillCheck) {
    const std::string head = "ptxas info    : Compiling entry function 'Zylhash_hash' for 'sm_86'\n"
                             "ptxas info    : Function properties for Zylhash_hash\n";
    const struct {
        std::string report;
        bool clean;
    } cases[] = {
        {head + "    0 bytes stack frame, 0 bytes spill stores, 0 bytes spill loads\n", true},
        {head + "    64 bytes stack frame, 0 bytes spill stores, 0 bytes spill loads\n", true},
        {head + "    8 bytes stack frame, 8 bytes spill stores, 0 bytes spill loads\n", false},
        {head + "    8 bytes stack frame, 0 bytes spill stores, 16 bytes spill loads\n", false},
        // a called function that spills counts as much as the kernel
        {head + "    0 bytes stack frame, 0 bytes spill stores, 0 bytes spill loads\n"
                "ptxas info    : Function properties for helper\n"
                "    24 bytes stack frame, 24 bytes spill stores, 24 bytes spill loads\n",
         false},
        {head + "ptxas info    : Used 64 registers\n", false},
        {"ptxas info    : Function properties for other\n"
         "    0 bytes stack frame, 0 bytes spill stores, 0 bytes spill loads\n",
         false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ptxas_report_fault(c.report).empty(), c.clean) << c.report;
}

// The build keeps ptxas's report beside every cubin; none may show spilling.
TEST_F(CudaCubins, NoCapabilitySpills) {
    for (const std::string &arch : archs) {
        const std::string path = "zylhash_sm_" + arch + ".ptxas.txt";
        std::string report;
        // A missing file does not end the loop, so the other capabilities are still checked.
        EXPECT_TRUE(read_cubin_dir_file(path, &report)) << "missing report " << path;
        EXPECT_EQ(ptxas_report_fault(report), "") << path;
    }
}
