// The OpenCL backend on the machine's real OpenCL platform (PoCL's CPU device stands in for a GPU
// through the device-type seam): discovery, the kernel build, work sizes, batches, and the
// kernel's hashes against the host's proof of work.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "datatypes.h"
#include "fixtures/golden_hashes.h"
#include "miner-zylhash.h"
#include "opencl-host.h"
#include "pool_fixture.h"
#include "reporting.h"
#include "stratum.h"
#include "target.h"
#include "test_support.h"
#include "zylhash.h"
#include "zylhash_cl.h"
#include "zylminer.h"

// PoCL keeps some allocations until the process ends; those are its own, not ours.
extern "C" const char *__lsan_default_suppressions() {
    // LeakSanitizer looks this function up by its exact name when the process ends and drops each
    // leak whose stack matches a "leak:" pattern. An OpenCL object that a test forgets to release
    // is allocated inside these libraries too, so the leak check does not show it; releases have
    // to be checked by reading the test.
    return "leak:libpocl\nleak:libOpenCL\nleak:libLLVM\nleak:libclang\nleak:libhwloc\n";
}

namespace {

// Every build in these tests passes this array together with a literal count of 1, so an added
// extension is looked at only after the count is raised in each of those calls.
const char *required_extensions[] = {"cl_khr_fp64"};

// The device is fed from header and timestamp, the host from state, so all three must describe the
// same job; make_job is the one place that fills them. The unique_ptr makes a Job movable but not
// copyable.
struct Job {
    uint8_t header[32];
    int64_t timestamp;
    std::unique_ptr<State> state; // the matrix and header, for the host's hashes
};

// The matrix depends on the header alone, so two jobs that differ only in their timestamp share
// it. The header goes into the state before the matrix is generated because the generator reads it
// from there.
Job make_job(const uint8_t header[32], int64_t timestamp) {
    Job job;
    memcpy(job.header, header, 32);
    job.timestamp = timestamp;
    job.state = std::make_unique<State>();
    memcpy(job.state->PrevHeader, header, 32);
    job.state->Timestamp = timestamp;
    generateZylhashMatrix(job.state->PrevHeader, job.state->mat);
    return job;
}

// Gives the same job for the same seed on every run, so a failing nonce can be reproduced. Each
// byte comes from bits 16 to 23 of a linear congruential step, since the lowest bits of such a
// generator repeat after very few steps. Seed 0, for instance, starts at x = 1, steps to
// 0x41C67EA6 and gives 0xC6 as its first byte.
Job make_job_from_seed(uint32_t seed, int64_t timestamp) {
    uint8_t header[32];
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : header) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return make_job(header, timestamp);
}

// The host's proof-of-work hash of one nonce.
void host_hash(const Job &job, uint64_t nonce, uint8_t out[32]) {
    // Works on a copy, because the nonce has to be written into the state and the job is shared
    // with other calls. The copy lives on the heap since the state carries a 64 x 64 matrix of
    // doubles, 32 KiB.
    auto state = std::make_unique<State>(*job.state);
    state->Nonce = nonce;
    CalculateProofOfWorkValue(state.get(), out);
}

