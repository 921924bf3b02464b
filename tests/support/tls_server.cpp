/*
 * Makes short-lived certificates and runs a scripted one-connection server on its own thread, so
 * that a test can drive a client over real loopback sockets. start() hands the work to serve(),
 * which accepts a connection, does the TLS handshake when a certificate is set, and then reads
 * until an end condition is met. The first read sets off the reply, then the after-reply action,
 * then the flood, in that order. While the thread runs, the test reaches it through the atomic
 * flags and through the data guarded by received_mutex; the plain result fields have no such
 * guard, which is why they are read after join().
 */
#include "tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Takes both handles and leaves the source with null ones, so its destructor releases nothing and
// the key and certificate keep one owner.
TestCertificate::TestCertificate(TestCertificate &&other) noexcept : cert(other.cert), key(other.key) {
    other.cert = nullptr;
    other.key = nullptr;
}

// Swapping hands this object's former handles to other, whose destructor then frees them.
// Assigning an object to itself changes nothing.
TestCertificate &TestCertificate::operator=(TestCertificate &&other) noexcept {
    std::swap(cert, other.cert);
    std::swap(key, other.key);
    return *this;
}

// Both OpenSSL free functions accept null, so default-made and moved-from objects need no test
// here.
TestCertificate::~TestCertificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
}

// Builds one extension from its text in OpenSSL's configuration syntax. The context names issuer
// and subject because the key identifier extensions are computed from them. X509_add_ext stores a
// copy (-1 appends it), so the local extension is freed afterwards.
static void add_extension(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (!ext || !X509_add_ext(cert, ext, -1))
        throw std::runtime_error(std::string("certificate extension failed: ") + value);
    X509_EXTENSION_free(ext);
}

