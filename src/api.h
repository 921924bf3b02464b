#pragma once
#include <microhttpd.h>

struct StratumContext;
struct ZylminerConfig;

// Starts the read-only JSON API on the configured port (its low 16 bits); NULL after "Failed to start API".
MHD_Daemon *start_api(StratumContext *ctx, ZylminerConfig *config);

// The server's access handler; `cls` is the StratumContext. Answers at its first call for a request.
MHD_Result request_handler(void *cls, MHD_Connection *connection, const char *url, const char *method,
                           const char *version, const char *upload_data, size_t *upload_data_size,
                           void **con_cls);

// Stops the server and its thread (no request runs afterwards), then prints "API shutdown"; 0.
int stop_api(MHD_Daemon *daemon);
