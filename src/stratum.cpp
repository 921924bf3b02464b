#include "stratum.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <json-c/json.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include "config.h"
#include "datatypes.h"
#include "miner-zylhash.h"
#include "platform_compat.h"
#include "reporting.h"
#include "target.h"

StratumContext *init_stratum_context() {
    StratumContext *ctx = new (std::nothrow) StratumContext();
    if (!ctx) {
        fprintf(stderr, "Failed to allocate StratumContext\n");
        exit(1);
    }
    ctx->version = nullptr;
    ctx->running = 1;
    ctx->sockfd = -1;
    ctx->ssl = nullptr;
    ctx->ssl_ctx = nullptr;
    ctx->tls = false;
    ctx->worker = nullptr;
    ctx->current_stratum_index = 0;
    ctx->cpu_device_count = 0;
    ctx->opencl_device_count = 0;
    ctx->cuda_device_count = 0;
    ctx->opencl_resources = nullptr;
    ctx->cuda_resources = nullptr;
    ctx->hd = nullptr;
    ctx->ms = nullptr;
    ctx->recv_thread_created = 0;
    ctx->config = nullptr;
    ctx->stop_signal = nullptr;
    init_int_fifo(&ctx->mining_submit_fifo);

    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(0, nullptr);
    return ctx;
}

static void print_resolver_error(const char *host, int code) {
    fprintf(stderr, "getaddrinfo error for %s: %s\n", host, gai_strerror(code));
    switch (code) {
        case EAI_NONAME:
            fprintf(
                stderr,
                "Hostname '%s' could not be resolved. Check if the hostname is correct and DNS is working.\n",
                host);
            break;
        case EAI_AGAIN:
            fprintf(stderr, "Temporary failure in name resolution. Try again later.\n");
            break;
        case EAI_FAIL:
            fprintf(stderr, "Non-recoverable failure in name resolution.\n");
            break;
        default:
            fprintf(stderr, "Unknown getaddrinfo error: %d\n", code);
            break;
    }
}

// buf must hold INET6_ADDRSTRLEN bytes to fit the longest address. The result points into buf, so
// it lives no longer than the caller's array.
static const char *numeric_address(const addrinfo *ai, char *buf, socklen_t len) {
    const void *addr;
    if (ai->ai_family == AF_INET)
        addr = &reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr;
    else
        addr = &reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr)->sin6_addr;
    if (!inet_ntop(ai->ai_family, addr, buf, len))
        snprintf(buf, len, "?");
    return buf;
}

// One wait of a blocked connect or write: short, so that a recorded signal or a stopped connection is
// seen at once, and a signal that interrupts it is looked at straight away.
static const int wait_slice_ms = 100;

static bool signal_recorded(const std::atomic<int> *stop_signal) {
    return stop_signal && stop_signal->load() != 0;
}

using Clock = std::chrono::steady_clock;

static int ms_since(Clock::time_point start) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Connects without the kernel's minutes of retries: a peer that does not answer within the time-out fails
// with ETIMEDOUT, a recorded signal with EINTR. The socket is left blocking, as the handshake expects.
static int connect_in_time(int fd, const addrinfo *ai, const std::atomic<int> *stop_signal) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return -1;
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
        Clock::time_point start = Clock::now();
        for (;;) {
            if (signal_recorded(stop_signal)) {
                errno = EINTR;
                break;
            }
            int left = STRATUM_CONNECT_TIMEOUT_MS - ms_since(start);
            if (left <= 0) {
                errno = ETIMEDOUT;
                break;
            }
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, left < wait_slice_ms ? left : wait_slice_ms) > 0) {
                int error = 0;
                socklen_t len = sizeof error;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
                    error = errno;
                rc = error == 0 ? 0 : -1;
                errno = error;
                break;
            }
        }
    }
    int saved = errno;
    if (fcntl(fd, F_SETFL, flags) != 0 && rc == 0) {
        saved = errno;
        rc = -1;
    }
    errno = saved;
    return rc;
}