// issuer == nullptr makes the certificate sign itself.
static TestCertificate make_certificate(const char *common_name, bool is_ca, const char *subject_alt_name,
                                        const TestCertificate *issuer, long valid_for_seconds = 86400) {
    // Shared by all certificates of the process, so two from the same issuer never carry the same
    // serial; atomic, so certificates can be made on several threads.
    static std::atomic<long> serial{1};
    // Owns the key and certificate from the moment they exist: a throw further down releases both.
    TestCertificate made;
    made.key = EVP_EC_gen("P-256");
    made.cert = X509_new();
    if (!made.key || !made.cert)
        throw std::runtime_error("key or certificate allocation failed");
    X509 *x = made.cert;
    // The version field counts from zero: 2 means X.509 v3, the version that permits extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    // The offset is from now. With -60 the certificate began an hour ago and ran out a minute ago;
    // a value below -3600 would put the end before the start.
    X509_gmtime_adj(X509_getm_notAfter(x), valid_for_seconds);
    X509_set_pubkey(x, made.key);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("zylminer tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(common_name),
                               -1, -1, 0);
    // Without an issuer the certificate stands in for its own. The subject name must be complete
    // by now, because the issuer name is copied from it below.
    X509 *issuer_cert = issuer ? issuer->cert : x;
    EVP_PKEY *issuer_key = issuer ? issuer->key : made.key;
    X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));

    // This hashes the public key, so the key is set earlier. It must also precede the authority
    // key identifier: for a self-signed certificate that one is read from this very extension, and
    // "keyid:always" fails when there is none.
    add_extension(x, issuer_cert, NID_subject_key_identifier, "hash");
    add_extension(x, issuer_cert, NID_authority_key_identifier, "keyid:always");
    if (is_ca) {
        add_extension(x, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(x, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(x, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(x, issuer_cert, NID_key_usage, "critical,digitalSignature");
        add_extension(x, issuer_cert, NID_ext_key_usage, "serverAuth");
        add_extension(x, issuer_cert, NID_subject_alt_name, subject_alt_name);
    }
    // Signing comes last, since the signature covers every field and extension set above.
    if (!X509_sign(x, issuer_key, EVP_sha256()))
        throw std::runtime_error("certificate signing failed");
    return made;
}

TestCa::TestCa() {
    root = make_certificate("zylminer test CA", true, nullptr, nullptr);
    const char *tmp = getenv("TMPDIR");
    // mkdtemp replaces the six X characters in place, so the pattern is a writable string that
    // afterwards holds the directory's real name. An empty TMPDIR counts as unset.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zyl-test-ca-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    ca_file = dir + "/ca.pem";
    FILE *f = fopen(ca_file.c_str(), "w");
    if (!f || !PEM_write_X509(f, root.cert))
        throw std::runtime_error("writing the CA file failed");
    // Closing flushes the PEM text to disk, so OpenSSL finds the whole certificate when it opens
    // the file by name.
    fclose(f);
}

TestCa::~TestCa() {
    // The error_code overload does not throw on a failed removal, which matters inside a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TestCertificate TestCa::issue(const std::string &subject_alt_name, bool self_signed,
                              long valid_for_seconds) const {
    // Cuts at the first colon: "DNS:localhost" gives "localhost" and "IP:::1" gives "::1". Without
    // a colon, npos + 1 wraps to 0 and the whole text becomes the common name.
    std::string cn = subject_alt_name.substr(subject_alt_name.find(':') + 1);
    return make_certificate(cn.c_str(), false, subject_alt_name.c_str(), self_signed ? nullptr : &root,
                            valid_for_seconds);
}

void TestCa::trust_only_this_ca() const {
    setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    // OpenSSL looks up certificates in this directory by file names derived from the subject's
    // hash; ca.pem has no such name, so the lookup finds nothing there.
    setenv("SSL_CERT_DIR", dir.c_str(), 1);
}

// The loopback address of the family with the port; its length.
static socklen_t loopback_address(int family, int port, sockaddr_storage *ss) {
    *ss = {};
    if (family == AF_INET) {
        auto *sin = reinterpret_cast<sockaddr_in *>(ss);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin->sin_port = htons(static_cast<uint16_t>(port));
        return sizeof *sin;
    }
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = in6addr_loopback;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    return sizeof *sin6;
}

static int port_of(const sockaddr_storage &ss) {
    return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in *>(&ss)->sin_port
                                         : reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_port);
}

// Binds port 0, which lets the kernel pick a free port, and reads the choice back with
// getsockname. It does not listen; callers that want connections do that themselves. On failure it
// returns -1 with the socket closed and *port unchanged.
static int bind_loopback(int family, int *port) {
    int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_storage ss;
    socklen_t len = loopback_address(family, 0, &ss);
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = port_of(ss);
    return fd;
}

// Walks from record to record by the length in each 5-byte header. For 17 03 03 00 02 AA BB the
// length is 0 << 8 | 2 = 2, so pos moves from 0 to 7, the end, and the result is true; without the
// last byte it is false. Empty input is true.
bool only_tls_records(const std::string &bytes) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        if (bytes.size() - pos < 5)
            return false;
        auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[pos + i]); };
        // A first ClientHello may carry record version 3.1 for compatibility, and such a record
        // gives false here.
        if (byte(0) < 20 || byte(0) > 23 || byte(1) != 3 || byte(2) != 3)
            return false;
        size_t length = static_cast<size_t>(byte(3)) << 8 | byte(4);
        // The header check above leaves at least 5 bytes, so this unsigned subtraction cannot
        // wrap.
        if (bytes.size() - pos - 5 < length)
            return false;
        pos += 5 + length;
    }
    return true;
}

// Where char is signed, bytes from 0x80 up are negative and the lower bound catches them; where it
// is unsigned, the upper bound does.
std::string printable(const std::string &bytes) {
    std::string shown = bytes;
    for (char &c : shown)
        if (c < 0x20 || c > 0x7e)
            c = '.';
    return shown;
}

int reserve_refused_port(int family, int *port) {
    return bind_loopback(family, port);
}

// The filler connects without anyone accepting it, as the kernel completes the handshake by
// itself, and so takes the one place a backlog of 0 leaves on Linux. If a step fails, filler stays
// or becomes -1 and ok() is false.
UnansweredPort::UnansweredPort(int family) {
    listener = bind_loopback(family, &port);
    if (listener < 0 || listen(listener, 0) != 0)
        return;
    filler = socket(family, SOCK_STREAM, 0);
    sockaddr_storage ss;
    socklen_t len = loopback_address(family, port, &ss);
    pollfd queued{listener, POLLIN, 0};
    // The queue is full once the listener reports the filler's connection as ready to accept.
    if (filler >= 0 &&
        (connect(filler, reinterpret_cast<sockaddr *>(&ss), len) != 0 || poll(&queued, 1, 5000) != 1)) {
        close(filler);
        filler = -1;
    }
}

UnansweredPort::~UnansweredPort() {
    if (filler >= 0)
        close(filler);
    if (listener >= 0)
        close(listener);
}

// The socket listens from here on, so a client may connect before start(): the connection waits in
// the backlog until serve() accepts it.
LoopbackServer::LoopbackServer(int family_) : family(family_) {
    listen_fd = bind_loopback(family, &port);
    if (listen_fd >= 0 && listen(listen_fd, 8) != 0) {
        close(listen_fd);
        listen_fd = -1;
    }
}

