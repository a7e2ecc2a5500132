#include "https_server.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "support/poll.hpp"

namespace lumexa::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The certificates are made here with the library rather than by three runs of the openssl
// program: every test case is a process of its own that makes them again, and the program's
// start-up costs more than the keys.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// ERR_get_error takes the earliest error from openssl's queue, so the message names the first
// thing that went wrong.
[[noreturn]] void openssl_failed(const std::string& what) {
    throw std::runtime_error("openssl: " + what + " failed: " + ERR_error_string(ERR_get_error(), nullptr));
}

Key new_key() {
    // A P-256 elliptic-curve key; a null result is the library's failure.
    Key key(EVP_EC_gen("P-256"));
    if (!key) openssl_failed("EC key generation");
    return key;
}

// A certificate for `key` valid for two days, signed by `issuer_key` (`issuer` null: by itself)
// and carrying the extensions given in openssl's configuration syntax.
Cert new_cert(const std::string& common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long serial,
              const std::vector<std::pair<int, const char*>>& extensions) {
    Cert cert(X509_new());
    if (!cert) openssl_failed("X509_new");
    // Version value 2 is X.509 v3, the version that can carry the extensions added below.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from now to now plus 172800 seconds, which is the two days.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 60 * 60);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    // With no issuer the certificate is self-signed, so the issuer name is its own subject name.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The issuer certificate in the context lets "keyid:always" copy the CA's subject key
    // identifier into the server certificate; the CA must already carry "hash" for this.
    X509V3_set_ctx(&context, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        if (!extension || !X509_add_ext(cert.get(), extension, -1)) openssl_failed(std::string("extension ") + value);
        X509_EXTENSION_free(extension);
    }
    // Signing comes last because the signature covers every field and extension set above.
    if (!X509_sign(cert.get(), issuer_key, EVP_sha256())) openssl_failed("signing " + common_name);
    return cert;
}

// Writes a certificate or, when `cert` is null, the unencrypted private key; `written` is false
// when the file cannot be opened or the write fails.
void write_pem(const fs::path& path, X509* cert, EVP_PKEY* key) {
    BIO* out = BIO_new_file(path.c_str(), "w");
    const bool written = out && (cert ? PEM_write_bio_X509(out, cert)
                                      : PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr));
    BIO_free(out);
    if (!written) openssl_failed("writing " + path.string());
}

}  // namespace

TestCa::TestCa()
    : ca_file_(dir_.path() / "ca.pem"), cert_file_(dir_.path() / "server.pem"), key_file_(dir_.path() / "server.key") {
    const Key ca_key = new_key();
    const Cert ca = new_cert("LUMEXA test CA", ca_key.get(), nullptr, ca_key.get(), 1,
                             {{NID_basic_constraints, "critical,CA:TRUE"},
                              {NID_key_usage, "critical,keyCertSign,cRLSign"},
                              {NID_subject_key_identifier, "hash"}});
    const Key server_key = new_key();
    const Cert server = new_cert("127.0.0.1", server_key.get(), ca.get(), ca_key.get(), 1,
                                 {{NID_subject_alt_name, "IP:127.0.0.1"},
                                  {NID_basic_constraints, "CA:FALSE"},
                                  {NID_key_usage, "critical,digitalSignature"},
                                  {NID_ext_key_usage, "serverAuth"},
                                  {NID_subject_key_identifier, "hash"},
                                  {NID_authority_key_identifier, "keyid:always"}});
    // Files are written only after both certificates are signed, so TestHttpServer finds either a
    // whole set or an exception.
    write_pem(ca_file_, ca.get(), nullptr);
    write_pem(cert_file_, server.get(), nullptr);
    write_pem(key_file_, nullptr, server_key.get());
}

const TestCa& TestCa::shared() {
    // A function-local static is built on the first call with initialisation safe across threads
    // and lives until exit, so every test in the binary shares one CA.
    static TestCa ca;
    return ca;
}

