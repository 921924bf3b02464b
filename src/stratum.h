#pragma once
#include <openssl/ssl.h>
#include <pthread.h>
#include <atomic>
#include <mutex>

#include "config.h"
#include "datatypes.h"

struct OpenCLResources;
struct CudaResources;
struct HashrateDisplay;
struct MiningState;
struct json_object;

struct StratumContext {
    const char *version;
    std::atomic<int> running;
    int sockfd;
    SSL *ssl;
    SSL_CTX *ssl_ctx;
    bool tls; // the connection began with TLS: without its session it writes nothing, never plain text
    const char *worker;
    int current_stratum_index;
    unsigned int cpu_device_count;
    unsigned int opencl_device_count;
    unsigned int cuda_device_count;
    OpenCLResources *opencl_resources;
    CudaResources *cuda_resources;
    HashrateDisplay *hd;
    MiningState *ms;
    pthread_t recv_thread;
    int recv_thread_created;
    IntFifo mining_submit_fifo;
    ZylminerConfig *config;
    std::mutex connection_mutex;
    // Held by a writer from the first byte of its line to the last, so lines stay whole while
    // connection_mutex is taken only for each call on the socket or session.
    std::mutex writer_mutex;
    // Set by the caller that runs the attempts: a signal recorded here ends the main thread's connect and
    // opening writes at once; null watches nothing.
    const std::atomic<int> *stop_signal;
};

// Allocated with new: release with free_stratum_context (or delete once the TLS session and socket are gone).
StratumContext *init_stratum_context();
// A connect that gets no answer within this time fails like a refused one.
constexpr int STRATUM_CONNECT_TIMEOUT_MS = 10000;
// A line that cannot put a byte on the socket for this long counts its connection as lost.
constexpr int STRATUM_WRITE_STALL_MS = 10000;

// stop_signal (may be null): a signal recorded there ends the connect at once.
int connect_to_stratum_server(const char *host, int port, const std::atomic<int> *stop_signal);
int init_ssl_connection(StratumContext *ctx, const char *host);
// The opening requests end once a signal is recorded in ctx->stop_signal (subscribe) or stop_signal.
int stratum_subscribe(int sockfd, StratumContext *ctx, SSL *ssl);
int stratum_authenticate(int sockfd, const char *username, const char *password, SSL *ssl,
                         const std::atomic<int> *stop_signal);
int stratum_send_line(StratumContext *ctx, const char *json_text);
void free_stratum_context(StratumContext *ctx);

#define STRATUM_LINE_BUFFER_SIZE 32768

// The framing state of one connection's receive thread; zero-initialised at thread start.
struct LineBuffer {
    char data[STRATUM_LINE_BUFFER_SIZE];
    size_t pending;  // bytes of the unfinished line at the front of data; data[pending] is always zero
    bool discarding; // inside a line too long to keep: drop bytes up to its newline
};

void *stratum_receive_thread(void *arg);
// The receive thread's framing step: cuts n received bytes into lines and dispatches each as its
// newline arrives, keeping the unfinished rest in lb.
void stratum_frame_bytes(LineBuffer *lb, const char *data, size_t n, StratumContext *ctx);
void process_stratum_message(json_object *message, StratumContext *ctx, MiningState *ms);

int start_stratum_connection(StratumContext *ctx, ZylminerConfig *config);