int connect_to_stratum_server(const char *host, int port, const std::atomic<int> *stop_signal) {
    char port_text[6];
    snprintf(port_text, sizeof port_text, "%d", port);

    printf("Attempting to resolve %s:%d...\n", host, port);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo *list = nullptr;
    int rc = getaddrinfo(host, port_text, &hints, &list);
    if (rc != 0) {
        print_resolver_error(host, rc);
        return -1;
    }

    int sockfd = -1;
    for (addrinfo *ai = list; ai; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (fd < 0) {
            perror("socket creation failed");
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

        printf("Attempting to connect to %s:%d (family: %s)...\n", host, port,
               ai->ai_family == AF_INET ? "IPv4" : "IPv6");
        if (connect_in_time(fd, ai, stop_signal) == 0) {
            char ip[INET6_ADDRSTRLEN];
            printf("Connected to %s (resolved IP: %s)\n", host, numeric_address(ai, ip, sizeof ip));
            sockfd = fd;
            break;
        }
        perror("connect failed");
        socket_close_portable(fd);
        if (signal_recorded(stop_signal))
            break;
    }
    freeaddrinfo(list);
    if (sockfd >= 0)
        return sockfd;

    fprintf(stderr, "Failed to connect to %s:%d - all connection attempts failed\n", host, port);
    fprintf(stderr, "Possible causes:\n");
    fprintf(stderr, "  - Host is unreachable or down\n");
    fprintf(stderr, "  - Port is not open or blocked by firewall\n");
    fprintf(stderr, "  - Network connectivity issues\n");
    fprintf(stderr, "  - DNS resolution problems (if using hostname)\n");
    return -1;
}

// Prints a TLS failure with the library's reasons and frees what the set-up had made.
static int fail_ssl_setup(const char *message, SSL *ssl, SSL_CTX *ssl_ctx) {
    fprintf(stderr, "%s", message);
    ERR_print_errors_fp(stderr);
    if (ssl) {
        // The verify result belongs to the SSL object, so it has to be read before SSL_free.
        long verify = SSL_get_verify_result(ssl);
        // The library's queue says only "certificate verify failed"; the reason matters to the operator.
        if (verify != X509_V_OK)
            fprintf(stderr, "Certificate verification failed: %s\n", X509_verify_cert_error_string(verify));
        SSL_free(ssl);
    }
    if (ssl_ctx)
        SSL_CTX_free(ssl_ctx);
    // Returned so that callers can report, release and fail in one statement.
    return -1;
}

static bool is_ipv4_address(const char *host) {
    in_addr addr;
    return inet_pton(AF_INET, host, &addr) == 1;
}

int init_ssl_connection(StratumContext *ctx, const char *host) {
    // Only this handshake's reasons should reach the operator.
    ERR_clear_error();
    ctx->ssl = nullptr;
    ctx->ssl_ctx = nullptr;
    ctx->tls = false;

    SSL_CTX *ssl_ctx = SSL_CTX_new(TLS_client_method());
    if (!ssl_ctx)
        return fail_ssl_setup("Failed to create SSL context\n", nullptr, nullptr);
    SSL_CTX_set_options(ssl_ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
    SSL_CTX_set_default_verify_paths(ssl_ctx);
    SSL_CTX_set_verify(ssl_ctx, SSL_VERIFY_PEER, nullptr);

    SSL *ssl = SSL_new(ssl_ctx);
    if (!ssl)
        return fail_ssl_setup("Failed to create SSL object\n", nullptr, ssl_ctx);
    if (SSL_set_fd(ssl, ctx->sockfd) != 1)
        return fail_ssl_setup("Failed to bind SSL to socket\n", ssl, ssl_ctx);

    // An empty name would switch the host check off rather than fail it.
    bool named;
    if (!host || !*host)
        named = false;
    else if (is_ipv4_address(host))
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
    else
        named = SSL_set_tlsext_host_name(ssl, host) == 1 && SSL_set1_host(ssl, host) == 1;
    if (!named || SSL_connect(ssl) != 1)
        return fail_ssl_setup("SSL handshake failed\n", ssl, ssl_ctx);
    // From here the session never blocks inside the library, where a thread may hold the connection lock:
    // a record not yet whole, or one without data (a ticket, a key update), sends the reader back to its
    // wait.
    int flags = fcntl(ctx->sockfd, F_GETFL);
    if (flags < 0 || fcntl(ctx->sockfd, F_SETFL, flags | O_NONBLOCK) != 0)
        return fail_ssl_setup("SSL handshake failed\n", ssl, ssl_ctx);

    ctx->ssl = ssl;
    ctx->ssl_ctx = ssl_ctx;
    ctx->tls = true;
    printf("SSL connection established\n");
    return 0;
}

// What ends a write that has to wait for room: a connection's line once the connection is stopped, the
// main thread's opening requests once a signal is recorded, as its other blocking calls do.
struct WriteWatch {
    const std::atomic<int> *running;
    const std::atomic<int> *stop_signal;
};

static bool write_given_up(const WriteWatch &watch) {
    return (watch.running && watch.running->load() == 0) || signal_recorded(watch.stop_signal);
}

// Waits up to 100 ms for bytes, or for room (a write, or a TLS read that has to send first). poll
// takes any descriptor number, where an fd_set ends at 1024.
static bool wait_ready(int fd, bool for_writing) {
    pollfd p{fd, static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
    return poll(&p, 1, wait_slice_ms) > 0;
}

enum class WriteEnd { Done, Failed, Stalled };

// One call on the socket or session, which never blocks: the bytes taken (over TLS all of them or none), 0
// when there is no room yet (*want_read: the session must read first), -1 on failure. *on_socket counts
// the bytes that reached the socket, so a TLS record that goes out in parts shows its progress.
static long write_once(int sockfd, SSL *ssl, const char *buf, size_t len, bool *want_read,
                       uint64_t *on_socket) {
    *want_read = false;
    if (ssl) {
        // SSL_get_error reads the thread's error queue: a stale entry would turn "want write" into a failure.
        ERR_clear_error();
        int n = SSL_write(ssl, buf, static_cast<int>(len));
        int err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, n);
        *on_socket = BIO_number_written(SSL_get_wbio(ssl));
        if (n > 0)
            return n;
        *want_read = err == SSL_ERROR_WANT_READ;
        return err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ ? 0 : -1;
    }
    ssize_t n = send(sockfd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
        *on_socket += static_cast<uint64_t>(n);
        return n;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
}

// Writes the whole buffer, waiting for room in short slices, so a line is either all on the wire or failed.
// A TLS write that must wait is repeated with the same buffer, as the library requires. With conn (a running
// connection) only each call holds its connection_mutex, so the receive thread reads on meanwhile, and a
// session freed in between (the connection was lost) fails the line; without it the caller is alone.
static WriteEnd write_all(StratumContext *conn, int sockfd, SSL *ssl, const char *buf, size_t len,
                          const WriteWatch &watch) {
    size_t done = 0;
    uint64_t on_socket = 0, seen = 0;
    bool first = true;
    Clock::time_point progress = Clock::now();
    for (;;) {
        bool want_read;
        long n;
        {
            std::unique_lock<std::mutex> lock;
            if (conn) {
                lock = std::unique_lock<std::mutex>(conn->connection_mutex);
                if (conn->ssl != ssl)
                    return WriteEnd::Failed;
            }
            n = write_once(sockfd, ssl, buf + done, len - done, &want_read, &on_socket);
        }
        if (n < 0)
            return WriteEnd::Failed;
        done += static_cast<size_t>(n);
        if (done == len)
            return WriteEnd::Done;
        if (first || on_socket != seen) {
            first = false;
            seen = on_socket;
            progress = Clock::now();
        } else if (ms_since(progress) >= STRATUM_WRITE_STALL_MS) {
            return WriteEnd::Stalled;
        }
        if (write_given_up(watch))
            return WriteEnd::Failed;
        if (n == 0)
            wait_ready(sockfd, !want_read);
    }
}

// The JSON text with a newline, in one buffer so it goes out in one write; nullptr when memory ran out.
static char *make_line(const char *text, size_t *len) {
    size_t n = strlen(text);
    // Two extra bytes: the newline that goes on the wire, and a zero that lets the line be printed
    // as text. A text of 5 characters takes 7 bytes and reports a length of 6. The caller frees
    // the buffer.
    char *line = static_cast<char *>(malloc(n + 2));
    if (!line)
        return nullptr;
    memcpy(line, text, n);
    line[n] = '\n';
    line[n + 1] = '\0';
    *len = n + 1;
    return line;
}

// Releases one reference, which for the root of a request frees the whole tree below it.
struct JsonDeleter {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonDeleter>;
// Lines come from malloc in make_line, so they must go back through free and not delete.
struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};
using CharPtr = std::unique_ptr<char, FreeDeleter>;

// {"id":1,"method":<method>,"params":[<params>...]} in json-c's plain form, with a newline.
static char *build_request_line(const char *method, const char *const *params, int nparams, size_t *len) {
    // Until it is added to the request, param_array has a separate owner and needs its own release
    // on failure. After that the request's deleter covers both.
    JsonPtr request(json_object_new_object());
    json_object *param_array = json_object_new_array();
    if (!request || !param_array) {
        json_object_put(param_array);
        return nullptr;
    }
    // The id is the same in each request built here; handle_reply goes by order and does not look
    // at it.
    json_object_object_add(request.get(), "id", json_object_new_int(1));
    json_object_object_add(request.get(), "method", json_object_new_string(method));
    json_object_object_add(request.get(), "params", param_array);
    for (int i = 0; i < nparams; i++) {
        json_object *param = json_object_new_string(params[i]);
        // The array takes ownership only when the add succeeds, so a rejected element is released
        // here. json_object_put accepts null, which covers a failed allocation.
        if (!param || json_object_array_add(param_array, param) != 0) {
            json_object_put(param);
            return nullptr;
        }
    }
    const char *text = json_object_to_json_string_ext(request.get(), JSON_C_TO_STRING_PLAIN);
    // text belongs to the request and disappears with it on return, so make_line copies it first.
    // Serialising through json-c also escapes quotes in user names and passwords.
    return text ? make_line(text, len) : nullptr;
}

int stratum_subscribe(int sockfd, StratumContext *ctx, SSL *ssl) {
    if (!ctx || !ctx->version)
        return -1;
    char agent[128];
    snprintf(agent, sizeof agent, "Zylminer/%s", ctx->version);
    const char *params[] = {agent};
    size_t len;
    CharPtr line(build_request_line("mining.subscribe", params, 1, &len));
    if (!line ||
        write_all(nullptr, sockfd, ssl, line.get(), len, {nullptr, ctx->stop_signal}) != WriteEnd::Done)
        return -1;
    printf("Stratum subscription message sent:\n %s", line.get());
    return 0;
}

int stratum_authenticate(int sockfd, const char *username, const char *password, SSL *ssl,
                         const std::atomic<int> *stop_signal) {
    if (!username || !password)
        return -1;
    const char *params[] = {username, password};
    const char *shown[] = {username, "***"};
    size_t len, shown_len;
    CharPtr line(build_request_line("mining.authorize", params, 2, &len));
    // The console copy is built before the write so a write that succeeded always gets its copy printed.
    CharPtr copy(build_request_line("mining.authorize", shown, 2, &shown_len));
    if (!line || !copy ||
        write_all(nullptr, sockfd, ssl, line.get(), len, {nullptr, stop_signal}) != WriteEnd::Done)
        return -1;
    printf("Stratum authenticate message sent:\n%s", copy.get());
    return 0;
}

int stratum_send_line(StratumContext *ctx, const char *json_text) {
    if (!ctx || !json_text)
        return -1;
    size_t len;
    CharPtr line(make_line(json_text, &len));
    if (!line)
        return -1;
    std::lock_guard<std::mutex> writer(ctx->writer_mutex);
    SSL *ssl;
    {
        std::lock_guard<std::mutex> lock(ctx->connection_mutex);
        // Without its session a TLS connection's socket carries nothing more: the connection is lost.
        if (ctx->tls && !ctx->ssl)
            return -1;
        ssl = ctx->ssl;
    }
    WriteEnd end = write_all(ctx, ctx->sockfd, ssl, line.get(), len, {&ctx->running, nullptr});
    // A pool that takes no byte for so long will not take the next line either; the receive thread may never
    // hear of it, so the writer ends the connection.
    if (end == WriteEnd::Stalled && ctx->running.exchange(0) != 0) {
        printf("stratum_send_line: no byte written for %d s, connection lost\n",
               STRATUM_WRITE_STALL_MS / 1000);
        fflush(stdout);
    }
    return end == WriteEnd::Done ? 0 : -1;
}

// Call this after the threads that use ctx have ended. hd, ms and config are not released here.
void free_stratum_context(StratumContext *ctx) {
    if (!ctx)
        return;
    {
        // The inner scope ends the lock before delete destroys the mutex along with the context.
        std::lock_guard<std::mutex> lock(ctx->connection_mutex);
        if (ctx->ssl) {
            SSL_shutdown(ctx->ssl);
            SSL_free(ctx->ssl);
            ctx->ssl = nullptr;
        }
        if (ctx->ssl_ctx) {
            SSL_CTX_free(ctx->ssl_ctx);
            ctx->ssl_ctx = nullptr;
        }
    }
    if (ctx->sockfd != -1) {
        socket_close_portable(ctx->sockfd);
        ctx->sockfd = -1;
    }
    delete ctx;
}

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

static json_object *params_array(json_object *message) {
    json_object *params = nullptr;
    if (!json_object_object_get_ex(message, "params", &params) ||
        !json_object_is_type(params, json_type_array))
        return nullptr;
    return params;
}

static bool is_number(json_object *value) {
    return json_object_is_type(value, json_type_int) || json_object_is_type(value, json_type_double);
}

static void handle_set_difficulty(json_object *message, StratumContext *ctx, MiningState *ms) {
    json_object *params = params_array(message);
    json_object *first = params ? param_at(params, 0) : nullptr;
    // A missing or non-numeric parameter leaves the current target alone, whereas a number that
    // cannot be used, such as 0, clears it below.
    if (!first || !is_number(first))
        return;
    double difficulty = json_object_get_double(first);

    // Held from the free to the new assignment, so a reader that takes the same mutex cannot see
    // the freed pointer.
    std::lock_guard<std::mutex> lock(ms->target_mutex);
    free(ms->global_target);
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
    char *copy = strdup(json_object_get_string(first));
    if (!copy) {
        // The previous value stays: it is still the pool's last usable one.
        fprintf(stderr, "set_extranonce: Failed to allocate memory for extranonce\n");
        return;
    }
    // The swap is done under target_mutex, the same lock that covers global_target.
    std::lock_guard<std::mutex> lock(ms->target_mutex);
    free(ms->extranonce);
    ms->extranonce = copy;
}

// The notify timestamp as 64 unsigned bits; doubles outside 0 .. 2^64 (or not finite) give 0.
static int64_t notify_timestamp(json_object *value) {
    // Integers are handled apart from doubles because a double holds whole numbers exactly only up
    // to 2^53, so a large timestamp would lose its low bits.
    if (json_object_is_type(value, json_type_int))
        return static_cast<int64_t>(json_object_get_uint64(value));
    double d = json_object_get_double(value);
    if (!std::isfinite(d) || d < 0.0 || d >= 18446744073709551616.0)
        return 0;
    return static_cast<int64_t>(static_cast<uint64_t>(d));
}

// Fills header from the notify's header parameter; false when the job must be dropped.
static bool parse_notify_header(json_object *value, uint8_t header[32]) {
    if (json_object_is_type(value, json_type_array)) {
        size_t count = json_object_array_length(value);
        if (count != 4) {
            printf("Invalid header array size: %zu\n", count);
            return false;
        }
        uint64_t words[4];
        for (int i = 0; i < 4; i++) {
            json_object *element = json_object_array_get_idx(value, i);
            // An element that is JSON null arrives as a null pointer, matches neither type test
            // and is refused in the last branch.
            if (json_object_is_type(element, json_type_int)) {
                words[i] = json_object_get_uint64(element);
            } else if (json_object_is_type(element, json_type_string)) {
                unsigned long word;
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
    if (!json_object_is_type(job_id, json_type_string) || !header_value || !timestamp_value ||
        !is_number(timestamp_value)) {
        printf("mining.notify: Invalid parameters\n");
        return;
    }
    int64_t timestamp = notify_timestamp(timestamp_value);
    // The array lives on this stack frame and is filled before publish_job is called, so a header
    // that fails to parse cannot replace the running job.
    uint8_t header[32] = {0};
    if (!parse_notify_header(header_value, header))
        return;
    publish_job(ms, json_object_get_string(job_id), header, timestamp, debug_enabled(ctx));
}

static void count_share(ReportingDevice *device, uint64_t ReportingDevice::*counter) {
    std::lock_guard<std::mutex> lock(device->device_mutex);
    device->*counter += 1;
}

// A pool reply answers the oldest share still waiting in the submit FIFO.
static void handle_reply(json_object *message, StratumContext *ctx) {
    // Widened before adding so that the sum cannot overflow int. With 1 CPU, 2 OpenCL and 1 CUDA
    // device the result is 4 and valid indexes are 0 to 3.
    long long devices =
        static_cast<long long>(ctx->cpu_device_count) + ctx->opencl_device_count + ctx->cuda_device_count;
    if (devices <= 0)
        return;
    int index;
    if (!dequeue_int_fifo(&ctx->mining_submit_fifo, &index))
        return;
    if (debug_enabled(ctx)) {
        printf("device index %d\n", index);
        printf("deivces %d\n", static_cast<int>(devices));
    }
    HashrateDisplay *hd = ctx->hd;
    // The opening entries carry -1 and stop here, after their reply has taken them off the FIFO.
    // The display's own count is checked too, because it is the devices array that is indexed
    // next.
    if (index < 0 || index >= devices || !hd || static_cast<uint32_t>(index) >= hd->device_count)
        return;
    ReportingDevice *device = hd->devices[index];

    json_object *error = nullptr;
    // "error":null is not an array, so an ordinary success reply passes on to the result test.
    if (json_object_object_get_ex(message, "error", &error) && json_object_is_type(error, json_type_array)) {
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

// message stays owned by the caller, and no handler releases it.
void process_stratum_message(json_object *message, StratumContext *ctx, MiningState *ms) {
    json_object *method = nullptr;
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

static void handle_line(char *text, size_t length, StratumContext *ctx) {
    // A zero byte would cut the text short and let its visible part pass as the whole line.
    json_object *message = memchr(text, '\0', length) ? nullptr : json_tokener_parse(text);
    if (!message) {
        printf("stratum_receive_thread: Failed to parse JSON: %s\n", text);
        return;
    }
    // Handlers run on the receive thread, one message at a time, so they are finished with the
    // message when it is released next.
    process_stratum_message(message, ctx, ctx->ms);
    json_object_put(message);
}

// Keeps two rules between calls: pending bytes hold an unfinished line followed by a zero, and
// while discarding is set nothing is stored.
void stratum_frame_bytes(LineBuffer *lb, const char *data, size_t n, StratumContext *ctx) {
    size_t pos = 0;
    while (pos < n) {
        const char *newline = static_cast<const char *>(memchr(data + pos, '\n', n - pos));
        size_t segment = newline ? static_cast<size_t>(newline - (data + pos)) : n - pos;
        size_t consumed = segment + (newline ? 1 : 0);

        if (lb->discarding) {
            // The newline ends the oversized line, so the bytes after it are treated as a fresh
            // line in the next pass.
            if (newline)
                lb->discarding = false;
            pos += consumed;
            continue;
        }
        if (lb->pending + consumed > max_pending) {
            printf("stratum_receive_thread: Buffer overflow, processing partial\n");
            // The part collected so far is dropped along with the rest, since a JSON line with a
            // piece missing could not be used.
            lb->pending = 0;
            lb->data[0] = '\0';
            lb->discarding = newline == nullptr;
            pos += consumed;
            continue;
        }
        memcpy(lb->data + lb->pending, data + pos, segment);
        lb->pending += segment;
        lb->data[lb->pending] = '\0';
        pos += consumed;
        // The buffer is emptied only after handle_line returns, because the text it parses and may
        // print lies in that buffer.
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

void *stratum_receive_thread(void *arg) {
    StratumContext *ctx = static_cast<StratumContext *>(arg);
    LineBuffer lines = {};
    char read_buffer[read_chunk + 1];
    bool tls_wants_write = false;

    while (ctx->running) {
        bool tls = ctx->ssl != nullptr;
        if (!(tls && tls_bytes_waiting(ctx)) && !wait_ready(ctx->sockfd, tls_wants_write))
            continue;

        int n;
        if (tls) {
            int err;
            {
                std::lock_guard<std::mutex> lock(ctx->connection_mutex);
                // "Want read" is the normal way out: SSL_get_error must not find an entry of an earlier call.
                ERR_clear_error();
                n = SSL_read(ctx->ssl, read_buffer, static_cast<int>(read_chunk));
                err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ctx->ssl, n);
            }
            // Part of a record, or records without data: the lock is free again while the thread waits.
            tls_wants_write = err == SSL_ERROR_WANT_WRITE;
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
                continue;
        } else {
            n = static_cast<int>(recv(ctx->sockfd, read_buffer, read_chunk, 0));
        }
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
            SSL_CTX_free(ctx->ssl_ctx);
            ctx->ssl_ctx = nullptr;
        }
    }
    return nullptr;
}

// The FIFO entry of a reply that answers no share.
static const int opening_reply = -1;

// Ends a TLS session that no other thread uses any more (the receive thread is absent or joined).
static void end_tls(StratumContext *ctx) {
    std::lock_guard<std::mutex> lock(ctx->connection_mutex);
    // The receive thread clears both pointers when it ends, so after a join this usually finds
    // nothing left to free.
    if (ctx->ssl) {
        SSL_shutdown(ctx->ssl);
        SSL_free(ctx->ssl);
        ctx->ssl = nullptr;
    }
    if (ctx->ssl_ctx) {
        SSL_CTX_free(ctx->ssl_ctx);
        ctx->ssl_ctx = nullptr;
    }
}

static void close_socket(StratumContext *ctx) {
    if (ctx->sockfd >= 0)
        socket_close_portable(ctx->sockfd);
    // Resetting to -1 makes a second call do nothing, and keeps free_stratum_context from closing
    // a descriptor number that may have been reused.
    ctx->sockfd = -1;
}

// TLS goes first because SSL_shutdown still writes its closing notice to the socket. Callers must
// have joined the receive thread, if it was started.
static int give_up(StratumContext *ctx) {
    end_tls(ctx);
    close_socket(ctx);
    return -1;
}

int start_stratum_connection(StratumContext *ctx, ZylminerConfig *config) {
    winsock_init_once();
    // The pool of this connection never answers shares sent on an earlier one, and knows none of its jobs.
    clear_int_fifo(&ctx->mining_submit_fifo);
    if (ctx->ms)
        clear_job_ring(ctx->ms);
    ctx->tls = false;

    if (config->stratum_urls_num > 0) {
        printf("Stratum URLs:\n");
        for (int i = 0; i < config->stratum_urls_num; i++) {
            const StratumConfig &url = config->stratum_urls[i];
            printf("  %d: %s%s:%d\n", i + 1, url.ssl_enabled ? "stratum+ssl://" : "stratum+tcp://",
                   url.pool_ip, url.pool_port);
        }
    }

    StratumConfig *pool = get_stratum(config, ctx->current_stratum_index);
    if (!pool) {
        fprintf(stderr, "No valid stratum configuration available.\n");
        return -1;
    }
    printf("Opening connection to %s, stratum at %d index\n", pool->pool_ip, ctx->current_stratum_index + 1);
    ctx->current_stratum_index++;

    ctx->sockfd = connect_to_stratum_server(pool->pool_ip, pool->pool_port, ctx->stop_signal);
    if (ctx->sockfd < 0) {
        ctx->sockfd = -1;
        printf("Failed to connect to stratum server %s.\n", pool->pool_ip);
        return -1;
    }

    if (pool->ssl_enabled && init_ssl_connection(ctx, pool->pool_ip) != 0) {
        printf("Failed to initialize SSL connection.\n");
        return give_up(ctx);
    }

    // The pool answers subscribe and authorize too, before any share: their entries take those replies,
    // so neither is ever credited to a share (a negative entry counts nothing).
    enqueue_int_fifo(&ctx->mining_submit_fifo, opening_reply);
    enqueue_int_fifo(&ctx->mining_submit_fifo, opening_reply);
    SSL *ssl = pool->ssl_enabled ? ctx->ssl : nullptr;
    if (stratum_subscribe(ctx->sockfd, ctx, ssl) != 0 ||
        stratum_authenticate(ctx->sockfd, config->username, config->password, ssl, ctx->stop_signal) != 0) {
        printf("Stratum initialization failed.\n");
        return give_up(ctx);
    }

    if (pthread_create(&ctx->recv_thread, nullptr, stratum_receive_thread, ctx) != 0) {
        printf("Failed to create display or receive threads.\n");
        return give_up(ctx);
    }
    ctx->recv_thread_created = 1;

    if (pthread_create(&ctx->hd->display_thread, nullptr, hashrate_display_thread, ctx) != 0) {
        printf("Failed to create display or receive threads.\n");
        ctx->running = 0;
        pthread_join(ctx->recv_thread, nullptr);
        ctx->recv_thread_created = 0;
        return give_up(ctx);
    }
    ctx->hd->display_thread_created = 1;

    if (start_mining_threads(ctx, ctx->ms) != 0) {
        printf("Failed to start mining threads.\n");
        // Miner threads that did start see running cleared and end; the driver joins them.
        ctx->running = 0;
        pthread_join(ctx->hd->display_thread, nullptr);
        ctx->hd->display_thread_created = 0;
        pthread_join(ctx->recv_thread, nullptr);
        ctx->recv_thread_created = 0;
        return give_up(ctx);
    }
    return 0;
}