EnvOverride::EnvOverride(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is copied before the change; an unset variable leaves old_ empty, so the
    // destructor removes it rather than setting it to "".
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

EnvOverride::~EnvOverride() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

TestHttpServer::TestHttpServer(const std::function<void(httplib::Server&)>& routes, const TestCa* tls)
    : tls_(tls != nullptr) {
    // The TLS server loads the certificate and key from the files the CA wrote.
    if (tls != nullptr)
        server_ = std::make_unique<httplib::SSLServer>(tls->cert_file().c_str(), tls->key_file().c_str());
    else
        server_ = std::make_unique<httplib::Server>();
    if (!server_->is_valid()) throw std::runtime_error("the test server could not be set up");
    // One request per connection: a connection kept open for reuse would hold the server's
    // stop for its whole keep-alive time.
    server_->set_keep_alive_max_count(1);
    // Routes are registered before binding, so the server thread never serves without its
    // handlers.
    routes(*server_);
    // Binding here rather than in the thread gives a free port back synchronously; a value of zero
    // or less means it failed.
    int port = server_->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("the test server could not bind");
    port_ = static_cast<std::uint16_t>(port);
    // Waiting for is_running means the destructor's stop() is not issued before listening has
    // begun.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    if (!eventually([this] { return server_->is_running(); }, 5s))
        throw std::runtime_error("the test server did not start");
}

TestHttpServer::~TestHttpServer() {
    // stop() makes listen_after_bind return, which ends the thread so the join cannot hang.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string TestHttpServer::url(std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
}

// Polls in 50 ms slices so teardown is noticed; returns empty on teardown, peer close or receive
// error. Bytes read past the blank line stay in the returned string.
std::string RawConnection::read_head() {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
        int ready = ::poll(&p, 1, 50);
        if (stopping_) return {};
        if (ready <= 0) continue;
        auto got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) return {};
        head.append(buffer, static_cast<std::size_t>(got));
    }
    return head;
}

bool RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a peer that has gone into a failed send instead of a SIGPIPE; the
        // loop carries on after partial sends.
        auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool RawConnection::wait_closed(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
        pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        auto got = ::recv(fd_, buffer, sizeof buffer, 0);
        // Zero bytes is an orderly close and a negative result a reset; both count as closed,
        // while any data is dropped and the wait continues.
        if (got <= 0) return true;
    }
    return false;
}

void RawConnection::idle(std::chrono::milliseconds limit) {
    (void)eventually([this] { return stopping_.load(); }, limit);
}

RawServer::RawServer(std::function<void(RawConnection&)> handler) : handler_(std::move(handler)) {
    // SOCK_CLOEXEC keeps the listener out of processes the tests exec, such as the tool runs and
    // lock holders.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, read back with getsockname below.
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0)
        throw std::runtime_error("bind or listen failed");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

void RawServer::accept_loop() {
    while (!stopping_) {
        pollfd p{.fd = listener_, .events = POLLIN, .revents = 0};
        // The 20 ms poll lets the loop see stopping_ instead of blocking in accept.
        if (::poll(&p, 1, 20) <= 0) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++accepted_;
        std::lock_guard guard(lock_);
        open_fds_.push_back(fd);
        handlers_.emplace_back([this, fd] {
            // The connection holds stopping_ by reference; this holds because the destructor joins
            // every handler before the server's members go.
            RawConnection connection(fd, stopping_);
            handler_(connection);
            // Only shut down here: the descriptor is closed once every handler is done, so
            // its number cannot be reused by a later connection meanwhile.
            ::shutdown(fd, SHUT_RDWR);
        });
    }
}

// The order matters: setting the flag and joining the acceptor stops new handlers being added,
// then the handlers are joined, and only then are descriptors closed so none is closed under a
// running handler.
RawServer::~RawServer() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> handlers;
    {
        std::lock_guard guard(lock_);
        handlers.swap(handlers_);
    }
    for (auto& handler : handlers) handler.join();
    // open_fds_ is read without the lock because its only writer, the acceptor, has already been
    // joined.
    for (int fd : open_fds_) ::close(fd);
    ::close(listener_);
}

std::string RawServer::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

// Binds to port 0 to learn a free port and closes the socket at once, so nothing listens there and
// connections to it are refused.
std::uint16_t dead_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace lumexa::testing
