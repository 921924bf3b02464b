/*
 * Turns the byte stream from a mining pool into updates of the shared mining state and the
 * per-device share counters. The receive thread waits for data, reads it through TLS or the plain
 * socket, and passes each chunk to the framer, which rebuilds newline-ended JSON lines across
 * reads. A message with a text method goes to the handler for that name; one without is taken as
 * the reply to the oldest submitted share. The handlers work on values borrowed from the parsed
 * message, which is released once they return. Separate mutexes guard the target and extranonce,
 * the counters, and the TLS session.
 */
#include <json-c/json.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "miner-zylhash.h"
#include "reporting.h"
#include "stratum.h"
#include "target.h"

static const size_t read_chunk = 16383;
// One byte of the line buffer always stays free for the terminating zero.
static const size_t max_pending = STRATUM_LINE_BUFFER_SIZE - 1;

static bool debug_enabled(const StratumContext *ctx) {
    return ctx->config && ctx->config->debug;
}

// A parsed element of "params", or null when the element is past the end or JSON null.
static json_object *param_at(json_object *params, size_t index) {
    if (index >= json_object_array_length(params))
        return nullptr;
    return json_object_array_get_idx(params, index);
}

// The array is borrowed from the message: it lives until handle_line releases that message and
// must not be released by the caller.
static json_object *params_array(json_object *message) {
    json_object *params = nullptr;
    if (!json_object_object_get_ex(message, "params", &params) ||
        !json_object_is_type(params, json_type_array))
        return nullptr;
    return params;
}

// json-c stores 5 and 5.0 as different types, and both are accepted; a quoted "5" is not.
static bool is_number(json_object *value) {
    return json_object_is_type(value, json_type_int) || json_object_is_type(value, json_type_double);
}

static void handle_set_difficulty(json_object *message, StratumContext *ctx, MiningState *ms) {
    json_object *params = params_array(message);
    json_object *first = params ? param_at(params, 0) : nullptr;
    if (!first || !is_number(first))
        return;
    double difficulty = json_object_get_double(first);

    std::lock_guard<std::mutex> lock(ms->target_mutex);
    free(ms->global_target);
    // Cleared before the new value is chosen, so a difficulty such as 0, -1 or NaN leaves no
    // target at all instead of a pointer to freed memory.
    ms->global_target = nullptr;
    if (std::isfinite(difficulty) && difficulty > 0.0)
        ms->global_target = target_from_pool_difficulty(difficulty, 32);
    if (debug_enabled(ctx))
        printf("Received new difficulty %f\n", difficulty);
}

static void handle_set_extranonce(json_object *message, MiningState *ms) {
    json_object *params = params_array(message);
    json_object *first = params ? param_at(params, 0) : nullptr;
    if (!first || !json_object_is_type(first, json_type_string))
        return;
    // json-c frees its string together with the message, so the mining state needs a copy of its
    // own. Making it before taking the lock also keeps the old value intact until the new one is
    // ready.
    char *copy = strdup(json_object_get_string(first));
    if (!copy) {
        // The previous value stays: it is still the pool's last usable one.
        fprintf(stderr, "set_extranonce: Failed to allocate memory for extranonce\n");
        return;
    }
    std::lock_guard<std::mutex> lock(ms->target_mutex);
    free(ms->extranonce);
    ms->extranonce = copy;
}

// The notify timestamp as 64 unsigned bits; doubles outside 0 .. 2^64 (or not finite) give 0.
static int64_t notify_timestamp(json_object *value) {
    // The cast keeps the bit pattern: 18446744073709551615 is stored as -1 and reads back
    // unchanged when converted to uint64_t.
    if (json_object_is_type(value, json_type_int))
        return static_cast<int64_t>(json_object_get_uint64(value));
    double d = json_object_get_double(value);
    // The upper bound is 2^64, the first double a uint64_t cannot hold. Converting a value outside
    // the range is undefined, so the test has to come before the cast; 1500.9 passes and becomes
    // 1500.
    if (!std::isfinite(d) || d < 0.0 || d >= 18446744073709551616.0)
        return 0;
    return static_cast<int64_t>(static_cast<uint64_t>(d));
}

