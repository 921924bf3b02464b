#include "stratum.h"

#include <arpa/inet.h>
#include <json-c/json.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform_compat.h"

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

int connect_to_stratum_server(const char *host, int port) {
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
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            char ip[INET6_ADDRSTRLEN];
            printf("Connected to %s (resolved IP: %s)\n", host, numeric_address(ai, ip, sizeof ip));
            sockfd = fd;
            break;
        }
        perror("connect failed");
        socket_close_portable(fd);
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
        long verify = SSL_get_verify_result(ssl);
        // The library's queue says only "certificate verify failed"; the reason matters to the operator.
        if (verify != X509_V_OK)
            fprintf(stderr, "Certificate verification failed: %s\n", X509_verify_cert_error_string(verify));
        SSL_free(ssl);
    }
    if (ssl_ctx)
        SSL_CTX_free(ssl_ctx);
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

    ctx->ssl = ssl;
    ctx->ssl_ctx = ssl_ctx;
    printf("SSL connection established\n");
    return 0;
}

// Writes the whole buffer: a short socket write is continued, so a line is either all on the wire or failed.
static int write_all(int sockfd, SSL *ssl, const char *buf, size_t len) {
    if (ssl) {
        // Without partial-write mode a TLS write sends everything or fails; on a blocking socket "want" means
        // a signal cut it short, and only the same write repeated completes the record it began.
        for (;;) {
            int n = SSL_write(ssl, buf, static_cast<int>(len));
            if (n > 0)
                return 0;
            int err = SSL_get_error(ssl, n);
            if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ)
                return -1;
        }
    }
    size_t done = 0;
    while (done < len) {
        ssize_t n = send(sockfd, buf + done, len - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// The JSON text with a newline, in one buffer so it goes out in one write; nullptr when memory ran out.
static char *make_line(const char *text, size_t *len) {
    size_t n = strlen(text);
    char *line = static_cast<char *>(malloc(n + 2));
    if (!line)
        return nullptr;
    memcpy(line, text, n);
    line[n] = '\n';
    line[n + 1] = '\0';
    *len = n + 1;
    return line;
}

struct JsonDeleter {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonDeleter>;
struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};
using CharPtr = std::unique_ptr<char, FreeDeleter>;

// {"id":1,"method":<method>,"params":[<params>...]} in json-c's plain form, with a newline.
static char *build_request_line(const char *method, const char *const *params, int nparams, size_t *len) {
    JsonPtr request(json_object_new_object());
    json_object *param_array = json_object_new_array();
    if (!request || !param_array) {
        json_object_put(param_array);
        return nullptr;
    }
    json_object_object_add(request.get(), "id", json_object_new_int(1));
    json_object_object_add(request.get(), "method", json_object_new_string(method));
    json_object_object_add(request.get(), "params", param_array);
    for (int i = 0; i < nparams; i++) {
        json_object *param = json_object_new_string(params[i]);
        if (!param || json_object_array_add(param_array, param) != 0) {
            json_object_put(param);
            return nullptr;
        }
    }
    const char *text = json_object_to_json_string_ext(request.get(), JSON_C_TO_STRING_PLAIN);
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
    if (!line || write_all(sockfd, ssl, line.get(), len) != 0)
        return -1;
    printf("Stratum subscription message sent:\n %s", line.get());
    return 0;
}

int stratum_authenticate(int sockfd, const char *username, const char *password, SSL *ssl) {
    if (!username || !password)
        return -1;
    const char *params[] = {username, password};
    const char *shown[] = {username, "***"};
    size_t len, shown_len;
    CharPtr line(build_request_line("mining.authorize", params, 2, &len));
    // The console copy is built before the write so a write that succeeded always gets its copy printed.
    CharPtr copy(build_request_line("mining.authorize", shown, 2, &shown_len));
    if (!line || !copy || write_all(sockfd, ssl, line.get(), len) != 0)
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
    std::lock_guard<std::mutex> lock(ctx->connection_mutex);
    return write_all(ctx->sockfd, ctx->ssl, line.get(), len);
}

void free_stratum_context(StratumContext *ctx) {
    if (!ctx)
        return;
    {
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
