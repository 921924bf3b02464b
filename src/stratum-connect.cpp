#include <openssl/ssl.h>
#include <pthread.h>

#include <cstdio>
#include <mutex>

#include "config.h"
#include "datatypes.h"
#include "miner-zylhash.h"
#include "platform_compat.h"
#include "reporting.h"
#include "stratum.h"

// The FIFO entry of a reply that answers no share.
static const int opening_reply = -1;

// Ends a TLS session that no other thread uses any more (the receive thread is absent or joined).
static void end_tls(StratumContext *ctx) {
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

static void close_socket(StratumContext *ctx) {
    if (ctx->sockfd >= 0)
        socket_close_portable(ctx->sockfd);
    ctx->sockfd = -1;
}

static int give_up(StratumContext *ctx) {
    end_tls(ctx);
    close_socket(ctx);
    return -1;
}

int start_stratum_connection(StratumContext *ctx, ZylminerConfig *config) {
    winsock_init_once();
    // The pool of this connection will never answer shares sent on an earlier one.
    clear_int_fifo(&ctx->mining_submit_fifo);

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

    ctx->sockfd = connect_to_stratum_server(pool->pool_ip, pool->pool_port);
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
        stratum_authenticate(ctx->sockfd, config->username, config->password, ssl) != 0) {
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