// Fills header from the notify's header parameter; false when the job must be dropped.
static bool parse_notify_header(json_object *value, uint8_t header[32]) {
    // The header arrives either as four 64-bit words, which smallJobHeader turns into bytes, or as
    // one hex string. The words may themselves be JSON integers or hex strings, mixed freely.
    if (json_object_is_type(value, json_type_array)) {
        size_t count = json_object_array_length(value);
        if (count != 4) {
            printf("Invalid header array size: %zu\n", count);
            return false;
        }
        uint64_t words[4];
        for (int i = 0; i < 4; i++) {
            json_object *element = json_object_array_get_idx(value, i);
            if (json_object_is_type(element, json_type_int)) {
                words[i] = json_object_get_uint64(element);
            } else if (json_object_is_type(element, json_type_string)) {
                unsigned long word;
                // %lx accepts an optional prefix, so "1f" and "0x1f" both give 31.
                if (sscanf(json_object_get_string(element), "%lx", &word) != 1)
                    return false;
                words[i] = word;
            } else {
                printf("Invalid header element at index %d\n", i);
                return false;
            }
        }
        smallJobHeader(words[0], words[1], words[2], words[3], header);
        return true;
    }
    if (json_object_is_type(value, json_type_string)) {
        const char *text = json_object_get_string(value);
        size_t length = strlen(text);
        // 32 header bytes at two hex digits each make 64 characters.
        if (length != 64) {
            printf("Invalid hex string length: %zu\n", length);
            return false;
        }
        if (hex_to_bytes(text, header, 32) != 0) {
            printf("Failed to parse hex header: %s\n", text);
            return false;
        }
        print_hex("Parsed Hex Header", header, 32);
        return true;
    }
    printf("Invalid header format in mining.notify\n");
    return false;
}

static void handle_notify(json_object *message, StratumContext *ctx, MiningState *ms) {
    json_object *params = params_array(message);
    if (!params) {
        printf("mining.notify: params missing or not an array\n");
        return;
    }
    json_object *job_id = param_at(params, 0);
    json_object *header_value = param_at(params, 1);
    json_object *timestamp_value = param_at(params, 2);
    // The type test is false for a null job_id, so that one needs no null check of its own.
    if (!json_object_is_type(job_id, json_type_string) || !header_value || !timestamp_value ||
        !is_number(timestamp_value)) {
        printf("mining.notify: Invalid parameters\n");
        return;
    }
    int64_t timestamp = notify_timestamp(timestamp_value);
    uint8_t header[32] = {0};
    // Returning here leaves the current job in place, because nothing has been published yet.
    if (!parse_notify_header(header_value, header))
        return;
    publish_job(ms, json_object_get_string(job_id), header, timestamp, debug_enabled(ctx));
}

// The pointer to member lets one locked increment serve the accepted, rejected and stale counters.
static void count_share(ReportingDevice *device, uint64_t ReportingDevice::*counter) {
    std::lock_guard<std::mutex> lock(device->device_mutex);
    device->*counter += 1;
}

// A pool reply answers the oldest share still waiting in the submit FIFO.
static void handle_reply(json_object *message, StratumContext *ctx) {
    long long devices =
        static_cast<long long>(ctx->cpu_device_count) + ctx->opencl_device_count + ctx->cuda_device_count;
    if (devices <= 0)
        return;
    int index;
    // The entry is removed before its index is checked, so an unusable entry still uses up its
    // reply and later replies stay matched. Reply ids are not compared: the match rests on the
    // pool answering in the order the requests were sent.
    if (!dequeue_int_fifo(&ctx->mining_submit_fifo, &index))
        return;
    if (debug_enabled(ctx)) {
        printf("device index %d\n", index);
        printf("deivces %d\n", static_cast<int>(devices));
    }
    HashrateDisplay *hd = ctx->hd;
    if (index < 0 || index >= devices || !hd || static_cast<uint32_t>(index) >= hd->device_count)
        return;
    ReportingDevice *device = hd->devices[index];

    json_object *error = nullptr;
    if (json_object_object_get_ex(message, "error", &error) && json_object_is_type(error, json_type_array)) {
        // An empty error array yields a null element, which json-c reads as 0, so it falls into
        // the rejected branch.
        int code = json_object_get_int(json_object_array_get_idx(error, 0));
        if (code == 20 || code == 21) {
            count_share(device, &ReportingDevice::stales);
        } else {
            printf("Error: %s\n", json_object_to_json_string(message));
            count_share(device, &ReportingDevice::rejected);
        }
    }
    json_object *result = nullptr;
    if (json_object_object_get_ex(message, "result", &result) &&
        json_object_is_type(result, json_type_boolean))
        count_share(device, json_object_get_boolean(result) ? &ReportingDevice::accepted
                                                            : &ReportingDevice::rejected);
}

void process_stratum_message(json_object *message, StratumContext *ctx, MiningState *ms) {
    json_object *method = nullptr;
    // A reply that carries "method":null fails the type test and is still handled as a reply. A
    // text method with an unknown name is ignored.
    if (!json_object_object_get_ex(message, "method", &method) ||
        !json_object_is_type(method, json_type_string)) {
        handle_reply(message, ctx);
        return;
    }
    const char *name = json_object_get_string(method);
    if (strcmp(name, "mining.set_difficulty") == 0)
        handle_set_difficulty(message, ctx, ms);
    else if (strcmp(name, "set_extranonce") == 0)
        handle_set_extranonce(message, ms);
    else if (strcmp(name, "mining.notify") == 0)
        handle_notify(message, ctx, ms);
}

