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
};

// Allocated with new: release with free_stratum_context (or delete once the TLS session and socket are gone).
StratumContext *init_stratum_context();
int connect_to_stratum_server(const char *host, int port);
int init_ssl_connection(StratumContext *ctx, const char *host);
int stratum_subscribe(int sockfd, StratumContext *ctx, SSL *ssl);
int stratum_authenticate(int sockfd, const char *username, const char *password, SSL *ssl);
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