// Host hashes of count consecutive nonces (modulo 2^64), spread over a few threads.
std::vector<uint8_t> host_hashes(const Job &job, uint64_t start, size_t count) {
    std::vector<uint8_t> out(count * 32);
    // BLAKE3 detects the CPU's features lazily into an unguarded global: let this thread do it first.
    uint8_t warm_up[32];
    host_hash(job, start, warm_up);
    // hardware_concurrency() may return 0 when the number is unknown; the outer max still leaves
    // one worker then, and the min caps a large machine at eight.
    unsigned workers = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; w++) {
        // The worker number is captured by value because the loop changes it while threads start.
        // Everything else is captured by reference, which holds only because all threads are
        // joined before the function returns.
        threads.emplace_back([&, w] {
            auto state = std::make_unique<State>(*job.state);
            // Each worker strides through the range: with 8 workers and 64 nonces, worker 3 hashes
            // 3, 11, 19 and so on up to 59. No two workers write the same 32-byte slot, so the
            // output needs no lock.
            for (size_t i = w; i < count; i += workers) {
                state->Nonce = start + i;
                CalculateProofOfWorkValue(state.get(), &out[i * 32]);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    return out;
}

// A hash read little-endian, as the big-endian target that it exactly meets.
void target_of_hash(const uint8_t hash[32], uint8_t target[32]) {
    // The hash keeps its most significant byte last and the target has it first, so hash[31]
    // becomes target[0]. Used with the smallest hash of a batch, this makes a target that the
    // batch meets at one nonce only, provided that no two hashes are equal.
    for (int i = 0; i < 32; i++)
        target[i] = hash[31 - i];
}

// Index of the smallest hash (as a little-endian number) among count hashes.
size_t smallest_hash(const std::vector<uint8_t> &hashes, size_t count) {
    // Equal hashes keep the earlier index, and a count of 0 or 1 returns 0 without a comparison.
    size_t best = 0;
    for (size_t i = 1; i < count; i++) {
        // Byte 31 is the most significant, so the comparison runs downwards from it.
        for (int b = 31; b >= 0; b--) {
            uint8_t x = hashes[i * 32 + b], y = hashes[best * 32 + b];
            if (x != y) {
                if (x < y)
                    best = i;
                // The first differing byte settles the order whichever way it falls; going on to
                // lower bytes would let a less significant one overrule it.
                break;
            }
        }
    }
    return best;
}

// An empty area counts as all zero, so a size that works out to 0 would make the check pass
// without looking at anything.
bool all_zero(const void *p, size_t n) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return std::all_of(b, b + n, [](uint8_t v) { return v == 0; });
}

// The buffer starts out zeroed, so a query that fails yields an empty name rather than stray
// bytes.
std::string device_name_of(cl_device_id device) {
    char name[256] = {0};
    clGetDeviceInfo(device, CL_DEVICE_NAME, sizeof name, name, nullptr);
    return name;
}

struct Captured {
    std::string out, err;
};

// Runs f with stdout and stderr redirected at the level of the file descriptors, so lines from
// other threads and from the OpenCL runtime are caught as well. Text still buffered is flushed
// before the redirection, or it would land in the capture, and again after f, or it would be
// missing from it. Captures cannot be nested, and an ASSERT inside f leaves only f, not the test
// that called capture.
template <typename F> Captured capture(F &&f) {
    fflush(stdout);
    fflush(stderr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    fflush(stdout);
    fflush(stderr);
    Captured c;
    c.out = testing::internal::GetCapturedStdout();
    c.err = testing::internal::GetCapturedStderr();
    return c;
}

// A context with just the configuration that the backend reads. PoCL refuses the driver-specific
// "-O2", so the default build here gives empty options (the default text has its own test).
struct TestContext {
    // The context holds a pointer to this member, so a TestContext has to stay where it was
    // constructed: moved, its context would still point at the old object's configuration. As
    // config is declared first it is also destroyed last, after the context.
    ZylminerConfig config{};
    std::unique_ptr<StratumContext> ctx = std::make_unique<StratumContext>();
    TestContext() {
        config.opencl_optimization_level = 2;
        config.gpu_work_multiplier = 1;
        // An empty text and a null pointer mean different things here: empty is a choice of no
        // options, null lets the optimisation level supply them. The cast is needed because the
        // field is not const; a literal must never be written to or freed.
        config.build_options = const_cast<char *>("");
        ctx->config = &config;
    }
};

// Discovery over every device type, so the CPU device counts.
OpenCLResources *discover(StratumContext *ctx, cl_uint *count) {
    // The device type is a process-wide setting, so it is put back to GPU right after the call;
    // otherwise a later test that expects the normal GPU-only search would find PoCL's device. The
    // caller owns the returned array and hands it to cleanup_all_opencl_gpus with the count.
    opencl_set_device_type_for_tests(CL_DEVICE_TYPE_ALL);
    OpenCLResources *res = initalize_all_opencl_gpus(ctx, count);
    opencl_set_device_type_for_tests(CL_DEVICE_TYPE_GPU);
    return res;
}

// The kernel text plus a test entry that writes the hash of every nonce, so whole ranges of device
// hashes can be compared with the host's through the text's own functions.
const char *all_hashes_kernel = R"CL(
__kernel void zylhash_test_hashes(const ulong start_nonce, __global const uchar *previous_header,
                                  __global const long *timestamp, MATRIX_SPACE const double *matrix,
                                  __global uchar *hashes) {
    ulong gid = get_global_id(0);
    uint header[8];
    load_header(header, previous_header);
    uint hash[8];
    zylhash_pow(header, timestamp[0], matrix, start_nonce + gid, hash);
    store_hash(hashes + gid * 32, hash);
}
)CL";

// A program built next to the device's own (same context and queue); releases only what it built.
struct ExtraProgram {
    // The tests fill this in a fixed order: copy the whole device record, set program and kernel
    // to null, then build. Without the two nulls a failed build would leave the suite's own
    // handles in the copy, and the destructor would release them a second time. Context, queue and
    // buffers in the copy are borrowed, so the object must be gone before the device is cleaned
    // up.
    OpenCLResources res{};
    ~ExtraProgram() {
        if (res.kernel)
            clReleaseKernel(res.kernel);
        if (res.program)
            clReleaseProgram(res.program);
    }
};

// Device, production kernel and hash-dumping kernel are built once per suite and shared through
// the static members, because building is slow. A test that needs other sizes, options or kernels
// works on a copy of the record and leaves res as it found it. The miner thread's fixture derives
// from this class, so googletest runs the suite set-up and tear-down once more for that suite.
class OpenCLBatch : public ::testing::Test {
  protected:
    static TestContext *tc;
    static OpenCLResources *res;
    static cl_uint count;
    static ExtraProgram *all_hashes;
    static std::vector<double> device_terms(const std::vector<double> &inputs);

    static void SetUpTestSuite() {
        tc = new TestContext();
        res = discover(tc->ctx.get(), &count);
        ASSERT_NE(res, nullptr);
        ASSERT_EQ(count, 1u);
        ASSERT_EQ(compile_opencl_kernel_from_xxd_header(tc->ctx.get(), res, Zylhash_cl, Zylhash_cl_len,
                                                        "Zylhash_hash", required_extensions, 1),
                  CL_SUCCESS);
        // The embedded text is taken with its explicit length, so it needs no terminating zero.
        // Appending the test entry to the whole text puts load_header, zylhash_pow and store_hash
        // in the same program, and the comparison therefore runs the very functions the miner
        // uses.
        std::string text(reinterpret_cast<const char *>(Zylhash_cl), Zylhash_cl_len);
        text += all_hashes_kernel;
        all_hashes = new ExtraProgram();
        // Copied after the first build, so the copy holds the production program and kernel until
        // the next two lines clear them. Both programs then share one context, one queue and one
        // set of input buffers.
        all_hashes->res = *res;
        all_hashes->res.program = nullptr;
        all_hashes->res.kernel = nullptr;
        ASSERT_EQ(compile_opencl_kernel_from_xxd_header(
                      tc->ctx.get(), &all_hashes->res, reinterpret_cast<const unsigned char *>(text.data()),
                      static_cast<unsigned int>(text.size()), "zylhash_test_hashes", required_extensions, 1),
                  CL_SUCCESS);
    }

    static void TearDownTestSuite() {
        // The extra program goes first, while the context it was built in is still held by the
        // device record. Clearing the pointers matters because a derived suite sets the same
        // static members up again.
        delete all_hashes;
        all_hashes = nullptr;
        cleanup_all_opencl_gpus(res, count);
        res = nullptr;
        delete tc;
        tc = nullptr;
    }

    // Device hashes of count consecutive nonces through the test entry.
    static std::vector<uint8_t> device_hashes(const Job &job, uint64_t start, size_t count,
                                              cl_kernel k = nullptr) {
        // Sends the job to the device, runs one work item per nonce and returns 32 bytes for each,
        // with the hash of start + i at offset 32 * i. Unlike the production kernel it yields a
        // hash for nonce 0 too, and it compares nothing with a target.
        std::vector<uint8_t> out(count * 32);
        cl_int err = CL_SUCCESS;
        cl_mem hashes = clCreateBuffer(res->context, CL_MEM_WRITE_ONLY, out.size(), nullptr, &err);
        EXPECT_EQ(err, CL_SUCCESS);
        std::vector<double> flat(64 * 64);
        // The matrix is copied as 64 * 64 consecutive doubles, row after row, which is how the
        // kernel indexes its flat pointer.
        memcpy(flat.data(), job.state->mat, flat.size() * sizeof(double));
        cl_long ts = job.timestamp;
        cl_ulong start_arg = start;
        cl_command_queue q = res->queue;
        // The writes are blocking, so the data has reached the device before the kernel is
        // enqueued. That ordering is needed because the queue itself promises none.
        err = clEnqueueWriteBuffer(q, res->previous_header_buf, CL_TRUE, 0, 32, job.header, 0, nullptr,
                                   nullptr);
        // OpenCL errors are negative and success is 0, so OR-ing the results stays non-zero once
        // any call has failed. The combined number names no particular error, though: -30 and -36
        // together read as -2.
        err |= clEnqueueWriteBuffer(q, res->timestamp_buf, CL_TRUE, 0, 8, &ts, 0, nullptr, nullptr);
        err |= clEnqueueWriteBuffer(q, res->matrix_buf, CL_TRUE, 0, flat.size() * sizeof(double), flat.data(),
                                    0, nullptr, nullptr);
        if (!k)
            k = all_hashes->res.kernel;
        err |= clSetKernelArg(k, 0, sizeof start_arg, &start_arg);
        err |= clSetKernelArg(k, 1, sizeof(cl_mem), &res->previous_header_buf);
        err |= clSetKernelArg(k, 2, sizeof(cl_mem), &res->timestamp_buf);
        err |= clSetKernelArg(k, 3, sizeof(cl_mem), &res->matrix_buf);
        err |= clSetKernelArg(k, 4, sizeof(cl_mem), &hashes);
        // A local size must divide the global size, so 256 is passed only for multiples of it:
        // 32768 nonces make 128 groups. For the single nonce of a golden row or the 64 of the wrap
        // test the runtime picks the size itself.
        size_t gws = count, lws = 256;
        err |= clEnqueueNDRangeKernel(q, k, 1, nullptr, &gws, count % 256 == 0 ? &lws : nullptr, 0, nullptr,
                                      nullptr);
        // The queue may run out of order; nothing here is chained by events.
        err |= clFinish(q);
        err |= clEnqueueReadBuffer(q, hashes, CL_TRUE, 0, out.size(), out.data(), 0, nullptr, nullptr);
        // A failure is recorded but the buffer is still returned; it then holds zeros or partial
        // data, and the caller's comparison fails as well.
        EXPECT_EQ(err, CL_SUCCESS);
        clReleaseMemObject(hashes);
        return out;
    }

    static cl_int run(OpenCLResources *r, const Job &job, const uint8_t target[32], uint64_t start,
                      size_t gws, size_t lws, OpenCLResult *result) {
        // Takes the sizes after the target and start, while the production call wants them before
        // the header; keep this in mind when moving a call from one form to the other.
        return run_opencl_zylhash_kernel(r, gws, lws, job.header, target, job.state->mat, job.timestamp,
                                         start, result);
    }
};

TestContext *OpenCLBatch::tc = nullptr;
OpenCLResources *OpenCLBatch::res = nullptr;
cl_uint OpenCLBatch::count = 0;
ExtraProgram *OpenCLBatch::all_hashes = nullptr;

// Read as a 256-bit big-endian number this is the largest value, so no hash can exceed it and
// every non-zero nonce is a share. The zero target below is its opposite: nothing but an all-zero
// hash could meet it.
const uint8_t max_target[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t zero_target[32] = {0};

// Every row of the golden table, through the text's hash of one nonce and, where the nonce can be
// reported (not 0), through the kernel itself with a target that every hash meets.
TEST_F(OpenCLBatch, KernelReproducesTheGoldenTable) {
    for (const GoldenHash &g : golden_hashes) {
        auto header = bytes_of_hex(g.header_hex);
        Job job = make_job(header.data(), g.timestamp);
        auto device = device_hashes(job, g.nonce, 1);
        EXPECT_EQ(hex_of(device.data(), 32), g.hash_hex)
            << g.header_hex << " " << g.timestamp << " " << g.nonce;
        if (g.nonce == 0)
            continue;
        OpenCLResult result;
        // The result is filled with a non-zero pattern first, so zeros found afterwards must have
        // come from the device and not from an untouched host buffer.
        memset(&result, 0xAB, sizeof result);
        ASSERT_EQ(run(res, job, max_target, g.nonce, 1, 1, &result), CL_SUCCESS);
        EXPECT_EQ(result.nonce, g.nonce);
        EXPECT_EQ(hex_of(result.hash, 32), g.hash_hex)
            << g.header_hex << " " << g.timestamp << " " << g.nonce;
        // The nonce takes 8 bytes and the hash 32, so first_pass begins at byte 40 and the check
        // covers everything from there to the end of the structure.
        EXPECT_TRUE(all_zero(result.first_pass, sizeof result - 40)) << "the kernel writes only 40 bytes";
    }
}

// Device and host agree on every nonce of several jobs: random headers, the all-zero header (an
// all-zero matrix), a negative timestamp, and nonce ranges at 0, at 2^63 and across 2^64.
TEST_F(OpenCLBatch, KernelMatchesHostOnOneHundredThousandNonces) {
    ZYL_SKIP_WHERE_LIBRARY_DIFFERS();
    uint8_t zero_header[32] = {0};
    uint8_t ff_header[32];
    memset(ff_header, 0xFF, sizeof ff_header);
    struct Range {
        Job job;
        uint64_t start;
        size_t count;
    };
    // The counts add up to 106496 nonces, and each is a multiple of 256, so every launch uses the
    // fixed local size. The third range starts 16384 nonces before 2^64 and therefore runs 8192
    // nonces past the wrap. The fourth starts where a nonce treated as signed would turn negative,
    // and the fifth carries the largest 64-bit timestamp.
    std::vector<Range> ranges;
    ranges.push_back({make_job_from_seed(1, 1725374568455), 0, 32768});
    ranges.push_back({make_job_from_seed(2, 1725374568234), 0xc886c0a958f0857dull - 1000, 32768});
    ranges.push_back({make_job(zero_header, 0), ~0ull - 16383, 24576});
    ranges.push_back({make_job(ff_header, -1), 1ull << 63, 8192});
    ranges.push_back({make_job_from_seed(3, 0x7FFFFFFFFFFFFFFFll), 0x5555555555555555ull, 8192});
    size_t total = 0;
    for (const Range &r : ranges) {
        auto device = device_hashes(r.job, r.start, r.count);
        auto host = host_hashes(r.job, r.start, r.count);
        size_t mismatches = 0;
        for (size_t i = 0; i < r.count; i++) {
            if (memcmp(&device[i * 32], &host[i * 32], 32) != 0) {
                // The counter rises for every mismatch, but only the first five are printed; a
                // broken kernel would otherwise write tens of thousands of lines.
                if (mismatches++ < 5)
                    ADD_FAILURE() << "nonce " << r.start + i << ": device " << hex_of(&device[i * 32], 32)
                                  << " host " << hex_of(&host[i * 32], 32);
            }
        }
        EXPECT_EQ(mismatches, 0u) << "of " << r.count << " nonces from " << r.start;
        total += r.count;
    }
    // Guards the test itself: shrinking a range below the number promised in the test's name fails
    // here.
    EXPECT_GE(total, 100000u);
}

// MediumComplexNonLinear, IntermediateComplexNonLinear and ForComplex of the text at each input,
// three values an input; empty (after a failure) where the test kernel does not build or run.
std::vector<double> OpenCLBatch::device_terms(const std::vector<double> &inputs) {
    // Work item i owns the three slots from 3 * i, so input 2 fills out[6], out[7] and out[8] in
    // the order Medium, Intermediate, ForComplex. The callers index the returned vector in the
    // same way.
    static const char terms_kernel[] = R"CL(
__kernel void zylhash_test_terms(__global const double *x, __global double *out) {
    size_t i = get_global_id(0);
    out[3 * i] = MediumComplexNonLinear(x[i]);
    out[3 * i + 1] = IntermediateComplexNonLinear(x[i]);
    out[3 * i + 2] = ForComplex(x[i]);
}
)CL";
    // Being a local object, this releases the extra program on every return path, the failed build
    // included.
    ExtraProgram terms;
    terms.res = *res;
    terms.res.program = nullptr;
    terms.res.kernel = nullptr;
    std::string text(reinterpret_cast<const char *>(Zylhash_cl), Zylhash_cl_len);
    text += terms_kernel;
    if (compile_opencl_kernel_from_xxd_header(tc->ctx.get(), &terms.res,
                                              reinterpret_cast<const unsigned char *>(text.data()),
                                              static_cast<unsigned int>(text.size()), "zylhash_test_terms",
                                              required_extensions, 1) != CL_SUCCESS) {
        ADD_FAILURE() << "the test kernel does not build";
        return {};
    }
    cl_int err = CL_SUCCESS;
    // CL_MEM_COPY_HOST_PTR copies the inputs while the buffer is created, so the host vector is
    // never written through the cast pointer and is not needed by the device afterwards.
    cl_mem in = clCreateBuffer(res->context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR,
                               inputs.size() * sizeof(double), const_cast<double *>(inputs.data()), &err);
    std::vector<double> out(3 * inputs.size());
    cl_mem values = clCreateBuffer(res->context, CL_MEM_WRITE_ONLY, out.size() * sizeof(double), nullptr, &err);
    // The handles are tested rather than err, because the second creation overwrites the first
    // one's code. Whichever buffer does exist is released before giving up.
    if (!in || !values) {
        ADD_FAILURE() << "no buffers: " << err;
        if (in)
            clReleaseMemObject(in);
        if (values)
            clReleaseMemObject(values);
        return {};
    }
    err = clSetKernelArg(terms.res.kernel, 0, sizeof(cl_mem), &in);
    err |= clSetKernelArg(terms.res.kernel, 1, sizeof(cl_mem), &values);
    size_t gws = inputs.size();
    // No local size is given, since the callers pass anything from 4 to 16384 inputs.
    err |= clEnqueueNDRangeKernel(res->queue, terms.res.kernel, 1, nullptr, &gws, nullptr, 0, nullptr, nullptr);
    err |= clFinish(res->queue);
    err |= clEnqueueReadBuffer(res->queue, values, CL_TRUE, 0, out.size() * sizeof(double), out.data(), 0,
                               nullptr, nullptr);
    // The buffers are released before the error is looked at, so the failing path and the normal
    // one free them alike.
    clReleaseMemObject(in);
    clReleaseMemObject(values);
    if (err != CL_SUCCESS) {
        ADD_FAILURE() << "the test kernel did not run: " << err;
        return {};
    }
    return out;
}

// The nonlinear families as the text computes them, against the host's C library: the hashes above
// almost never give an argument outside the range-specialised sine and cosine, so their hand-over
// to the general routines is checked here, at the edges of that range and across every exponent.
TEST_F(OpenCLBatch, NonlinearTermsMatchTheHostInsideAndOutsideTheSpecialisedRange) {
    ZYL_SKIP_WHERE_LIBRARY_DIFFERS();
    // Besides ordinary arguments the list holds pairs made of a limit and the next double below
    // it, so both sides of a hand-over are tried at the closest possible distance.
    std::vector<double> inputs = {0.0, 1.0, 0.126, 0.855469, 2.426265, 1.5707963267948966, 4.71238898038469,
                                  105414349.0, std::nextafter(105414350.0, 0.0), 105414350.0, 0x1p51,
                                  std::nextafter(0x1p51, 0.0), 6.5e16, 1.12e17, std::nextafter(0x1p74, 0.0),
                                  0x1p74, 1e20, 1e300};
    // The fixed seed repeats the same inputs from run to run with one standard library. The
    // distributions are not specified bit for bit, so another library may draw different ones from
    // the same seed.
    std::mt19937_64 rng(15);
    std::uniform_real_distribution<double> mantissa(1.0, 2.0);
    std::uniform_int_distribution<int> exponent(-4, 80);
    // ldexp scales a mantissa from 1 up to 2 by a power of two, so every exponent from -4 to 80 is
    // equally likely; a plain uniform draw over the same span would almost never give a small
    // argument. A mantissa of 1.5 with exponent 3, for example, gives 12. All of these inputs are
    // positive.
    while (inputs.size() < 16384)
        inputs.push_back(std::ldexp(mantissa(rng), exponent(rng)));

    const std::vector<double> out = device_terms(inputs);
    // device_terms returns an empty vector after a failure, so the test must stop here before it
    // indexes the result.
    ASSERT_EQ(out.size(), 3 * inputs.size());
    size_t mismatches = 0;
    for (size_t i = 0; i < inputs.size(); i++) {
        const double x = inputs[i];
        const double host[3] = {MediumComplexNonLinear(x), IntermediateComplexNonLinear(x), ForComplex(x)};
        for (int f = 0; f < 3; f++) {
            // The comparison is of bits, not values: a difference in the last place or in the sign
            // of a zero counts. memcmp stands first in the condition so that matches do not raise
            // the counter.
            if (memcmp(&out[3 * i + f], &host[f], sizeof(double)) != 0 && mismatches++ < 5)
                ADD_FAILURE() << "family " << f << " of " << x << ": device " << out[3 * i + f] << " host "
                              << host[f];
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

// ForComplex's fallback for a value that is not finite, which the matrix step never produces: the
// host's 0, for every argument that makes one.
TEST_F(OpenCLBatch, ForComplexFallsBackToTheHostsZero) {
    // Only the third value of each triple is compared, because the fallback belongs to ForComplex.
    // The byte comparison ties the device to the host's exact zero, sign included, while the check
    // against 0.0 makes sure that the host gives a zero at all.
    const std::vector<double> inputs = {NAN, -NAN, INFINITY, -INFINITY};
    const std::vector<double> out = device_terms(inputs);
    ASSERT_EQ(out.size(), 3 * inputs.size());
    for (size_t i = 0; i < inputs.size(); i++) {
        const double host = ForComplex(inputs[i]);
        EXPECT_EQ(memcmp(&out[3 * i + 2], &host, sizeof host), 0)
            << inputs[i] << ": device " << out[3 * i + 2] << " host " << host;
        EXPECT_EQ(host, 0.0) << inputs[i];
    }
}

// A nonce of 0 in the result is how a batch says that it found nothing, so leftovers of an earlier
// batch or of the caller's memory must not survive. The pattern written beforehand shows whether
// the whole structure was replaced.
TEST_F(OpenCLBatch, NoShareLeavesTheWholeResultZero) {
    Job job = make_job_from_seed(4, 1725374568455);
    OpenCLResult result;
    memset(&result, 0xAB, sizeof result);
    ASSERT_EQ(run(res, job, zero_target, 1000, 4096, 256, &result), CL_SUCCESS);
    EXPECT_TRUE(all_zero(&result, sizeof result));
}

// With the largest target all 4096 work items have a share and compete for the one result slot.
// Which one wins may vary, so any nonce from 5000 to 9095 is accepted, but the hash must belong to
// that same nonce. A nonce from one item with the hash of another would fail here, and three
// launches give such a mix more chances to appear.
TEST_F(OpenCLBatch, SeveralSharesReportOneNonceWithItsOwnHash) {
    Job job = make_job_from_seed(5, 1725374568455);
    const uint64_t start = 5000;
    for (int launch = 0; launch < 3; launch++) {
        OpenCLResult result;
        memset(&result, 0, sizeof result);
        ASSERT_EQ(run(res, job, max_target, start, 4096, 256, &result), CL_SUCCESS);
        EXPECT_GE(result.nonce, start);
        EXPECT_LT(result.nonce, start + 4096);
        uint8_t expected[32];
        host_hash(job, result.nonce, expected);
        EXPECT_EQ(hex_of(result.hash, 32), hex_of(expected, 32)) << "nonce " << result.nonce;
        EXPECT_TRUE(all_zero(result.first_pass, sizeof result - 40));
    }
}

// Even when the hash of nonce 0 meets the target, the result stays empty, since a reported 0 could
// not be told from no share at all. The single work item leaves no other nonce that could fill the
// slot.
TEST_F(OpenCLBatch, NonceZeroIsNeverReported) {
    Job job = make_job_from_seed(6, 1725374568455);
    OpenCLResult result;
    memset(&result, 0xAB, sizeof result);
    ASSERT_EQ(run(res, job, max_target, 0, 1, 1, &result), CL_SUCCESS);
    EXPECT_TRUE(all_zero(&result, sizeof result));
}

// The target that exactly one nonce of the batch meets picks out which nonces the batch tried:
// start + global id, wrapping past 2^64 to 0 and up.
TEST_F(OpenCLBatch, BatchAcrossTwoToTheSixtyFourWraps) {
    Job job = make_job_from_seed(7, 1725374568455);
    // Global ids 0 to 7 reach 2^64 - 8 up to 2^64 - 1, id 8 is nonce 0, and ids 9 to 63 are nonces
    // 1 to 55.
    const uint64_t start = ~0ull - 7; // 8 nonces before the wrap, 56 after
    const size_t gws = 64;
    auto hashes = host_hashes(job, start, gws);
    // Nonce 0 is never reported; leave it out of the search.
    memset(&hashes[8 * 32], 0xFF, 32);
    // Slot 8 now holds the largest possible value, so the search cannot choose nonce 0, which the
    // kernel would refuse to report.
    size_t best = smallest_hash(hashes, gws);
    uint8_t target[32];
    target_of_hash(&hashes[best * 32], target);
    OpenCLResult result;
    memset(&result, 0, sizeof result);
    ASSERT_EQ(run(res, job, target, start, gws, 8, &result), CL_SUCCESS);
    // The sum wraps just like the device's: were the smallest hash at index 10, the expected nonce
    // would be 2.
    EXPECT_EQ(result.nonce, start + best);
    EXPECT_EQ(hex_of(result.hash, 32), hex_of(&hashes[best * 32], 32));
    // The host hashes are computed afresh because slot 8 of the first set was overwritten. The
    // test entry does hash nonce 0, so all 64 can be compared here.
    auto device = device_hashes(job, start, gws);
    auto host = host_hashes(job, start, gws);
    EXPECT_EQ(device, host);
}

// With PAL defined the work item's nonce comes from its group and local index; the same nonces
// are tried, so the same single share is found.
TEST_F(OpenCLBatch, PalBuildTriesTheSameNonces) {
    Job job = make_job_from_seed(8, 1725374568455);
    const uint64_t start = 123456789;
    // 256 work items in groups of 16: an item with local index 5 in group 2 stands for offset 2 *
    // 16 + 5 = 37, the same as its global id. A wrong group size in that sum would skip some
    // nonces and try others twice.
    const size_t gws = 256, lws = 16;
    auto hashes = host_hashes(job, start, gws);
    size_t best = smallest_hash(hashes, gws);
    uint8_t target[32];
    target_of_hash(&hashes[best * 32], target);

    TestContext pal;
    pal.config.build_options = const_cast<char *>("-DPAL");
    ExtraProgram program;
    program.res = *res;
    program.res.program = nullptr;
    program.res.kernel = nullptr;
    ASSERT_EQ(compile_opencl_kernel_from_xxd_header(pal.ctx.get(), &program.res, Zylhash_cl, Zylhash_cl_len,
                                                    "Zylhash_hash", required_extensions, 1),
              CL_SUCCESS);
    // Both builds run the same batch; the ordinary one confirms that the target really singles out
    // this nonce, so a miss in the first pass points at the PAL arithmetic.
    for (OpenCLResources *r : {&program.res, res}) {
        OpenCLResult result;
        memset(&result, 0, sizeof result);
        ASSERT_EQ(run(r, job, target, start, gws, lws, &result), CL_SUCCESS);
        EXPECT_EQ(result.nonce, start + best);
        EXPECT_EQ(hex_of(result.hash, 32), hex_of(&hashes[best * 32], 32));
    }
}

TEST_F(OpenCLBatch, RefusedLocalSizeReturnsInvalidWorkGroupSize) {
    Job job = make_job_from_seed(9, 1725374568455);
    // Global and local size are equal, so divisibility cannot be the cause and only the device's
    // limit is exceeded.
    const size_t too_large = res->max_work_group_size * 2;
    OpenCLResult result;
    memset(&result, 0xAB, sizeof result);
    cl_int status = CL_SUCCESS;
    Captured c = capture([&] { status = run(res, job, max_target, 1, too_large, too_large, &result); });
    EXPECT_EQ(status, CL_INVALID_WORK_GROUP_SIZE);
    EXPECT_EQ(c.err, "Kernel execution failed for " + std::string(res->device_name) + ": -54\n");
    // A full copy of the pattern is compared, which shows that the host's result was not cleared
    // either: after a failure the caller must not read anything into it.
    uint8_t untouched[sizeof result];
    memset(untouched, 0xAB, sizeof untouched);
    EXPECT_EQ(memcmp(&result, untouched, sizeof result), 0) << "no read-back was enqueued";
    // The device's queue still works afterwards.
    memset(&result, 0, sizeof result);
    EXPECT_EQ(run(res, job, zero_target, 1, 256, 256, &result), CL_SUCCESS);
}

TEST_F(OpenCLBatch, InvalidPointersAreRefusedBeforeAnythingIsEnqueued) {
    Job job = make_job_from_seed(10, 1);
    OpenCLResult result;
    // Each row withholds one pointer. Without a device record there is no name to print, hence
    // "unknown"; with one, the message carries the device's own name. The matrix is a flag because
    // its pointer is taken from the job inside the loop.
    struct Case {
        OpenCLResources *record;
        const uint8_t *header;
        const uint8_t *target;
        bool matrix;
        OpenCLResult *result;
        std::string name;
    } cases[] = {
        {nullptr, job.header, max_target, true, &result, "unknown"},
        {res, nullptr, max_target, true, &result, res->device_name},
        {res, job.header, nullptr, true, &result, res->device_name},
        {res, job.header, max_target, false, &result, res->device_name},
        {res, job.header, max_target, true, nullptr, res->device_name},
    };
    for (const Case &k : cases) {
        cl_int status = CL_SUCCESS;
        Captured c = capture([&] {
            status = run_opencl_zylhash_kernel(k.record, 64, 64, k.header, k.target,
                                               k.matrix ? job.state->mat : nullptr, 0, 0, k.result);
        });
        EXPECT_EQ(status, CL_INVALID_VALUE);
        EXPECT_EQ(c.err, "Invalid input pointers for " + k.name + "\n");
    }
}

TEST_F(OpenCLBatch, WorkSizesFollowTheDeviceAndTheMultiplier) {
    size_t max_wg = 0;
    cl_uint units = 0;
    clGetDeviceInfo(res->device, CL_DEVICE_MAX_WORK_GROUP_SIZE, sizeof max_wg, &max_wg, nullptr);
    clGetDeviceInfo(res->device, CL_DEVICE_MAX_COMPUTE_UNITS, sizeof units, &units, nullptr);
    ASSERT_GT(max_wg, 0u);
    ASSERT_GT(units, 0u);
    // A multiplier below 1 is corrected in the configuration itself, not just for this
    // calculation, so later readers see 1 as well. With 4 compute units, a group size of 4096 and
    // multiplier 2, the global size is 4 * 4096 * 2 = 32768.
    struct Case {
        int multiplier;
        int multiplier_after;
    } cases[] = {{-5, 1}, {0, 1}, {1, 1}, {2, 2}};
    for (const Case &k : cases) {
        TestContext t;
        t.config.gpu_work_multiplier = k.multiplier;
        // The sizes are calculated into a copy, so the launches of other tests keep the values of
        // the shared record.
        OpenCLResources copy = *res;
        cl_int status = CL_SUCCESS;
        Captured c = capture([&] { status = calculate_work_sizes(t.ctx.get(), &copy); });
        ASSERT_EQ(status, CL_SUCCESS);
        EXPECT_EQ(t.config.gpu_work_multiplier, k.multiplier_after);
        EXPECT_EQ(copy.max_work_group_size, max_wg);
        EXPECT_EQ(copy.max_global_work_size, units * max_wg * static_cast<size_t>(k.multiplier_after));
        EXPECT_EQ(c.out, "Max local work size: " + std::to_string(max_wg) +
                             "\nMax global work size: " + std::to_string(copy.max_global_work_size) + "\n");
    }
    // Launches with both sizes need this: a global size that the local size does not divide is
    // refused by the runtime.
    EXPECT_EQ(res->max_global_work_size % res->max_work_group_size, 0u);
}

// The build options reach the compiler as configured: the failure line of a source that cannot
// build shows them. This runtime refuses every "-O%d": the default level's is dropped after one line
// and the build goes on without it, a level the user gave fails as it stands.
TEST_F(OpenCLBatch, BuildOptionsAreTheConfiguredTextOrTheOptimisationLevel) {
    // The missing operand makes every build fail whatever the options are, which is what brings
    // out the line with the options text. The length passed is sizeof minus 1, leaving out the
    // terminating zero.
    static const char broken[] = "__kernel void Zylhash_hash(__global int *x) { x[0] = ; }";
    // Grows to 601 characters, past the 511 that are kept. The cut falls inside one of the
    // repeated options, so the expected text has to be cut at the same character and not at a
    // space.
    std::string long_options = "-DPAL";
    while (long_options.size() < 600)
        long_options += " -DX";
    // A device whose constant buffers are smaller than the 32 KiB matrix gets the global-memory
    // switch after the options, also after a cut and after the default level is dropped.
    struct Case {
        // The first four fields go in and the last two are expected: shown is the options text of
        // the final failure line, after any drop or cut, and default_refused says whether the line
        // about building again must appear. A level counts as the default only when level_given is
        // false and there is no options text, even an empty one.
        const char *build_options;
        int level;
        bool level_given;
        cl_ulong constant_buffer; // 0: the device's own
        std::string shown;
        bool default_refused;
    } cases[] = {
        {nullptr, 2, false, 0, "", true},
        {nullptr, 2, true, 0, "-O2", false},
        {nullptr, 3, true, 0, "-O3", false},
        {"", 2, false, 0, "", false},
        {"-DPAL -cl-mad-enable", 2, true, 0, "-DPAL -cl-mad-enable", false},
        {"-O2", 2, false, 0, "-O2", false},
        {long_options.c_str(), 2, false, 0, long_options.substr(0, 511), false},
        {nullptr, 2, false, 32768, "", true},
        {nullptr, 2, false, 32767, "-DZYL_MATRIX_GLOBAL", true},
        {nullptr, 2, true, 32767, "-O2 -DZYL_MATRIX_GLOBAL", false},
        {"", 2, false, 16384, "-DZYL_MATRIX_GLOBAL", false},
        {long_options.c_str(), 2, false, 16384, long_options.substr(0, 511) + " -DZYL_MATRIX_GLOBAL", false},
    };
    // The only level that is ever dropped in the table is the default 2, so one fixed message
    // serves all cases.
    const std::string refused = "OpenCL build option '-O2' refused for " + std::string(res->device_name) +
                                "; building again without it\n";
    for (const Case &k : cases) {
        SCOPED_TRACE("options '" + std::string(k.build_options ? k.build_options : "(none)").substr(0, 30) +
                     "', level " + std::to_string(k.level) + (k.level_given ? " given" : ""));
        // The matrix takes 64 * 64 * 8 = 32768 bytes. A limit of exactly 32768 still holds it, and
        // 32767 is the first that adds the switch. Setting 0 goes back to what the device reports.
        opencl_set_max_constant_buffer_for_tests(k.constant_buffer);
        TestContext t;
        t.config.build_options = const_cast<char *>(k.build_options);
        t.config.opencl_optimization_level = k.level;
        t.config.opencl_optimization_level_given = k.level_given;
        ExtraProgram program;
        program.res = *res;
        program.res.program = nullptr;
        program.res.kernel = nullptr;
        cl_int status = CL_SUCCESS;
        Captured c = capture([&] {
            status = compile_opencl_kernel_from_xxd_header(
                t.ctx.get(), &program.res, reinterpret_cast<const unsigned char *>(broken), sizeof broken - 1,
                "Zylhash_hash", required_extensions, 1);
        });
        EXPECT_NE(status, CL_SUCCESS);
        // With the pointer cleared, the destructor of the extra program has nothing to release a
        // second time.
        EXPECT_EQ(program.res.program, nullptr) << "a failed build releases its program";
        // The compiler may print its own lines around ours.
        std::string line =
            "Build failed for " + std::string(res->device_name) + " with options '" + k.shown + "': ";
        EXPECT_NE(c.err.find(line), std::string::npos) << c.err;
        EXPECT_EQ(c.err.find(refused) != std::string::npos, k.default_refused) << c.err;
        // First and last occurrence being the same place means one line; the dropped attempt with
        // the default level must not print a failure of its own.
        EXPECT_EQ(c.err.find("Build failed"), c.err.rfind("Build failed")) << "one failure line: " << c.err;
        EXPECT_EQ(c.out, "Attempting to create kernel: Zylhash_hash\n");
    }
    // The limit is process-wide, so leaving it set would change the options of every later build.
    opencl_set_max_constant_buffer_for_tests(0);
}

// The kernel text built for a device with small constant buffers reads the matrix from global
// memory and still gives the host's hashes, through the kernel and through the test entry.
TEST_F(OpenCLBatch, GlobalMatrixBuildMatchesTheHost) {
    opencl_set_max_constant_buffer_for_tests(16384);
    // Both extra programs are built under the lowered limit: the production kernel for the share
    // path and the test entry for the comparison of whole hashes. Each switches the address space
    // of its matrix parameter by the same define.
    ExtraProgram kernel, entry;
    for (ExtraProgram *p : {&kernel, &entry}) {
        p->res = *res;
        p->res.program = nullptr;
        p->res.kernel = nullptr;
    }
    std::string text(reinterpret_cast<const char *>(Zylhash_cl), Zylhash_cl_len);
    text += all_hashes_kernel;
    ASSERT_EQ(compile_opencl_kernel_from_xxd_header(tc->ctx.get(), &kernel.res, Zylhash_cl, Zylhash_cl_len,
                                                    "Zylhash_hash", required_extensions, 1),
              CL_SUCCESS);
    ASSERT_EQ(compile_opencl_kernel_from_xxd_header(
                  tc->ctx.get(), &entry.res, reinterpret_cast<const unsigned char *>(text.data()),
                  static_cast<unsigned int>(text.size()), "zylhash_test_hashes", required_extensions, 1),
              CL_SUCCESS);
    opencl_set_max_constant_buffer_for_tests(0);
    // Asks the runtime which options the program was really built with. Matching hashes alone
    // would not show it, since a build with the matrix in constant memory gives the same ones.
    char options[512] = {0};
    ASSERT_EQ(clGetProgramBuildInfo(kernel.res.program, res->device, CL_PROGRAM_BUILD_OPTIONS, sizeof options,
                                    options, nullptr),
              CL_SUCCESS);
    EXPECT_STREQ(options, "-DZYL_MATRIX_GLOBAL");

    Job job = make_job_from_seed(9, 1725374568455);
    const uint64_t start = 0xc886c0a958f0857dull;
    const size_t gws = 4096;
    auto host = host_hashes(job, start, gws);
    // The kernel is passed explicitly here; without it device_hashes would use the suite's
    // ordinary build and the global-memory variant would go untested.
    EXPECT_EQ(device_hashes(job, start, gws, entry.res.kernel), host);
    size_t best = smallest_hash(host, gws);
    uint8_t target[32];
    target_of_hash(&host[best * 32], target);
    OpenCLResult result;
    memset(&result, 0, sizeof result);
    ASSERT_EQ(run(&kernel.res, job, target, start, gws, 256, &result), CL_SUCCESS);
    EXPECT_EQ(result.nonce, start + best);
    EXPECT_EQ(hex_of(result.hash, 32), hex_of(&host[best * 32], 32));
}

TEST_F(OpenCLBatch, MissingFp64RefusesTheBuildBeforeAProgramExists) {
    // This text begins with the needed extension and is still refused, because of its length: it
    // grows to 2111 characters. An extension list that is too long to take in counts as lacking
    // the extension.
    std::string too_long = "cl_khr_fp64";
    while (too_long.size() < 2100)
        too_long += " cl_khr_padding";
    for (const char *extensions :
         {"cl_khr_int64_base_atomics cl_khr_byte_addressable_store", too_long.c_str()}) {
        ExtraProgram program;
        program.res = *res;
        program.res.program = nullptr;
        program.res.kernel = nullptr;
        cl_int status = CL_SUCCESS;
        // The substitute list is process-wide too, so it is taken away again straight after the
        // build and before any check.
        opencl_set_extensions_for_tests(extensions);
        Captured c = capture([&] {
            status =
                compile_opencl_kernel_from_xxd_header(tc->ctx.get(), &program.res, Zylhash_cl, Zylhash_cl_len,
                                                      "Zylhash_hash", required_extensions, 1);
        });
        opencl_set_extensions_for_tests(nullptr);
        EXPECT_EQ(status, CL_INVALID_DEVICE);
        EXPECT_EQ(program.res.program, nullptr);
        // The line is compared whole, so nothing from a compiler may precede or follow it: the
        // refusal has to come before any program is created.
        EXPECT_EQ(c.err, "Device " + std::string(res->device_name) +
                             " does not support required extension: cl_khr_fp64\n");
    }
}

TEST_F(OpenCLBatch, DebugPrintsTheDeviceTexts) {
    TestContext t;
    t.config.debug = true;
    ExtraProgram program;
    program.res = *res;
    program.res.program = nullptr;
    program.res.kernel = nullptr;
    // The list is replaced by a short known one, so the expected text does not depend on what this
    // runtime offers. It must contain the required extension or the build would be refused.
    opencl_set_extensions_for_tests("cl_khr_fp64 cl_khr_int64_base_atomics");
    Captured c = capture([&] {
        EXPECT_EQ(compile_opencl_kernel_from_xxd_header(t.ctx.get(), &program.res, Zylhash_cl, Zylhash_cl_len,
                                                        "Zylhash_hash", required_extensions, 1),
                  CL_SUCCESS);
    });
    opencl_set_extensions_for_tests(nullptr);
    char version[128] = {0};
    clGetDeviceInfo(res->device, CL_DEVICE_OPENCL_C_VERSION, sizeof version, version, nullptr);
    std::string expected =
        "Attempting to create kernel: Zylhash_hash\nDevice OpenCL C version: " + std::string(version) +
        "\nDevice extensions: cl_khr_fp64 cl_khr_int64_base_atomics\n";
    // Only the beginning is compared exactly, because what a compiler prints after these lines may
    // differ between runtimes; the closing line is searched for instead.
    EXPECT_EQ(c.out.substr(0, expected.size()), expected);
    EXPECT_NE(c.out.find("Kernel Zylhash_hash compiled for " + std::string(res->device_name) + "\n"),
              std::string::npos);
}

// The program itself builds here and only the creation of the kernel fails, with -46,
// CL_INVALID_KERNEL_NAME. That makes it the one case where a finished program has to be released
// on the way out, and both pointers must be null afterwards or the destructor would release it
// again.
TEST_F(OpenCLBatch, UnknownKernelNameFailsAndReleasesTheProgram) {
    ExtraProgram program;
    program.res = *res;
    program.res.program = nullptr;
    program.res.kernel = nullptr;
    cl_int status = CL_SUCCESS;
    Captured c = capture([&] {
        status =
            compile_opencl_kernel_from_xxd_header(tc->ctx.get(), &program.res, Zylhash_cl, Zylhash_cl_len,
                                                  "No_such_kernel", required_extensions, 1);
    });
    EXPECT_EQ(status, CL_INVALID_KERNEL_NAME);
    EXPECT_EQ(program.res.program, nullptr);
    EXPECT_EQ(program.res.kernel, nullptr);
    EXPECT_EQ(c.err, "Kernel creation failed for " + std::string(res->device_name) + ": -46\n");
}

// A program binary taken from the built program loads, and its kernel runs a batch.
TEST_F(OpenCLBatch, LoadsAKernelBinary) {
    size_t size = 0;
    // These queries return one entry per device of the program; with a single device one size and
    // one pointer are enough.
    ASSERT_EQ(clGetProgramInfo(res->program, CL_PROGRAM_BINARY_SIZES, sizeof size, &size, nullptr),
              CL_SUCCESS);
    ASSERT_GT(size, 0u);
    std::vector<unsigned char> binary(size);
    // The runtime writes into memory that the caller has already allocated, through this list of
    // pointers. The size passed with it is therefore that of the list, not of the binary.
    unsigned char *binaries[] = {binary.data()};
    ASSERT_EQ(clGetProgramInfo(res->program, CL_PROGRAM_BINARIES, sizeof binaries, binaries, nullptr),
              CL_SUCCESS);
    // mkstemp replaces the six X in place, so the name has to be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/zylminer-clbin-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, binary.data(), size), static_cast<ssize_t>(size));
    close(fd);

    ExtraProgram program;
    program.res = *res;
    program.res.program = nullptr;
    program.res.kernel = nullptr;
    cl_int status = CL_SUCCESS;
    Captured c = capture(
        [&] { status = load_opencl_kernel_binary(tc->ctx.get(), &program.res, path, "Zylhash_hash"); });
    // The file is removed before the status is asserted, so a failed load leaves nothing behind in
    // /tmp.
    unlink(path);
    ASSERT_EQ(status, CL_SUCCESS) << c.err;
    EXPECT_NE(c.out.find("Kernel Zylhash_hash loaded for " + std::string(res->device_name) + "\n"),
              std::string::npos);

    Job job = make_job_from_seed(11, 1725374568455);
    OpenCLResult result;
    memset(&result, 0, sizeof result);
    ASSERT_EQ(run(&program.res, job, max_target, 77, 256, 256, &result), CL_SUCCESS);
    uint8_t expected[32];
    // Any of the 256 nonces from 77 may be reported, so the host recomputes the hash of whichever
    // came back.
    host_hash(job, result.nonce, expected);
    EXPECT_EQ(hex_of(result.hash, 32), hex_of(expected, 32));
}

TEST_F(OpenCLBatch, KernelBinaryFileProblemsAreReported) {
    char empty[] = "/tmp/zylminer-clbin-empty-XXXXXX";
    int fd = mkstemp(empty);
    ASSERT_GE(fd, 0);
    close(fd);
    // The table is built after mkstemp has filled in the real name, as its second row copies that
    // name into both the path and the message. The first file cannot be opened; the second opens
    // but holds no bytes, and that counts as a failed read. Both end in the same status, so only
    // the message tells them apart.
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {"/nonexistent/zylhash.bin", "Failed to open /nonexistent/zylhash.bin: No such file or directory\n"},
        {empty, "Failed to read " + std::string(empty) + "\n"},
    };
    for (const Case &k : cases) {
        ExtraProgram program;
        program.res = *res;
        program.res.program = nullptr;
        program.res.kernel = nullptr;
        cl_int status = CL_SUCCESS;
        Captured c = capture([&] {
            status = load_opencl_kernel_binary(tc->ctx.get(), &program.res, k.path.c_str(), "Zylhash_hash");
        });
        EXPECT_EQ(status, CL_INVALID_VALUE);
        EXPECT_EQ(c.err, k.message);
    }
    unlink(empty);
}

// ---------------------------------------------------------------------------------------------
// Discovery

TEST(OpenCLDiscovery, FindsTheDeviceAndSetsItUp) {
    TestContext t;
    t.config.build_options = nullptr;
    // The count starts at a value that no search here returns, so the check also shows that it was
    // written.
    cl_uint count = 99;
    OpenCLResources *res = nullptr;
    Captured c = capture([&] { res = discover(t.ctx.get(), &count); });
    ASSERT_NE(res, nullptr) << c.err;
    ASSERT_EQ(count, 1u);
    std::string name = device_name_of(res->device);
    EXPECT_STREQ(res->device_name, name.c_str());
    EXPECT_EQ(res->pci_bus_id, 0u) << "no AMD display function on this machine";
    EXPECT_EQ(c.out, "Using device 0 (" + name + ", PCI-BUS-ID: 0)\n");
    EXPECT_NE(c.err.find("Could not find PCI-BUS-ID for device 0 via libpciaccess\n"), std::string::npos);
    EXPECT_NE(res->context, nullptr);
    EXPECT_NE(res->queue, nullptr);
    // Discovery stops before any build: it sets up context, queue and buffers, and program and
    // kernel stay null until a compile or load call.
    EXPECT_EQ(res->program, nullptr);
    EXPECT_EQ(res->kernel, nullptr);
    EXPECT_EQ(res->platform, nullptr);
    EXPECT_EQ(res->queue2, nullptr);
    EXPECT_EQ(res->random_state_buf, nullptr);
    EXPECT_EQ(res->nonces_buf, nullptr);
    // The sizes follow from the data: 32 bytes each for header and target, 8 for the timestamp and
    // 64 * 64 * 8 = 32768 for the matrix. Only the result buffer is writable for the kernel.
    struct Buffer {
        cl_mem mem;
        size_t size;
        cl_mem_flags flags;
    } buffers[] = {{res->previous_header_buf, 32, CL_MEM_READ_ONLY},
                   {res->timestamp_buf, 8, CL_MEM_READ_ONLY},
                   {res->matrix_buf, 32768, CL_MEM_READ_ONLY},
                   {res->target_buf, 32, CL_MEM_READ_ONLY},
                   {res->result_buf, 648, CL_MEM_READ_WRITE}};
    for (const Buffer &b : buffers) {
        ASSERT_NE(b.mem, nullptr);
        size_t size = 0;
        cl_mem_flags flags = 0;
        clGetMemObjectInfo(b.mem, CL_MEM_SIZE, sizeof size, &size, nullptr);
        clGetMemObjectInfo(b.mem, CL_MEM_FLAGS, sizeof flags, &flags, nullptr);
        EXPECT_EQ(size, b.size);
        EXPECT_EQ(flags, b.flags);
    }
    // Releases what one record holds and clears its pointers but keeps the array, which is why the
    // fields can still be read below.
    cleanup_opencl_resources(res);
    EXPECT_EQ(res->context, nullptr);
    EXPECT_EQ(res->queue, nullptr);
    EXPECT_EQ(res->result_buf, nullptr);
    // The record is already emptied, so a count of 0 frees the array without visiting any device.
    cleanup_all_opencl_gpus(res, 0);
}

TEST(OpenCLDiscovery, AsksForGpusOnly) {
    TestContext t;
    cl_uint count = 99;
    OpenCLResources *res = nullptr;
    // Calls the search directly instead of through discover, so the normal device type applies.
    // The -1 in the message is CL_DEVICE_NOT_FOUND, and the test expects a machine whose only
    // OpenCL device is a CPU.
    Captured c = capture([&] { res = initalize_all_opencl_gpus(t.ctx.get(), &count); });
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(c.err, "No GPUs: -1\n") << "this machine has no OpenCL GPU";
    EXPECT_EQ(c.out, "");
}

TEST(OpenCLDiscovery, GpuIdsSelectByBusNumber) {
    // PoCL's device has bus number 0, so only lists that contain 0 select it, at any position. Ids
    // that match nothing are no error: the result is a null array and a count of 0, and the
    // clean-up at the end of the loop accepts both.
    struct Case {
        std::vector<int> ids;
        cl_uint expected_count;
    } cases[] = {{{7}, 0}, {{3, 9, 200}, 0}, {{0}, 1}, {{5, 0}, 1}};
    for (const Case &k : cases) {
        TestContext t;
        t.config.selected_gpus_num = static_cast<int>(k.ids.size());
        for (size_t i = 0; i < k.ids.size(); i++)
            t.config.selected_gpus[i] = k.ids[i];
        cl_uint count = 99;
        OpenCLResources *res = nullptr;
        Captured c = capture([&] { res = discover(t.ctx.get(), &count); });
        EXPECT_EQ(count, k.expected_count);
        EXPECT_EQ(res != nullptr, k.expected_count > 0);
        EXPECT_EQ(c.out, "") << "no \"Using device\" line with a selection";
        EXPECT_EQ(c.err.find("lacks"), std::string::npos);
        cleanup_all_opencl_gpus(res, count);
    }
}

TEST(OpenCLDiscovery, DeviceWithoutFp64LeavesNoDevice) {
    std::string too_long = "cl_khr_fp64";
    while (too_long.size() < 2100)
        too_long += " cl_khr_padding";
    // The code in the message separates two reasons: 0 when the list was read and the name is not
    // in it, CL_INVALID_VALUE when the list was too long to be read.
    struct Case {
        const char *extensions;
        int code;
    } cases[] = {{"cl_khr_int64_base_atomics cl_khr_byte_addressable_store", 0},
                 {"", 0},
                 {too_long.c_str(), CL_INVALID_VALUE}};
    for (const Case &k : cases) {
        TestContext t;
        cl_uint count = 99;
        OpenCLResources *res = nullptr;
        opencl_set_extensions_for_tests(k.extensions);
        Captured c = capture([&] { res = discover(t.ctx.get(), &count); });
        opencl_set_extensions_for_tests(nullptr);
        EXPECT_EQ(res, nullptr);
        EXPECT_EQ(count, 0u);
        // No record comes back from the failed search, so the device's name is fetched again from
        // the first platform.
        cl_device_id device = nullptr;
        cl_platform_id platform = nullptr;
        clGetPlatformIDs(1, &platform, nullptr);
        clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr);
        std::string line = "Device 0 (" + device_name_of(device) +
                           ", PCI-BUS-ID: 0) lacks cl_khr_fp64: " + std::to_string(k.code) + "\n";
        EXPECT_NE(c.err.find(line), std::string::npos) << c.err;
    }
}

TEST(OpenCLDiscovery, RecordsSortByBusNumber) {
    // The array form of make_unique zeroes the records, so only the bus number differs between
    // them.
    auto records = std::make_unique<OpenCLResources[]>(4);
    const cl_uint buses[] = {3, 1, 200, 0};
    for (int i = 0; i < 4; i++)
        records[i].pci_bus_id = buses[i];
    qsort(records.get(), 4, sizeof(OpenCLResources), compare_pci_bus_id);
    const cl_uint sorted[] = {0, 1, 3, 200};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(records[i].pci_bus_id, sorted[i]);
    // These three run on the sorted array, where indexes 0 to 3 hold the buses 0, 1, 3 and 200.
    // Equal numbers must compare as 0 for qsort to have a consistent order.
    EXPECT_EQ(compare_pci_bus_id(&records[1], &records[1]), 0);
    EXPECT_LT(compare_pci_bus_id(&records[1], &records[2]), 0);
    EXPECT_GT(compare_pci_bus_id(&records[3], &records[0]), 0);
}

TEST(OpenCLDiscovery, ReleasingNothingIsHarmless) {
    cleanup_opencl_resources(nullptr);
    cleanup_all_opencl_gpus(nullptr, 5);
    // The clean-up takes the array over, so it comes from the C allocator and is not freed here.
    // aligned_alloc wants a size that is a multiple of the alignment, which sizeof of a type
    // always is.
    OpenCLResources *empty =
        static_cast<OpenCLResources *>(aligned_alloc(alignof(OpenCLResources), sizeof(OpenCLResources)));
    memset(empty, 0, sizeof *empty);
    cleanup_all_opencl_gpus(empty, 1);
}

// ---------------------------------------------------------------------------------------------
// PCI bus numbers

TEST(OpenCLPci, ScanOnThisMachineFindsNoAmdGpu) {
    // The returned 0 stands for "not found"; the starting value of 99 shows that it was really
    // returned. The message names the index that was asked for, hence the second call with 3.
    cl_uint bus = 99;
    Captured c = capture([&] { bus = get_pci_bus_id_from_libpciaccess(0); });
    EXPECT_EQ(bus, 0u);
    EXPECT_EQ(c.err, "Could not find PCI-BUS-ID for device 0 via libpciaccess\n");
    c = capture([&] { bus = get_pci_bus_id_from_libpciaccess(3); });
    EXPECT_EQ(bus, 0u);
    EXPECT_EQ(c.err, "Could not find PCI-BUS-ID for device 3 via libpciaccess\n");
}

// The class is a 24-bit number with the base class in its top byte, and 0x03 there means a display
// controller whatever the lower bytes say. Vendor and base class must both fit: the audio function
// of a graphics card has the right vendor, and counting it would shift the indexes of the cards
// after it.
TEST(OpenCLPci, CountsAmdDisplayControllersOnly) {
    struct Case {
        uint16_t vendor;
        uint32_t device_class;
        bool counts;
    } cases[] = {
        {0x1002, 0x030000, true},  // VGA-compatible controller
        {0x1002, 0x038000, true},  // other display controller
        {0x1002, 0x030200, true},  // 3D controller
        {0x1002, 0x040300, false}, // the GPU's HD audio function
        {0x1002, 0x060400, false}, // PCI bridge
        {0x10de, 0x030000, false}, // another vendor's GPU
        {0x1022, 0x030000, false},
    };
    for (const Case &k : cases)
        EXPECT_EQ(pci_function_is_amd_display(k.vendor, k.device_class), k.counts)
            << std::hex << k.vendor << " " << k.device_class;
}

// ---------------------------------------------------------------------------------------------
// The OpenCL miner thread, on the real job ring, display and share submission; the pool's end of
// the connection is the other half of a socket pair.

class OpenCLMinerThread : public OpenCLBatch {
  protected:
    StratumContext *ctx = nullptr;
    ZylminerConfig config{};
    OpenCLResources device{}; // a copy of the built device, so a test may change its sizes or kernel
    int pool_fd = -1;
    pthread_t thread{};
    // Tells stop() whether there is a thread to join. A test whose thread ends by itself joins it
    // and clears the flag, because joining the same thread twice is undefined.
    bool thread_running = false;
    std::string pending; // bytes read from the pool end, not yet a whole line

    void SetUp() override {
        // Each test gets a fresh context with one OpenCL device and no CPU, so device 0 also has
        // reporting index 0. The context points at members of this fixture, which therefore have
        // to outlive the thread.
        ctx = init_stratum_context();
        config.gpu_work_multiplier = 1;
        ctx->config = &config;
        ctx->worker = "w1";
        ctx->ms = init_mining_state();
        ctx->hd = init_hashrate_display(1);
        ctx->cpu_device_count = 0;
        // Taken from the suite's record, so the kernel and buffers are shared while sizes and
        // handles can be changed without touching other tests.
        device = *res;
        ctx->opencl_resources = &device;
        ctx->opencl_device_count = 1;
        ASSERT_EQ(add_reporting_device(ctx->hd, init_reporting_device(0, "GPU[BUS_ID: 0]")), 0);
        int fds[2];
        // Shares leave through one end of the pair as they would through a connection to a pool,
        // and the test reads them at the other end.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ctx->sockfd = fds[0];
        pool_fd = fds[1];
        ctx->running = 1;
    }

    void TearDown() override {
        // The thread must have ended before anything below is freed, since it uses the job state,
        // the display and the socket.
        stop();
        // The record is a member of the fixture and not an array from discovery, so the context
        // lets go of it before it is freed itself.
        ctx->opencl_resources = nullptr;
        ctx->opencl_device_count = 0;
        free_mining_state(ctx->ms);
        ctx->ms = nullptr;
        free_hashrate_display(ctx->hd);
        ctx->hd = nullptr;
        if (ctx->sockfd >= 0)
            close(ctx->sockfd);
        ctx->sockfd = -1;
        free_stratum_context(ctx);
        close(pool_fd);
    }

    void start() {
        // The thread receives its own heap object with the device index and the context, and takes
        // it over; nothing here frees it.
        ASSERT_EQ(pthread_create(&thread, nullptr, mining_opencl_thread, new MiningThread{0, ctx}), 0);
        thread_running = true;
    }

    void stop() {
        if (!thread_running)
            return;
        // The thread sees the cleared flag between its steps and the join waits for it. The flag
        // stays 0, so a test that starts a second thread has to set it to 1 first.
        ctx->running = 0;
        pthread_join(thread, nullptr);
        thread_running = false;
    }

    void set_difficulty(double difficulty) {
        // The mining thread may be reading the target at this moment, so the old one is freed and
        // replaced under the same lock.
        std::lock_guard<std::mutex> lock(ctx->ms->target_mutex);
        free(ctx->ms->global_target);
        ctx->ms->global_target = target_from_pool_difficulty(difficulty, 32);
    }

    uint64_t nonces() {
        std::lock_guard<std::mutex> lock(ctx->hd->hashrate_mutex);
        return ctx->hd->devices[0]->nonces_processed;
    }

    // The next line the pool end receives, or "" after the time-out.
    std::string next_line(double timeout_seconds) {
        // The limit is one fixed point in time, so input that arrives in pieces does not extend
        // the wait. Text after the newline stays in pending: reading "a\nb" returns "a" and keeps
        // "b" for the next call.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
        for (;;) {
            size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return "";
            pollfd p = {pool_fd, POLLIN, 0};
            // A time-out and an interrupted poll both come back here; the loop then looks at the
            // deadline again, which decides whether to go on. A closed or failing socket ends the
            // wait at once with an empty line.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(pool_fd, buf, sizeof buf);
            if (n <= 0)
                return "";
            pending.append(buf, static_cast<size_t>(n));
        }
    }

    // A kernel of our own under the name Zylhash_hash on the device copy.
    void use_kernel(const char *source, ExtraProgram &program) {
        // The extra program keeps ownership and the device copy only borrows the handles. The
        // program is a local of the test and is destroyed before TearDown runs, so each test has
        // to end its thread before it returns.
        program.res = *res;
        program.res.program = nullptr;
        program.res.kernel = nullptr;
        TestContext t;
        ASSERT_EQ(compile_opencl_kernel_from_xxd_header(
                      t.ctx.get(), &program.res, reinterpret_cast<const unsigned char *>(source),
                      static_cast<unsigned int>(strlen(source)), "Zylhash_hash", required_extensions, 1),
                  CL_SUCCESS);
        device.program = program.res.program;
        device.kernel = program.res.kernel;
    }
};

struct Submit {
    std::string worker, job_id;
    uint64_t nonce = 0;
    std::string hash_hex;
};

// Anything other than a mining.submit with four parameters gives an empty Submit, the empty line
// after a time-out included, so a test notices it by the job id.
Submit parse_submit(const std::string &line) {
    Submit s;
    json_object *obj = json_tokener_parse(line.c_str());
    if (!obj)
        return s;
    json_object *method = nullptr, *params = nullptr;
    if (json_object_object_get_ex(obj, "method", &method) &&
        std::string(json_object_get_string(method)) == "mining.submit" &&
        json_object_object_get_ex(obj, "params", &params) && json_object_array_length(params) == 4) {
        s.worker = json_object_get_string(json_object_array_get_idx(params, 0));
        s.job_id = json_object_get_string(json_object_array_get_idx(params, 1));
        // The nonce travels as hexadecimal text, hence base 16. The strings belong to the JSON
        // object, and they are copied here before it is released below.
        s.nonce = std::stoull(json_object_get_string(json_object_array_get_idx(params, 2)), nullptr, 16);
        s.hash_hex = json_object_get_string(json_object_array_get_idx(params, 3));
    }
    json_object_put(obj);
    return s;
}

// Difficulty at which almost every hash is a share, and one at which none ever is.
const double easy_difficulty = 1e-9;
const double impossible_difficulty = 1e12;

// Where the fixture's one OpenCL device starts, without and with an extranonce (its low word then).
const uint64_t opencl_base = device_nonce_range(NonceKind::OpenCL, 0, {0, 1, 0}, nullptr).first;
// With one device and an extranonce the whole low word is its range, so this start is 0; without
// one, the start above is that of the OpenCL region, 2^62.
const uint64_t opencl_low_base = device_nonce_range(NonceKind::OpenCL, 0, {0, 1, 0}, "0").first;

TEST_F(OpenCLMinerThread, SubmitsAShareWithTheHostsHashAndLeavesTheJob) {
    Job job = make_job_from_seed(20, 1725374568455);
    publish_job(ctx->ms, "job-a", job.header, job.timestamp, false);
    set_difficulty(easy_difficulty);
    start();
    Submit s = parse_submit(next_line(60));
    ASSERT_EQ(s.job_id, "job-a");
    EXPECT_EQ(s.worker, "w1");
    // Device 0 starts at its kind's base; the first batch holds the share.
    EXPECT_GE(s.nonce, opencl_base);
    // The lower bound is checked just before, so the subtraction cannot wrap. Staying below one
    // global size proves that the share came from the first batch.
    EXPECT_LT(s.nonce - opencl_base, device.max_global_work_size);
    uint8_t expected[32];
    host_hash(job, s.nonce, expected);
    EXPECT_EQ(s.hash_hex, hex_of(expected, 32));
    // The job was valid when it was published, so this change can only come from the submission.
    EXPECT_FALSE(is_job_valid(ctx->ms, "job-a", ANY_JOB_GENERATION)) << "a share completes its job";
    // Nothing more for a completed job, and nothing for the rest of the wait.
    EXPECT_EQ(next_line(1), "");
    stop();
    // Nonces are counted in whole batches, including the one that found the share.
    EXPECT_EQ(nonces() % device.max_global_work_size, 0u);
    EXPECT_GE(nonces(), device.max_global_work_size);
    int entry = -1;
    // Submitting leaves the device's index in this queue, so that the pool's answer, which carries
    // no device, can be credited later.
    EXPECT_EQ(dequeue_int_fifo(&ctx->mining_submit_fifo, &entry), 1);
    EXPECT_EQ(entry, 0) << "the share is credited to the device's reporting index";
}

TEST_F(OpenCLMinerThread, ExtranonceSetsTheHighWordOfTheStart) {
    // Only leading digits are read and only the low 32 bits count: "a1" has no leading digit and
    // gives 0, 4294967296 is 2^32 and gives 0, and 4294967303 is 2^32 + 7 and gives 7.
    struct Case {
        const char *extranonce;
        uint64_t high;
    } cases[] = {{"7", 7}, {"a1", 0}, {"4294967296", 0}, {"4294967303", 7}};
    for (const Case &k : cases) {
        ctx->ms->extranonce = strdup(k.extranonce);
        Job job = make_job_from_seed(21, 1725374568455);
        std::string id = std::string("job-") + k.extranonce;
        publish_job(ctx->ms, id.c_str(), job.header, job.timestamp, false);
        set_difficulty(easy_difficulty);
        // The previous pass cleared the flag in stop(); a new thread would otherwise end at once.
        ctx->running = 1;
        start();
        Submit s = parse_submit(next_line(60));
        stop();
        ASSERT_EQ(s.job_id, id);
        EXPECT_EQ(s.nonce >> 32, k.high) << k.extranonce;
        EXPECT_GE(s.nonce & 0xFFFFFFFFu, opencl_low_base);
        EXPECT_LT((s.nonce & 0xFFFFFFFFu) - opencl_low_base, device.max_global_work_size);
        // Freed only after the thread has been joined, as it reads this text. It comes from strdup
        // and so goes back through free.
        free(ctx->ms->extranonce);
        ctx->ms->extranonce = nullptr;
    }
}

TEST_F(OpenCLMinerThread, WithoutATargetItIdlesAndCountsNothing) {
    Job job = make_job_from_seed(22, 1725374568455);
    publish_job(ctx->ms, "job-b", job.header, job.timestamp, false);
    Captured c = capture([&] {
        start();
        // Long enough for many batches, had the thread started any without a target. The same
        // thread then has to pick the target up without a new job being published.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_EQ(nonces(), 0u);
        set_difficulty(easy_difficulty);
        EXPECT_EQ(parse_submit(next_line(60)).job_id, "job-b");
        stop();
    });
    EXPECT_EQ(c.err, "") << "no refused batch, no failure line";
}

TEST_F(OpenCLMinerThread, RefusedLocalSizeIsHalvedAndTheSameNoncesTriedAgain) {
    // Four times the limit takes two halvings to become acceptable: 4M is refused, 2M is refused,
    // M runs. That explains the two lines expected below. The global size stays as it is, so the
    // batch still covers the same nonces.
    device.max_work_group_size = res->max_work_group_size * 4; // refused: above the device's maximum
    Job job = make_job_from_seed(23, 1725374568455);
    publish_job(ctx->ms, "job-c", job.header, job.timestamp, false);
    set_difficulty(easy_difficulty);
    Submit s;
    Captured c = capture([&] {
        start();
        s = parse_submit(next_line(60));
        stop();
    });
    ASSERT_EQ(s.job_id, "job-c");
    EXPECT_LT(s.nonce - opencl_base, device.max_global_work_size) << "the refused nonces are tried again";
    const std::string halved =
        "Device 0: Kernel execution failed: CL_INVALID_WORK_GROUP_SIZE. Reducing local work size by half.\n";
    EXPECT_EQ(count_of(c.err, halved), 2) << c.err;
    EXPECT_EQ(count_of(c.err, "Kernel execution failed for " + std::string(res->device_name) + ": -54\n"), 2);
    EXPECT_EQ(nonces() % device.max_global_work_size, 0u) << "refused batches are not counted";
}

TEST_F(OpenCLMinerThread, GivesTheDeviceUpWhenEvenLocalSizeOneIsRefused) {
    ExtraProgram program;
    // The attribute demands a local size of exactly 4, which the sizes set below can never reach:
    // 2 is refused, its half 1 is refused, and then nothing smaller is left. The body is empty
    // because it never runs.
    use_kernel(
        "typedef struct { ulong nonce; uchar hash[32]; } Result;\n"
        "__kernel __attribute__((reqd_work_group_size(4, 1, 1))) void Zylhash_hash(const ulong l,\n"
        "    const ulong s, __global const uchar *h, __global const long *t, __global const double *m,\n"
        "    __global const uchar *target, volatile __global Result *r) {}\n",
        program);
    device.max_work_group_size = 2;
    device.max_global_work_size = 8;
    Job job = make_job_from_seed(24, 1725374568455);
    publish_job(ctx->ms, "job-d", job.header, job.timestamp, false);
    set_difficulty(easy_difficulty);
    Captured c = capture([&] {
        start();
        // The thread ends by itself while the running flag is still set.
        pthread_join(thread, nullptr);
        thread_running = false;
    });
    EXPECT_EQ(count_of(c.err, "Device 0: Kernel execution failed: CL_INVALID_WORK_GROUP_SIZE. Reducing local "
                              "work size by half.\n"),
              1);
    EXPECT_NE(c.err.find("Device 0 (" + std::string(res->device_name) +
                         "): the runtime refuses even a local work size of 1; giving the device up\n"),
              std::string::npos)
        << c.err;
    EXPECT_EQ(nonces(), 0u);
    // The running flag belongs to the whole miner, so a device that gives up must leave it set for
    // the others.
    EXPECT_EQ(ctx->running.load(), 1);
}

TEST_F(OpenCLMinerThread, OtherFailuresSkipTheBatchAndCountNothing) {
    ExtraProgram program;
    // Six parameters: the seventh argument cannot be set.
    use_kernel("__kernel void Zylhash_hash(const ulong l, const ulong s, __global const uchar *h,\n"
               "    __global const long *t, __global const double *m, __global const uchar *target) {}\n",
               program);
    Job job = make_job_from_seed(25, 1725374568455);
    publish_job(ctx->ms, "job-e", job.header, job.timestamp, false);
    set_difficulty(easy_difficulty);
    Captured c = capture([&] {
        start();
        // The thread goes on after such a failure, so the line may come any number of times; the
        // test asks for at least one. The -49 is CL_INVALID_ARG_INDEX.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop();
    });
    EXPECT_GE(count_of(c.err, "Device 0: Kernel execution failed: -49\n"), 1) << c.err;
    EXPECT_EQ(nonces(), 0u);
}

// With the extranonce 2^32 - 1 and, as the count says, 19173960 other devices, the device's range holds
// three batches of 64. A kernel that reports each batch's first nonce (the host refutes it, so the thread
// goes on) shows every batch: three in the first job from the range's start, the extranonce word kept,
// one line under --debug and no batch more of that job; the next job goes on round the range.
TEST_F(OpenCLMinerThread, ARangeUsedUpWithinAJobWaitsForTheNextJob) {
    ExtraProgram program;
    // The first work item writes the batch's start nonce and leaves the hash alone. At the
    // impossible difficulty the host rejects each one with a line on stderr, and these lines are
    // what the test reads back as a list of batches.
    use_kernel("typedef struct { ulong nonce; uchar hash[32]; } Result;\n"
               "__kernel void Zylhash_hash(const ulong l, const ulong s, __global const uchar *h,\n"
               "    __global const long *t, __global const double *m, __global const uchar *target,\n"
               "    volatile __global Result *r) { if (get_global_id(0) == 0) r->nonce = s; }\n",
               program);
    device.max_global_work_size = 64;
    device.max_work_group_size = 8;
    // The low word is shared by 19173961 devices, which gives each 224 nonces. That is room for
    // three batches of 64; the last 32 nonces are left out, since a batch has to fit whole.
    const unsigned int others = 19173960;
    const NonceRange range = device_nonce_range(NonceKind::OpenCL, 0, {0, 1, others}, "4294967295");
    ASSERT_EQ(gpu_batch_sequence(range, 64).count, 3u);
    ctx->cuda_device_count = others; // only counted: the OpenCL thread touches no CUDA device
    ctx->ms->extranonce = strdup("4294967295");
    config.debug = true;
    set_difficulty(impossible_difficulty);
    Job job = make_job_from_seed(26, 1725374568455);
    publish_job(ctx->ms, "job-f", job.header, job.timestamp, false);
    Captured c = capture([&] {
        start();
        ASSERT_TRUE(wait_until([&] { return nonces() >= 3 * 64; }, 30));
        // A device still on the job would have run many more batches of 64 by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Still 192 nonces after the pause, so the device really waits instead of going round the
        // range within the same job, which would hash the same nonces again.
        EXPECT_EQ(nonces(), 3u * 64);
        publish_job(ctx->ms, "job-g", job.header, job.timestamp, false);
        ASSERT_TRUE(wait_until([&] { return nonces() >= 6 * 64; }, 30));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop();
    });
    // No CUDA records stand behind this number, so it goes back to 0 before the fixture cleans up.
    ctx->cuda_device_count = 0;
    EXPECT_EQ(nonces(), 6u * 64);
    std::vector<uint64_t> batches;
    const std::string head = "Device 0: nonce ";
    // stoull stops at the first character that is no digit, so the rest of the line does no harm.
    // Searching on from at + 1 finds the next line.
    for (size_t at = c.err.find(head); at != std::string::npos; at = c.err.find(head, at + 1))
        batches.push_back(std::stoull(c.err.substr(at + head.size())));
    const uint64_t first = range.first;
    EXPECT_EQ(first >> 32, 0xFFFFFFFFu);
    // The second job begins with the first batch again because three batches are one full round.
    // Repeating those nonces is no loss, as another job gives other hashes.
    EXPECT_EQ(batches,
              (std::vector<uint64_t>{first, first + 64, first + 128, first, first + 64, first + 128}))
        << c.err;
    for (const char *id : {"job-f", "job-g"})
        EXPECT_EQ(count_of(c.out, "Device 0: nonce range used up for job " + std::string(id) +
                                      "; waiting for the next job\n"),
                  1)
            << c.out;
}

// A device whose reported hash is wrong: the host's own hash decides, and is what goes out.
TEST_F(OpenCLMinerThread, TheHostChecksEveryReportedShare) {
    ExtraProgram program;
    // Work item 5 claims a share in every batch and gives an all-zero hash, the smallest there is.
    // A miner that trusted the device would submit it at any difficulty.
    use_kernel(
        "typedef struct { ulong nonce; uchar hash[32]; } Result;\n"
        "__kernel void Zylhash_hash(const ulong l, const ulong s, __global const uchar *h,\n"
        "    __global const long *t, __global const double *m, __global const uchar *target,\n"
        "    volatile __global Result *r) {\n"
        "    if (get_global_id(0) == 5) { r->nonce = s + 5; for (int i = 0; i < 32; i++) r->hash[i] = 0; }\n"
        "}\n",
        program);
    Job job = make_job_from_seed(26, 1725374568455);

    // Its all-zero hash would meet any target; the real hash of nonce 5 does not meet this one.
    publish_job(ctx->ms, "job-f", job.header, job.timestamp, false);
    set_difficulty(impossible_difficulty);
    Captured c = capture([&] {
        start();
        EXPECT_EQ(next_line(1), "");
        stop();
    });
    EXPECT_NE(c.err.find("Device 0: nonce " + std::to_string(opencl_base + 5) +
                         " reported as a share does not meet the target on the host; not submitted\n"),
              std::string::npos)
        << c.err;
    // A batch whose share was rejected still counts as work done.
    EXPECT_GT(nonces(), 0u);

    // At an easy target the host's hash is a share: it is submitted in place of the device's.
    publish_job(ctx->ms, "job-g", job.header, job.timestamp, false);
    set_difficulty(easy_difficulty);
    ctx->running = 1;
    start();
    Submit s = parse_submit(next_line(60));
    stop();
    ASSERT_EQ(s.job_id, "job-g");
    uint8_t expected[32];
    // The submitted hash must be the one computed here; the kernel still reports zeros in this
    // second run, so they cannot be its source.
    host_hash(job, s.nonce, expected);
    EXPECT_EQ(s.hash_hex, hex_of(expected, 32));
}

TEST_F(OpenCLMinerThread, DebugLinesFrameTheJob) {
    config.debug = true;
    Job job = make_job_from_seed(27, 1725374568455);
    publish_job(ctx->ms, "job-h", job.header, job.timestamp, false);
    set_difficulty(easy_difficulty);
    Captured c = capture([&] {
        start();
        EXPECT_EQ(parse_submit(next_line(60)).job_id, "job-h");
        stop();
    });
    EXPECT_NE(c.out.find("Starting job job-h\n"), std::string::npos) << c.out;
    // The two messages run together because the first ends without a newline; the expected text
    // has to keep them that way.
    EXPECT_NE(c.out.find("Submitting solution for job job-hSolution found, Nonce: "), std::string::npos)
        << c.out;
    // The number of milliseconds stands between these two pieces and the nonce count between the
    // second piece and the end of the line.
    const std::string head = "Job job-h: runtime: ", middle = " ms, and nonces processed ";
    size_t at = c.out.find(head);
    ASSERT_NE(at, std::string::npos) << c.out;
    size_t mid = c.out.find(middle, at);
    size_t end = c.out.find('\n', at);
    ASSERT_TRUE(mid != std::string::npos && end != std::string::npos && mid < end) << c.out;
    std::string ms = c.out.substr(at + head.size(), mid - at - head.size());
    // From the point to the end there must be four characters, the point and three digits:
    // "12.345" has 6 characters with the point at index 2, and 6 - 2 = 4.
    EXPECT_EQ(ms.size() - ms.find('.'), 4u) << "milliseconds with three decimals: " << ms;
    EXPECT_EQ(std::stoull(c.out.substr(mid + middle.size(), end - mid - middle.size())) %
                  device.max_global_work_size,
              0u);
}

TEST_F(OpenCLMinerThread, ReportingIndexBeyondTheDisplayEndsTheThread) {
    // The reporting index is the number of CPU devices plus the device's own index, 1 + 0 = 1,
    // while the only valid index is 0. Going on would write past the display's devices, so the
    // thread ends by itself and the test joins it directly.
    ctx->cpu_device_count = 1; // index 1, but the display holds one device
    Captured c = capture([&] {
        start();
        pthread_join(thread, nullptr);
        thread_running = false;
    });
    EXPECT_EQ(c.err, "OpenCL reporting index 1 exceeds device count 1\n");
}

// ---------------------------------------------------------------------------------------------
// The OpenCL blocks of start-up and of the reporting registration

class OpenCLStartup : public ::testing::Test {
  protected:
    // The tests with several cases call TearDown and SetUp themselves for a fresh context in each
    // pass. That works because TearDown leaves no stale pointer and because the last pass is
    // cleaned up by googletest's own call.
    StratumContext *ctx = nullptr;
    ZylminerConfig config{};

    void SetUp() override {
        // The context is new each time, but the configuration is the same member throughout: only
        // the fields listed here are set again.
        ctx = init_stratum_context();
        config.opencl_optimization_level = 2;
        config.gpu_work_multiplier = 1;
        config.build_options = const_cast<char *>(""); // PoCL refuses "-O2"
        config.disable_cuda = true;
        config.algorithm = "zylhash";
        ctx->config = &config;
        ctx->ms = init_mining_state();
        ctx->hd = init_hashrate_display(1);
        ctx->cpu_device_count = 1;
    }

    void TearDown() override {
        // The tests here widen the device type and do not put it back themselves. The devices are
        // released next, while the context still knows their number; a null array with a count of
        // 0 passes as well.
        opencl_set_device_type_for_tests(CL_DEVICE_TYPE_GPU);
        cleanup_all_opencl_gpus(ctx->opencl_resources, ctx->opencl_device_count);
        ctx->opencl_resources = nullptr;
        ctx->opencl_device_count = 0;
        free_mining_state(ctx->ms);
        ctx->ms = nullptr;
        free_hashrate_display(ctx->hd);
        ctx->hd = nullptr;
        free_stratum_context(ctx);
    }

    int initialize(const char *algorithm, Captured *c) {
        // The start value is neither the 0 of success nor the -1 of failure, so a call that never
        // returned a result would show.
        int result = -2;
        *c = capture([&] { result = initialize_mining(ctx, "user", algorithm, "."); });
        return result;
    }
};

TEST_F(OpenCLStartup, BuildsEveryDeviceAndRegistersItAfterTheCpu) {
    for (bool disable_cpu : {false, true}) {
        SCOPED_TRACE(disable_cpu ? "--disable-cpu" : "with the CPU");
        TearDown();
        SetUp();
        config.disable_cpu = disable_cpu;
        // This count is kept in step with the switch by hand. It decides the device number in the
        // kernel's log line and the place of the GPU in the display: 1 after the CPU, 0 without
        // it.
        ctx->cpu_device_count = disable_cpu ? 0 : 1;
        opencl_set_device_type_for_tests(CL_DEVICE_TYPE_ALL);
        Captured c;
        ASSERT_EQ(initialize("zylhash", &c), 0) << c.out << c.err;
        ASSERT_EQ(ctx->opencl_device_count, 1u);
        EXPECT_NE(ctx->opencl_resources[0].kernel, nullptr);
        EXPECT_NE(c.out.find("OpenCL devices found: 1\n"), std::string::npos) << c.out;
        EXPECT_NE(c.out.find("Loaded OpenCL Zylhash kernel for device " +
                             std::to_string(ctx->cpu_device_count) + "\n"),
                  std::string::npos)
            << c.out;
        initialize_reporting_devices(ctx);
        ASSERT_EQ(ctx->hd->device_count, ctx->cpu_device_count + 1);
        ReportingDevice *gpu = ctx->hd->devices[ctx->cpu_device_count];
        EXPECT_STREQ(gpu->device_name, "GPU[BUS_ID: 0]");
        EXPECT_EQ(gpu->device_id, ctx->cpu_device_count);
        if (!disable_cpu) {
            EXPECT_STREQ(ctx->hd->devices[0]->device_name, "CPU");
        }
    }
}

// This standard runtime refuses the default "-O2": the kernel is built without it, after one line.
TEST_F(OpenCLStartup, RefusedDefaultOptimisationIsDroppedAndTheKernelBuilt) {
    // A null text together with a level that was not given is the one combination in which the
    // option may be dropped.
    config.build_options = nullptr;
    opencl_set_device_type_for_tests(CL_DEVICE_TYPE_ALL);
    Captured c;
    ASSERT_EQ(initialize("zylhash", &c), 0) << c.out << c.err;
    ASSERT_EQ(ctx->opencl_device_count, 1u);
    EXPECT_NE(ctx->opencl_resources[0].kernel, nullptr);
    EXPECT_NE(c.out.find("Loaded OpenCL Zylhash kernel for device 1\n"), std::string::npos) << c.out;
    // Both the line's presence and its being single are checked; together with the missing "Build
    // failed" they show that the retry was announced once and then succeeded.
    const std::string refused = "OpenCL build option '-O2' refused for " +
                                std::string(ctx->opencl_resources[0].device_name) +
                                "; building again without it\n";
    size_t at = c.err.find(refused);
    EXPECT_NE(at, std::string::npos) << c.err;
    EXPECT_EQ(c.err.find(refused, at + 1), std::string::npos) << "one line: " << c.err;
    EXPECT_EQ(c.err.find("Build failed"), std::string::npos) << c.err;
}

// Options the user gave, a level included, are not second-guessed: refused, they end the start-up
// with the build's reason.
TEST_F(OpenCLStartup, RefusedUserOptionsEndTheStartUp) {
    // The last case uses the same level 2 as the default but marks it as given, and that alone
    // turns the silent retry into a failure. The -43 expected below is CL_INVALID_BUILD_OPTIONS.
    struct Case {
        const char *build_options;
        int level;
        bool level_given;
        const char *shown;
    } cases[] = {{"-O2", 2, false, "-O2"}, {nullptr, 3, true, "-O3"}, {nullptr, 2, true, "-O2"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.shown);
        TearDown();
        SetUp();
        config.build_options = const_cast<char *>(k.build_options);
        config.opencl_optimization_level = k.level;
        config.opencl_optimization_level_given = k.level_given;
        opencl_set_device_type_for_tests(CL_DEVICE_TYPE_ALL);
        Captured c;
        EXPECT_EQ(initialize("zylhash", &c), -1);
        EXPECT_NE(c.out.find("OpenCL devices found: 1\n"), std::string::npos);
        EXPECT_NE(c.out.find("Failed to initialize OpenCL kernels, Error code -43.\n"), std::string::npos)
            << c.out;
        EXPECT_NE(c.err.find("with options '" + std::string(k.shown) + "'"), std::string::npos) << c.err;
        EXPECT_EQ(c.err.find("refused"), std::string::npos) << c.err;
        EXPECT_EQ(c.out.find("Loaded OpenCL"), std::string::npos);
        EXPECT_EQ(ctx->opencl_resources[0].program, nullptr)
            << "nothing left for the clean-up to release twice";
    }
}

TEST_F(OpenCLStartup, OtherAlgorithmOrListingBuildsNothing) {
    // The algorithm's name has to match exactly: a longer name that begins with it and one with a
    // capital letter both leave the device without a kernel. Neither case is an error, and the
    // device is still discovered and counted.
    struct Case {
        const char *algorithm;
        bool list_gpus;
        bool count_line;
    } cases[] = {{"zylhash2", false, true}, {"Zylhash", false, true}, {"zylhash", true, false}};
    for (const Case &k : cases) {
        TearDown();
        SetUp();
        config.list_gpus = k.list_gpus;
        opencl_set_device_type_for_tests(CL_DEVICE_TYPE_ALL);
        Captured c;
        EXPECT_EQ(initialize(k.algorithm, &c), 0);
        EXPECT_EQ(ctx->opencl_device_count, 1u);
        EXPECT_EQ(ctx->opencl_resources[0].program, nullptr);
        EXPECT_EQ(c.out.find("OpenCL devices found: 1\n") != std::string::npos, k.count_line) << c.out;
        EXPECT_EQ(c.out.find("Attempting to create kernel"), std::string::npos);
    }
}

TEST_F(OpenCLStartup, NoGpuIsNoFailure) {
    // The device type is left at GPU here, so the search finds nothing on a machine without one.
    // Start-up still succeeds, and the display gets the CPU's row only.
    Captured c;
    EXPECT_EQ(initialize("zylhash", &c), 0);
    EXPECT_EQ(ctx->opencl_device_count, 0u);
    EXPECT_EQ(ctx->opencl_resources, nullptr);
    EXPECT_NE(c.out.find("OpenCL devices found: 0\n"), std::string::npos) << c.out;
    initialize_reporting_devices(ctx);
    EXPECT_EQ(ctx->hd->device_count, 1u);
}

TEST_F(OpenCLStartup, DisabledBackendIsNotTouched) {
    for (int which = 0; which < 2; which++) {
        TearDown();
        SetUp();
        (which == 0 ? config.disable_opencl : config.disable_gpu) = true;
        opencl_set_device_type_for_tests(CL_DEVICE_TYPE_ALL);
        Captured c;
        EXPECT_EQ(initialize("zylhash", &c), 0);
        EXPECT_EQ(ctx->opencl_device_count, 0u);
        EXPECT_EQ(c.out.find("OpenCL"), std::string::npos) << c.out;
        EXPECT_EQ(c.out.find("Using device"), std::string::npos) << c.out;
    }
}

// ---------------------------------------------------------------------------------------------
// End to end: the miner binary, CPU disabled, mining on the OpenCL device against the test pool.

// No OpenCL options: the default optimisation option, which this runtime refuses, is dropped.
TEST(OpenCLEndToEnd, MinesOnTheOpenCLDeviceWithTheCpuDisabled) {
    // Declared before the pool and the miner, so the directory is removed last, after both
    // processes that write into it.
    TempDir dir;
    TestPool pool(dir, "pool", {"--difficulty", "1e-7", "--job-interval", "1"});
    Child miner;
    // The miner is a process of its own, which the device-type setting of this test program cannot
    // reach; hence a separate binary that accepts PoCL's device.
    miner.start({ZYL_BINARY_CL_ANY_DEVICE, "--stratum", pool.url(), "--user", "cl/worker", "--disable-cpu",
                 "--disable-cuda", "--api-disabled"},
                dir.file("miner.out"), dir.file("miner.err"));
    auto accepted = [&] {
        // The events are read again on each call, because the pool keeps adding to them while the
        // test waits.
        PoolEvents events(pool);
        int n = 0;
        for (json_object *e : events.of("share"))
            n += json_string(e, "verdict") == "accepted";
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return accepted() >= 3; }, 120 * slow_factor()))
        << read_file(dir.file("miner.out")) << read_file(dir.file("miner.err"));
    miner.send_signal(SIGINT);
    // The miner ends with status 1 after an interrupt as well, so this is the expected value and
    // not a sign of failure.
    EXPECT_EQ(miner.wait_exit(30 * slow_factor()), 1);

    std::string out = read_file(dir.file("miner.out"));
    std::string err = read_file(dir.file("miner.err"));
    EXPECT_NE(out.find("OpenCL devices found: 1\n"), std::string::npos) << out;
    // With the CPU disabled the OpenCL device gets number 0.
    EXPECT_NE(out.find("Loaded OpenCL Zylhash kernel for device 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("GPU[BUS_ID: 0]"), std::string::npos) << "the device's row in the table";
    EXPECT_NE(err.find("OpenCL build option '-O2' refused for "), std::string::npos) << err;
    EXPECT_EQ(err.find("Kernel execution failed"), std::string::npos) << err;
    // Every find passes the host check where the host's C library gives the kernel's maths.
    if (own_maths_differ_from_library().empty()) {
        EXPECT_EQ(err.find("on the host; not submitted"), std::string::npos) << err;
    }

    PoolEvents events(pool);
    std::vector<json_object *> verdicts = events.of("share");
    ASSERT_GE(verdicts.size(), 3u);
    for (json_object *v : verdicts) {
        EXPECT_EQ(json_string(v, "verdict"), "accepted") << json_object_to_json_string(v);
        EXPECT_EQ(json_string(v, "worker"), "cl/worker");
    }
}

// CPU threads and the OpenCL device mine the jobs of one connection side by side, at a difficulty
// where both find shares: each kind mines a region of its own, with or without an extranonce (one of
// 0 leaves the GPU's high word that of the CPU), so the pool never sees a share twice.
TEST(OpenCLEndToEnd, CpuAndOpenCLNeverSubmitTheSameShare) {
    for (const char *extranonce : {"", "0"}) {
        SCOPED_TRACE(*extranonce ? "extranonce 0" : "no extranonce");
        TempDir dir;
        // New jobs come five times a second, so many jobs pass within the waiting time and both
        // kinds of device get to find shares on them.
        std::vector<std::string> pool_args = {"--difficulty", "2e-6", "--job-interval", "0.2"};
        if (*extranonce)
            pool_args.insert(pool_args.end(), {"--extranonce", extranonce});
        TestPool pool(dir, "pool", pool_args);
        Child miner;
        miner.start({ZYL_BINARY_CL_ANY_DEVICE, "--stratum", pool.url(), "--cpu-threads", "2", "--disable-cuda",
                     "--api-disabled", "--opencl-build-options", ""},
                    dir.file("miner.out"), dir.file("miner.err"));
        // Shares are told apart by this boundary. Without an extranonce it is 2^62; with
        // extranonce 0 the CPU and the one OpenCL device halve the low word and it is 2^31. Nonces
        // below belong to the CPU.
        const uint64_t opencl_from =
            device_nonce_range(NonceKind::OpenCL, 0, {1, 1, 0}, *extranonce ? extranonce : nullptr).first;
        EXPECT_TRUE(wait_until(
            [&] {
                // Both sides must have accepted shares before duplicates mean anything: with one
                // kind idle there would be none in any case.
                ShareTally t = tally_shares(pool, opencl_from);
                return t.accepted_below >= 3 && t.accepted_above >= 3;
            },
            20 * slow_factor()))
            << read_file(dir.file("miner.out")) << read_file(dir.file("miner.err"));
        miner.send_signal(SIGINT);
        EXPECT_EQ(miner.wait_exit(30 * slow_factor()), 1);

        ShareTally t = tally_shares(pool, opencl_from);
        EXPECT_EQ(t.duplicates, 0) << "CPU " << t.accepted_below << ", OpenCL " << t.accepted_above;
        EXPECT_EQ(t.other_errors, 0);
    }
}

// Two OpenCL devices (PoCL's CPU device twice) with big batches and CPU threads under the extranonce 256,
// the set-up where the second device's start once carried into the extranonce word: every share lies in
// the range of one device, each device finds some, every GPU share keeps the word 256, and the pool never
// sees a share twice.
TEST(OpenCLEndToEnd, TwoDevicesAndTheCpuEachMineTheirOwnRangeUnderAnExtranonce) {
    TempDir dir;
    TestPool pool(dir, "pool", {"--difficulty", "2e-6", "--job-interval", "1", "--extranonce", "256"});
    Child miner;
    // env sets the variable for the miner alone, and PoCL then offers its device twice. The
    // multiplier enlarges the batches, which brings their ends closer to the limits of a range.
    miner.start({"env", "POCL_DEVICES=pthread pthread", ZYL_BINARY_CL_ANY_DEVICE, "--stratum", pool.url(),
                 "--cpu-threads", "2", "--disable-cuda", "--api-disabled", "--opencl-build-options", "",
                 "--gpu-work-multiplier", "4"},
                dir.file("miner.out"), dir.file("miner.err"));
    // The CPU counts as one device however many threads it runs, so three devices share the low
    // word and each gets 1431655765 nonces. The CPU's range has the high word 0, those of the two
    // GPUs have 256.
    const NonceDevices devices{1, 2, 0};
    const NonceRange ranges[3] = {device_nonce_range(NonceKind::Cpu, 0, devices, "256"),
                                  device_nonce_range(NonceKind::OpenCL, 0, devices, "256"),
                                  device_nonce_range(NonceKind::OpenCL, 1, devices, "256")};
    struct Tally {
        int accepted[3] = {0, 0, 0};
        int outside = 0, duplicates = 0, other_errors = 0;
        std::vector<std::string> outside_nonces;
    };
    auto tally = [&] {
        Tally t;
        PoolEvents events(pool);
        for (json_object *e : events.of("share")) {
            const std::string text = json_string(e, "nonce");
            const uint64_t nonce = std::stoull(text, nullptr, 16);
            int device = -1;
            // The subtraction is unsigned, so a nonce below the start of a range turns into a huge
            // number and fails the one comparison.
            for (int d = 0; d < 3; d++)
                if (nonce - ranges[d].first < ranges[d].size)
                    device = d;
            if (device < 0) {
                // Counted whatever the pool's verdict is, since a nonce outside every range is
                // wrong even if its share is accepted.
                t.outside++;
                t.outside_nonces.push_back(text);
            } else if (json_string(e, "verdict") == "accepted") {
                t.accepted[device]++;
            } else if (json_number(e, "code") == 22) {
                // Code 22 is the pool's answer for a share it has already seen.
                t.duplicates++;
            } else {
                t.other_errors++;
            }
        }
        return t;
    };
    EXPECT_TRUE(wait_until(
        [&] {
            Tally t = tally();
            // One nonce outside the ranges already decides the test, so the wait ends early
            // instead of running to its limit.
            return t.outside > 0 || (t.accepted[0] >= 3 && t.accepted[1] >= 3 && t.accepted[2] >= 3);
        },
        60 * slow_factor()))
        << read_file(dir.file("miner.out")) << read_file(dir.file("miner.err"));
    miner.send_signal(SIGINT);
    EXPECT_EQ(miner.wait_exit(30 * slow_factor()), 1);

    const std::string out = read_file(dir.file("miner.out"));
    EXPECT_NE(out.find("OpenCL devices found: 2\n"), std::string::npos) << out;
    Tally t = tally();
    EXPECT_EQ(t.outside, 0) << "first outside any device's range: "
                            << (t.outside_nonces.empty() ? "" : t.outside_nonces[0]);
    EXPECT_EQ(t.duplicates, 0);
    EXPECT_EQ(t.other_errors, 0);
    EXPECT_EQ(ranges[1].first >> 32, 256u);
    EXPECT_EQ(ranges[2].first >> 32, 256u);
    // Each device needs shares of its own; a device that found nothing would make the checks on
    // ranges and duplicates pass without saying anything about it.
    for (int d = 0; d < 3; d++)
        EXPECT_GE(t.accepted[d], 3) << "device " << d;
}

// Another algorithm builds no kernel: the device says so once and stays idle while jobs come, where
// it used to fail every batch at once in a busy loop.
TEST(OpenCLEndToEnd, ADeviceWithoutAKernelSaysSoOnceAndStaysIdle) {
    TempDir dir;
    TestPool pool(dir, "pool", {"--difficulty", "1e-7", "--job-interval", "0.3"});
    Child miner;
    miner.start({ZYL_BINARY_CL_ANY_DEVICE, "--stratum", pool.url(), "--algorithm", "other", "--disable-cpu",
                 "--disable-cuda", "--api-disabled", "--opencl-build-options", ""},
                dir.file("miner.out"), dir.file("miner.err"));
    // The line names the algorithm as the user wrote it, and the whole line is what gets counted
    // below.
    const std::string idle = "Device 0: no kernel built for algorithm other; the device stays idle\n";
    EXPECT_TRUE(wait_until([&] { return read_file(dir.file("miner.err")).find(idle) != std::string::npos; },
                           30 * slow_factor()))
        << read_file(dir.file("miner.out")) << read_file(dir.file("miner.err"));
    // Several jobs have to arrive before the checks, as each of them is an occasion to repeat the
    // line or to try a batch without a kernel.
    EXPECT_TRUE(wait_until([&] { return PoolEvents(pool).of("job").size() >= 4; }, 10 * slow_factor()));
    miner.send_signal(SIGINT);
    EXPECT_EQ(miner.wait_exit(30 * slow_factor()), 1);

    const std::string err = read_file(dir.file("miner.err"));
    EXPECT_EQ(count_of(err, idle), 1) << err;
    EXPECT_EQ(err.find("failed"), std::string::npos) << "no batch was tried: " << err;
    EXPECT_TRUE(PoolEvents(pool).of("share").empty());
}

// Build options the user gave that the runtime refuses end the start-up, CPU mining included.
TEST(OpenCLEndToEnd, RefusedUserOptionsEndTheStartUp) {
    // No pool is started, because the miner has to stop before it connects; the 120 is the time
    // limit for the process. The CPU stays enabled to show that it does not keep the miner going.
    ProcessResult r = run_process({ZYL_BINARY_CL_ANY_DEVICE, "--cpu-threads", "1", "--disable-cuda",
                                   "--api-disabled", "--opencl-build-options", "-O2"},
                                  120);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("with options '-O2'"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("refused"), std::string::npos) << r.err;
    // The two lines are searched for as one text, so nothing may be printed between the build's
    // failure and the end of the start-up.
    const std::string failed = "Failed to initialize OpenCL kernels, Error code -43.\n"
                               "Failed to initialize mining resources.\n";
    EXPECT_NE(r.out.find(failed), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Disconnected from stratum server"), std::string::npos) << "no attempt: " << r.out;
}

} // namespace