// Needs a zero byte at text[length], which the framer writes. The bare JSON literal null is
// reported as a parse failure too, since json-c returns a null pointer for it.
static void handle_line(char *text, size_t length, StratumContext *ctx) {
    // A zero byte would cut the text short and let its visible part pass as the whole line.
    json_object *message = memchr(text, '\0', length) ? nullptr : json_tokener_parse(text);
    if (!message) {
        printf("stratum_receive_thread: Failed to parse JSON: %s\n", text);
        return;
    }
    process_stratum_message(message, ctx, ctx->ms);
    json_object_put(message);
}

// Can be fed chunks cut at any point, because the unfinished tail stays in lb. With "ab\ncd" the
// first pass finds segment 2 and consumed 3 and handles "ab"; the second stores "cd" with pending
// 2 until a later chunk brings the newline.
void stratum_frame_bytes(LineBuffer *lb, const char *data, size_t n, StratumContext *ctx) {
    size_t pos = 0;
    while (pos < n) {
        const char *newline = static_cast<const char *>(memchr(data + pos, '\n', n - pos));
        size_t segment = newline ? static_cast<size_t>(newline - (data + pos)) : n - pos;
        size_t consumed = segment + (newline ? 1 : 0);

        if (lb->discarding) {
            if (newline)
                lb->discarding = false;
            pos += consumed;
            continue;
        }
        // The newline counts toward the limit although it is not stored. An unfinished segment may
        // therefore fill max_pending bytes, and the terminating zero still has its place after
        // them.
        if (lb->pending + consumed > max_pending) {
            printf("stratum_receive_thread: Buffer overflow, processing partial\n");
            lb->pending = 0;
            lb->data[0] = '\0';
            // If the oversized line ended in this chunk, the next byte starts a new line.
            // Otherwise its remainder must be skipped up to the next newline, or it would be
            // parsed as a message.
            lb->discarding = newline == nullptr;
            pos += consumed;
            continue;
        }
        memcpy(lb->data + lb->pending, data + pos, segment);
        lb->pending += segment;
        lb->data[lb->pending] = '\0';
        pos += consumed;
        if (newline) {
            handle_line(lb->data, lb->pending, ctx);
            lb->pending = 0;
            lb->data[0] = '\0';
        }
    }
}

// Decrypted bytes the TLS layer already holds do not make the socket readable, so they are taken first.
static bool tls_bytes_waiting(StratumContext *ctx) {
    std::lock_guard<std::mutex> lock(ctx->connection_mutex);
    return ctx->ssl && SSL_pending(ctx->ssl) > 0;
}

static bool wait_readable(int fd) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    // 100 ms bounds how long an idle connection delays the caller's next look at running. Both the
    // set and the timeout are rebuilt on each call because select may change them.
    timeval timeout = {0, 100000};
    return select(fd + 1, &readable, nullptr, nullptr, &timeout) > 0;
}

void *stratum_receive_thread(void *arg) {
    StratumContext *ctx = static_cast<StratumContext *>(arg);
    LineBuffer lines = {};
    char read_buffer[read_chunk + 1];

    while (ctx->running) {
        // Taken once per pass, so waiting, reading and error reporting agree on the transport.
        bool tls = ctx->ssl != nullptr;
        if (!(tls && tls_bytes_waiting(ctx)) && !wait_readable(ctx->sockfd))
            continue;

        int n;
        if (tls) {
            // An SSL object must not be used by two threads at once, so reads share this mutex
            // with the code that sends.
            std::lock_guard<std::mutex> lock(ctx->connection_mutex);
            n = SSL_read(ctx->ssl, read_buffer, static_cast<int>(read_chunk));
        } else {
            n = static_cast<int>(recv(ctx->sockfd, read_buffer, read_chunk, 0));
        }
        // Zero means the peer closed the connection and a negative value an error; both end the
        // loop.
        if (n <= 0) {
            if (tls) {
                fprintf(stderr, "stratum_receive_thread: SSL connection lost or error (%d)\n", n);
                ERR_print_errors_fp(stderr);
            } else {
                printf("stratum_receive_thread: Connection lost or error (%d)\n", n);
            }
            fflush(stdout);
            ctx->running = 0;
            break;
        }
        stratum_frame_bytes(&lines, read_buffer, static_cast<size_t>(n), ctx);
        fflush(stdout);
    }

    {
        std::lock_guard<std::mutex> lock(ctx->connection_mutex);
        if (ctx->ssl) {
            SSL_shutdown(ctx->ssl);
            SSL_free(ctx->ssl);
            ctx->ssl = nullptr;
            // The context goes after the session made from it, and both pointers are cleared so
            // that later clean-up does not free them again.
            SSL_CTX_free(ctx->ssl_ctx);
            ctx->ssl_ctx = nullptr;
        }
    }
    return nullptr;
}
