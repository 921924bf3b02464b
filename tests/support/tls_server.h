#pragma once
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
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

// What a TLS server does right after its reply: nothing, or a record of the kinds a real pool's library
// may send between lines, or the end of the session with TCP kept open.
enum class AfterReply {
    Nothing,
    SessionTicket, // one more session ticket
    KeyUpdate,     // a key update that asks the peer to update its keys too
    PartialRecord, // the first 3 bytes of a record header, and nothing after them
    CloseNotify,   // close_notify; read on through the session up to the peer's, then every byte kept raw
};

// One-connection server on a loopback address (127.0.0.1 or ::1) and an ephemeral port. After the first read
// it may send a fixed reply; it then reads until the peer closes, the time limit passes or stop() is called.
// With a certificate it speaks TLS with the library's defaults (TLS 1.3, session tickets), else plain TCP.
struct LoopbackServer {
    // Settings, before start().
    const TestCertificate *certificate = nullptr;
    std::string reply_after_first_read;
    size_t read_chunk = 65536;
    int read_pause_ms = 0; // pause between reads (cut short by stop()), to make a writer's buffer fill up
    int time_limit_seconds = 20;
    AfterReply after_reply = AfterReply::Nothing; // TLS only
    bool after_reply_on_release = false;          // that action waits for release()
    // After that: flood_line written again and again, every 20 ms for flood_seconds, each with a blocking
    // write (a pool whose own send waits for its peer to read), before the server reads on.
    std::string flood_line;
    int flood_seconds = 0;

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
    // AfterReply::CloseNotify: what the peer sent in the session after the server's close_notify (written
    // before the peer read it), and the bytes on the socket after the peer's own close_notify.
    std::string received_after_close;
    std::string raw_after_close;
    std::atomic<bool> flood_done{false};   // the flood is over, also while the server still runs
    std::atomic<bool> flood_failed{false}; // a write of the flood failed or timed out (the time limit)

    // What has arrived so far (decrypted), while the server runs.
    std::string received_so_far() const;
    // Waits until at least n bytes have arrived; false after the time-out. A client that leaves bytes unread
    // (session tickets) and closes resets the connection, which drops what it had not sent yet.
    bool wait_received(size_t n, double timeout_seconds) const;
    // True while the connection is open, everything the server sent has been acknowledged, and the peer's
    // socket holds none of it unread: the peer has read all of it (loopback only).
    bool peer_read_everything() const;

    explicit LoopbackServer(int family = AF_INET);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    bool ok() const { return listen_fd >= 0; }
    const char *address() const { return family == AF_INET ? "127.0.0.1" : "::1"; }
    void start();
    void join();
    void stop() { stopping = true; }
    void release() { released = true; }

  private:
    int listen_fd = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> released{false};
    mutable std::mutex received_mutex;
    int connection_fd = -1; // the accepted socket while it is open, guarded by received_mutex
    void serve();
    void act_after_reply(SSL *ssl, int fd, std::chrono::steady_clock::time_point deadline);
    void flood(SSL *ssl, int fd);
    void read_past_close(SSL *ssl, int fd, std::string &buf, std::chrono::steady_clock::time_point deadline);
};

// True when bytes are whole TLS records (of the four content types, record version 3.3) and nothing else:
// a plain-text line on the same socket would not parse as one.
bool only_tls_records(const std::string &bytes);
// The bytes with each one outside printable ASCII shown as '.', for a failure message.
std::string printable(const std::string &bytes);

// Binds a loopback port without listening, so a connect to it is refused; the port stays reserved while the
// socket is open. Returns the socket (close it) and stores the port, or -1.
int reserve_refused_port(int family, int *port);

// A loopback port whose connects are never answered: it listens with its accept queue already full (one
// connection held, backlog 0), so the kernel drops every further SYN, as a host behind a dropping firewall.
struct UnansweredPort {
    int port = 0;
    explicit UnansweredPort(int family = AF_INET);
    ~UnansweredPort();
    UnansweredPort(const UnansweredPort &) = delete;
    UnansweredPort &operator=(const UnansweredPort &) = delete;
    bool ok() const { return filler >= 0; }

  private:
    int listener = -1;
    int filler = -1;
};