LoopbackServer::~LoopbackServer() {
    // The thread polls listen_fd, so it has to be stopped and joined before that descriptor is
    // closed and its number can be reused.
    stop();
    join();
    if (listen_fd >= 0)
        close(listen_fd);
}

// Settings must be complete before this call, since the thread reads them without a lock. A second
// call needs a join() first: assigning to a joinable std::thread terminates the process.
void LoopbackServer::start() {
    thread = std::thread([this] { serve(); });
}

void LoopbackServer::join() {
    if (thread.joinable())
        thread.join();
}

// Waits for fd to become readable, in short slices so stop() and the time limit are honoured.
static bool wait_readable(int fd, const std::atomic<bool> &stopping,
                          std::chrono::steady_clock::time_point deadline) {
    // Slices of 50 ms bound how late stop() is noticed. A poll that fails or is interrupted just
    // goes round again. A hang-up also counts as readable, so the caller's next read reports it.
    while (!stopping && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0)
            return true;
    }
    return false;
}

std::string LoopbackServer::received_so_far() const {
    std::lock_guard<std::mutex> lock(received_mutex);
    return received;
}

bool LoopbackServer::peer_read_everything() const {
    // Held to the end, so that serve() cannot close the socket while it is being examined.
    std::lock_guard<std::mutex> lock(received_mutex);
    int unacknowledged = 0;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (connection_fd < 0 || ioctl(connection_fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0 ||
        getpeername(connection_fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0)
        return false;
    // The peer's end in the kernel's table: its local port is the server's peer port, its remote port the
    // server's; rx_queue is what it has not read.
    std::ifstream table(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
    std::string line;
    std::getline(table, line);
    // Addresses in the table are hexadecimal, such as 0100007F:1F90, where the part after the last
    // colon gives port 8080.
    auto port_in = [](const std::string &address) {
        return std::stoi(address.substr(address.rfind(':') + 1), nullptr, 16);
    };
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        if (!(fields >> slot >> local >> remote >> state >> queues))
            continue;
        // The queues field is tx:rx in hexadecimal: 00000000:0000001A means 26 bytes still unread,
        // so the answer is false. A connection that has no row gives false too.
        if (port_in(local) == port_of(peer) && port_in(remote) == port)
            return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) == 0;
    }
    return false;
}

bool LoopbackServer::wait_received(size_t n, double timeout_seconds) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    // The size is tested before the clock, so bytes that are already there give true even with a
    // time-out of 0.
    while (received_so_far().size() < n) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void LoopbackServer::act_after_reply(SSL *ssl, int fd, std::chrono::steady_clock::time_point deadline) {
    // However this wait ends, by release(), stop() or the deadline, the action below is still
    // carried out.
    while (after_reply_on_release && !released && !stopping && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    switch (after_reply) {
        case AfterReply::Nothing:
        case AfterReply::CloseNotify: // the read loop ends the session
            break;
        case AfterReply::SessionTicket:
            // This call only queues the ticket; SSL_do_handshake is what writes it out. The key
            // update below works the same way.
            SSL_new_session_ticket(ssl);
            SSL_do_handshake(ssl);
            break;
        case AfterReply::KeyUpdate:
            SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
            SSL_do_handshake(ssl);
            break;
        case AfterReply::PartialRecord:
            // Goes past the TLS layer straight to the socket: a content type and a version without
            // the two length bytes, so the peer holds an incomplete header.
            send(fd, "\x17\x03\x03", 3, MSG_NOSIGNAL);
            break;
    }
}

void LoopbackServer::flood(SSL *ssl, int fd) {
    timeval limit{time_limit_seconds, 0};
    // Without this limit a peer that stops reading would block the write for good; with it, the
    // write fails and flood_failed is set.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(flood_seconds);
    const int size = static_cast<int>(flood_line.size());
    while (!stopping && std::chrono::steady_clock::now() < end) {
        bool written;
        if (ssl) {
            // In OpenSSL's default mode a blocking SSL_write succeeds only once the whole buffer
            // is written. Plain send may take a part, hence the loop in the other branch.
            written = SSL_write(ssl, flood_line.data(), size) == size;
        } else {
            int sent = 0;
            ssize_t n = 1;
            while (sent < size && (n = send(fd, flood_line.data() + sent, size - sent, MSG_NOSIGNAL)) > 0)
                sent += static_cast<int>(n);
            written = sent == size;
        }
        if (!written) {
            flood_failed = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Set after flood_failed, so a test that sees the flood done also sees its final outcome.
    flood_done = true;
}

// Works in two stages: first through the session up to the peer's close_notify, then on the bare
// socket. By default OpenSSL does not read ahead, so bytes behind that close_notify are still on
// the socket for the second stage.
void LoopbackServer::read_past_close(SSL *ssl, int fd, std::string &buf,
                                     std::chrono::steady_clock::time_point deadline) {
    SSL_shutdown(ssl);
    // The peer may still send records it wrote before it read the close; its own close_notify ends them.
    while (SSL_pending(ssl) > 0 || wait_readable(fd, stopping, deadline)) {
        int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) {
            tls_close_notify = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
            peer_closed = tls_close_notify;
            break;
        }
        std::lock_guard<std::mutex> lock(received_mutex);
        received_after_close.append(buf.data(), static_cast<size_t>(n));
    }
    // TCP stays open: whatever the peer writes now is not inside the session.
    while (wait_readable(fd, stopping, deadline)) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        std::lock_guard<std::mutex> lock(received_mutex);
        raw_after_close.append(buf.data(), static_cast<size_t>(n));
    }
}

void LoopbackServer::serve() {
    // One deadline covers the wait for a client and the reads after it; the handshake and the
    // flood have time limits of their own.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(time_limit_seconds);
    if (!wait_readable(listen_fd, stopping, deadline))
        return;
    int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0)
        return;
    accepted = true;
    {
        std::lock_guard<std::mutex> lock(received_mutex);
        connection_fd = fd;
    }

    SSL_CTX *ssl_ctx = nullptr;
    SSL *ssl = nullptr;
    if (certificate) {
        ssl_ctx = SSL_CTX_new(TLS_server_method());
        if (ssl_ctx && SSL_CTX_use_certificate(ssl_ctx, certificate->cert) == 1 &&
            SSL_CTX_use_PrivateKey(ssl_ctx, certificate->key) == 1) {
            ssl = SSL_new(ssl_ctx);
        }
        // The handshake blocks; a receive time-out bounds it.
        timeval tv{time_limit_seconds, 0};
        // Stays in force after the handshake, so it also bounds an SSL_read that waits for the
        // rest of a record.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
            handshake_ok = true;
            const char *sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            server_name = sni ? sni : "";
        }
    }

    bool first = true;
    std::string buf(read_chunk, '\0');
    // A failed handshake, or a certificate that could not be loaded, skips the loop and goes
    // straight to the clean-up.
    while ((!certificate || handshake_ok) &&
           ((ssl && SSL_pending(ssl) > 0) || wait_readable(fd, stopping, deadline))) {
        int n;
        if (ssl) {
            n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
            if (n <= 0) {
                tls_close_notify = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
                peer_closed = tls_close_notify;
                break;
            }
        } else {
            n = static_cast<int>(recv(fd, buf.data(), buf.size(), 0));
            if (n <= 0) {
                // Zero is the peer's orderly end of stream; an error such as a reset leaves
                // peer_closed false.
                peer_closed = n == 0;
                break;
            }
        }
        {
            std::lock_guard<std::mutex> lock(received_mutex);
            received.append(buf.data(), static_cast<size_t>(n));
        }
        if (first && !reply_after_first_read.empty()) {
            if (ssl)
                SSL_write(ssl, reply_after_first_read.data(),
                          static_cast<int>(reply_after_first_read.size()));
            else
                send(fd, reply_after_first_read.data(), reply_after_first_read.size(), MSG_NOSIGNAL);
        }
        if (first && ssl)
            act_after_reply(ssl, fd, deadline);
        if (first && flood_seconds > 0)
            flood(ssl, fd);
        first = false;
        if (ssl && after_reply == AfterReply::CloseNotify) {
            read_past_close(ssl, fd, buf, deadline);
            break;
        }
        // The pause is slept in steps of at most 10 ms so that stop() cuts it short; a pause of 0
        // falls straight through.
        auto paused_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(read_pause_ms);
        while (!stopping && std::chrono::steady_clock::now() < paused_until)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(read_pause_ms, 10)));
    }
    ERR_clear_error();
    // Accepts null for a plain connection. It sends no close_notify and leaves fd open, because
    // SSL_set_fd does not hand over the descriptor.
    SSL_free(ssl);
    SSL_CTX_free(ssl_ctx);
    // Clearing connection_fd and closing the socket under one lock keeps peer_read_everything()
    // from using a closed descriptor.
    std::lock_guard<std::mutex> lock(received_mutex);
    connection_fd = -1;
    close(fd);
}
