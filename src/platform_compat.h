#pragma once
#include <unistd.h>

// Shims for platforms whose socket layer differs; on Linux they are thin.
static inline void socket_close_portable(int sockfd) { close(sockfd); }
static inline void winsock_init_once() {}
