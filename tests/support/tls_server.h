#pragma once
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>

// A key with its certificate, made at test time.
struct TestCertificate {
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    TestCertificate() = default;
    TestCertificate(const TestCertificate &) = delete;
    TestCertificate &operator=(const TestCertificate &) = delete;
    TestCertificate(TestCertificate &&other) noexcept;
    TestCertificate &operator=(TestCertificate &&other) noexcept;
    ~TestCertificate();
};

// A certificate authority made at test time, its certificate written to a PEM file in a temporary directory
// of its own (removed with it). Point OpenSSL's default verify paths at it with trust_only_this_ca().
struct TestCa {
    TestCertificate root;
    std::string dir;
    std::string ca_file;

    TestCa();
    ~TestCa();
    TestCa(const TestCa &) = delete;
    TestCa &operator=(const TestCa &) = delete;

    // A server certificate with one subjectAltName entry such as "DNS:localhost" or "IP:127.0.0.1", signed by
    // this CA, or signed by its own key when self_signed is set. It is valid from an hour ago until
    // valid_for_seconds from now (a negative value gives a certificate that has expired).
    TestCertificate issue(const std::string &subject_alt_name, bool self_signed = false,
                          long valid_for_seconds = 86400) const;

    // Sets SSL_CERT_FILE to this CA and SSL_CERT_DIR to its empty directory, so no system certificate is
    // trusted. Call before the first SSL_CTX that loads default verify paths is made.
    void trust_only_this_ca() const;
};

// One-connection server on a loopback address (127.0.0.1 or ::1) and an ephemeral port. After the first read
// it may send a fixed reply; it then reads until the peer closes, the time limit passes or stop() is called.
// With a certificate it speaks TLS, else plain TCP.
struct LoopbackServer {
    // Settings, before start().
    const TestCertificate *certificate = nullptr;
    std::string reply_after_first_read;
    size_t read_chunk = 65536;
    int read_pause_ms = 0; // pause between reads, to make a writer's buffer fill up
    int time_limit_seconds = 20;

    // Set by the constructor.
    int family;
    int port = 0;

    // Results: read them after join().
    bool accepted = false;
    bool handshake_ok = false;
    std::string server_name; // SNI the client sent, empty when none
    std::string received;
    bool peer_closed = false; // plain: end of stream; TLS: close_notify
    bool tls_close_notify = false;

    explicit LoopbackServer(int family = AF_INET);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    bool ok() const { return listen_fd >= 0; }
    const char *address() const { return family == AF_INET ? "127.0.0.1" : "::1"; }
    void start();
    void join();
    void stop() { stopping = true; }

  private:
    int listen_fd = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};
    void serve();
};

// Binds a loopback port without listening, so a connect to it is refused; the port stays reserved while the
// socket is open. Returns the socket (close it) and stores the port, or -1.
int reserve_refused_port(int family, int *port);
