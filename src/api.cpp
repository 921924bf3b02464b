/*
 * Answers HTTP GET requests with JSON: a fixed greeting, or the miner's statistics per device. The
 * server's own polling thread calls the handler with the context given at start, so the context
 * must outlive the daemon. For statistics the figures are copied under the locks, a json-c tree is
 * built from that copy once the locks are released, and its text goes out as a malloc'd body that
 * the server frees. When a body cannot be built, a constant text goes out with status 500.
 */
#include "api.h"

#include <json-c/json.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "config.h"
#include "reporting.h"
#include "stratum.h"

#include "opencl-host.h"
#include "cuda-host.h"

static const char METHOD_NOT_ALLOWED_BODY[] = "{\"error\": \"Method not allowed\"}";
static const char NOT_FOUND_BODY[] = "{\"error\": \"Not found\"}";
static const char OUT_OF_MEMORY_BODY[] = "{\"error\": \"Out of memory\"}";
static const size_t GREETING_SIZE = 128;

namespace {

// What one reply reports of one device, copied under the locks so that every array and total agrees.
struct DeviceFigures {
    double hashrate;
    uint64_t accepted;
    uint64_t stales;
    uint64_t rejected;
};

struct JsonPut {
    void operator()(json_object *obj) const { json_object_put(obj); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

} // namespace

// Figures beyond the signed 32-bit range go out as 64-bit integers; they saturate rather than wrap.
static int64_t count_figure(uint64_t value) {
    return value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value);
}

static uint64_t saturating_add(uint64_t a, uint64_t b) {
    // The room left above b is compared first, as the sum itself could wrap: with b = 1, only a =
    // UINT64_MAX is capped.
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

static int64_t rate_figure(double rate) {
    if (std::isnan(rate))
        return 0;
    // The bound is 2^63, which a double holds exactly while INT64_MAX does not. Casting a double
    // outside the int64 range is undefined, so both ends are cut off first.
    if (rate >= 9223372036854775808.0)
        return INT64_MAX;
    if (rate <= -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<int64_t>(rate); // truncates toward zero
}

// json-c keeps ownership with the caller when an add fails, so a failed add releases the value here.
static bool append(json_object *array, json_object *value) {
    // A null value means its creation failed, so callers can pass a json_object_new call straight
    // in and test one result.
    if (value == nullptr)
        return false;
    if (json_object_array_add(array, value) != 0) {
        json_object_put(value);
        return false;
    }
    return true;
}

static bool add_member(json_object *object, const char *key, json_object *value) {
    if (value == nullptr)
        return false;
    if (json_object_object_add(object, key, value) != 0) {
        json_object_put(value);
        return false;
    }
    return true;
}

static json_object *bus_id_array(const StratumContext *ctx) {
    json_object *busid = json_object_new_array();
    if (busid == nullptr)
        return nullptr;
    const ZylminerConfig *config = ctx->config;
    bool disable_cpu = config != nullptr && config->disable_cpu;
    bool disable_gpu = config != nullptr && config->disable_gpu;
    bool disable_opencl = config != nullptr && config->disable_opencl;
    bool disable_cuda = config != nullptr && config->disable_cuda;
    bool ok = true;
    // Entries go in the order CPU, OpenCL, CUDA, and after a failed append ok stops the rest. With
    // the CPU enabled, OpenCL devices on buses 1 and 3 and no CUDA resources, the array is ["cpu",
    // 1, 3].
    if (!disable_cpu)
        ok = append(busid, json_object_new_string("cpu"));
    if (ok && !disable_gpu) {
        if (!disable_opencl && ctx->opencl_resources != nullptr)
            for (unsigned int i = 0; ok && i < ctx->opencl_device_count; i++)
                ok = append(busid, json_object_new_int64(ctx->opencl_resources[i].pci_bus_id));
        if (!disable_cuda && ctx->cuda_resources != nullptr)
            for (unsigned int i = 0; ok && i < ctx->cuda_device_count; i++)
                ok = append(busid, json_object_new_int64(ctx->cuda_resources[i].pci_bus_id));
    }
    if (!ok) {
        // Releasing the array also releases the entries already in it.
        json_object_put(busid);
        return nullptr;
    }
    return busid;
}

// Builds the statistics text in json-c's spaced form; a malloc'd copy, or NULL when memory runs out.
static char *gpu_statistics(StratumContext *ctx) {
    std::unique_ptr<DeviceFigures[]> figures;
    uint32_t count = 0;
    HashrateDisplay *hd = ctx->hd;
    if (hd != nullptr) {
        // Lock order is the list's mutex first, then each device's in turn; code that took them
        // the other way round could deadlock with this.
        std::lock_guard<std::mutex> list_lock(hd->hashrate_mutex);
        count = hd->device_count;
        // Asks for at least one element, and nothrow turns a failed allocation into the null
        // tested below instead of an exception passing through the C server that called the
        // handler.
        figures.reset(new (std::nothrow) DeviceFigures[count > 0 ? count : 1]);
        if (!figures)
            return nullptr;
        for (uint32_t i = 0; i < count; i++) {
            ReportingDevice *device = hd->devices[i];
            std::lock_guard<std::mutex> device_lock(device->device_mutex);
            figures[i] = {device->hashrate, device->accepted, device->stales, device->rejected};
        }
    }

    JsonPtr root(json_object_new_object());
    json_object *hash = json_object_new_array();
    json_object *accepted = json_object_new_array();
    json_object *rejected = json_object_new_array();
    json_object *invalid = json_object_new_array();
    json_object *air = json_object_new_array();
    json_object *shares = json_object_new_object();
    bool ok = root && hash && accepted && rejected && invalid && air && shares;
    uint64_t total_accepted = 0;
    uint64_t total_refused = 0;
    for (uint32_t i = 0; ok && i < count; i++) {
        const DeviceFigures &f = figures[i];
        // Stale and rejected shares are reported as one figure: 3 stales and 2 rejected give 5 in
        // the rejected array, and the same 5 goes into the total.
        uint64_t refused = saturating_add(f.stales, f.rejected);
        total_accepted = saturating_add(total_accepted, f.accepted);
        total_refused = saturating_add(total_refused, refused);
        ok = append(hash, json_object_new_int64(rate_figure(f.hashrate))) &&
             append(accepted, json_object_new_int64(count_figure(f.accepted))) &&
             append(rejected, json_object_new_int64(count_figure(refused))) &&
             append(invalid, json_object_new_int64(0));
    }
    // Three entries told apart by position: accepted total, a constant 0, refused total. Two
    // devices with 10 and 4 accepted, 5 and 0 refused, give [14, 0, 5].
    ok = ok && append(air, json_object_new_int64(count_figure(total_accepted))) &&
         append(air, json_object_new_int64(0)) && append(air, json_object_new_int64(count_figure(total_refused)));
    // None of the six is attached to root yet, so each is released by hand; json_object_put
    // ignores null. Root itself goes with its JsonPtr.
    if (!ok || !root) {
        for (json_object *obj : {hash, accepted, rejected, invalid, air, shares})
            json_object_put(obj);
        return nullptr;
    }
    // From here each value belongs to its parent as soon as it is added (or is released by the add).
    ok = add_member(shares, "accepted", accepted);
    // The add stands to the left of && so that it runs even after an earlier failure; the other
    // way round the value would be skipped and leak.
    ok = add_member(shares, "rejected", rejected) && ok;
    ok = add_member(shares, "invalid", invalid) && ok;
    ok = add_member(root.get(), "busid", bus_id_array(ctx)) && ok;
    ok = add_member(root.get(), "hash", hash) && ok;
    ok = add_member(root.get(), "units", json_object_new_string("hs")) && ok;
    ok = add_member(root.get(), "air", air) && ok;
    ok = add_member(root.get(), "shares", shares) && ok;
    ok = add_member(root.get(), "miner_name", json_object_new_string("Zylminer")) && ok;
    ok = add_member(root.get(), "miner_version", json_object_new_string(ctx->version ? ctx->version : "")) && ok;
    if (!ok)
        return nullptr;
    // The text belongs to root and is freed with it on return, hence the copy.
    const char *text = json_object_to_json_string(root.get());
    return text != nullptr ? strdup(text) : nullptr;
}

// Queues one JSON reply; with MHD_RESPMEM_MUST_FREE the body is the server's once the response exists.
static MHD_Result send_reply(MHD_Connection *connection, unsigned int status, const char *body,
                             MHD_ResponseMemoryMode mode) {
    MHD_Response *response = MHD_create_response_from_buffer(strlen(body), const_cast<char *>(body), mode);
    if (response == nullptr) {
        // Without a response nothing has taken over the body, so a malloc'd one is freed here.
        if (mode == MHD_RESPMEM_MUST_FREE)
            free(const_cast<char *>(body));
        return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", "application/json");
    MHD_Result result = MHD_queue_response(connection, status, response);
    // Gives up this function's own reference; a queued response is kept by the server until it has
    // been sent.
    MHD_destroy_response(response);
    return result;
}

// The body is a constant, so this reply needs no memory for it.
static MHD_Result send_out_of_memory(MHD_Connection *connection) {
    return send_reply(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, OUT_OF_MEMORY_BODY, MHD_RESPMEM_PERSISTENT);
}

MHD_Result request_handler(void *cls, MHD_Connection *connection, const char *url, const char *method,
                           const char *version, const char *upload_data, size_t *upload_data_size,
                           void **con_cls) {
    (void)version;
    (void)upload_data;
    (void)upload_data_size;
    (void)con_cls;
    auto *ctx = static_cast<StratumContext *>(cls);
    // The method is tested before the path, so a POST to an unknown path gets 405, not 404.
    if (strcmp(method, "GET") != 0)
        return send_reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, METHOD_NOT_ALLOWED_BODY, MHD_RESPMEM_MUST_COPY);
    if (strcmp(url, "/api/hello") == 0) {
        char *body = static_cast<char *>(malloc(GREETING_SIZE));
        if (body == nullptr)
            return send_out_of_memory(connection);
        snprintf(body, GREETING_SIZE, "{\"message\": \"Hello from Zylminer\"}");
        return send_reply(connection, MHD_HTTP_OK, body, MHD_RESPMEM_MUST_FREE);
    }
    if (strcmp(url, "/gpu") == 0) {
        char *body = gpu_statistics(ctx);
        if (body == nullptr)
            return send_out_of_memory(connection);
        return send_reply(connection, MHD_HTTP_OK, body, MHD_RESPMEM_MUST_FREE);
    }
    return send_reply(connection, MHD_HTTP_NOT_FOUND, NOT_FOUND_BODY, MHD_RESPMEM_MUST_COPY);
}

MHD_Daemon *start_api(StratumContext *ctx, ZylminerConfig *config) {
    uint16_t port = static_cast<uint16_t>(config->api_port);
    MHD_Daemon *daemon = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD, port, nullptr, nullptr,
                                          &request_handler, ctx, MHD_OPTION_END);
    if (daemon == nullptr) {
        printf("Failed to start API\n");
        return nullptr;
    }
    printf("API running on port %d.\n", port);
    return daemon;
}

int stop_api(MHD_Daemon *daemon) {
    // Stopping waits for the polling thread to end, so the handler no longer uses the context
    // afterwards. A null daemon, as a failed start returns, is accepted.
    if (daemon != nullptr)
        MHD_stop_daemon(daemon);
    printf("API shutdown\n");
    return 0;
}
