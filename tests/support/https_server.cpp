#include "https_server.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/poll.hpp"

namespace lumexa::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void run_openssl(const std::string& arguments, const fs::path& dir) {
    auto command = fmt::format("cd '{}' && openssl {} >openssl.log 2>&1", dir.string(), arguments);
    if (std::system(command.c_str()) != 0) {
        std::ifstream log(dir / "openssl.log");
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        throw std::runtime_error("openssl " + arguments + " failed: " + text);
    }
}

}  // namespace

TestCa::TestCa()
    : ca_file_(dir_.path() / "ca.pem"), cert_file_(dir_.path() / "server.pem"), key_file_(dir_.path() / "server.key") {
    const auto& dir = dir_.path();
    run_openssl(
        "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj '/CN=LUMEXA test CA' -addext 'basicConstraints=critical,CA:TRUE' "
        "-addext 'keyUsage=critical,keyCertSign,cRLSign'",
        dir);
    run_openssl(
        "req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj '/CN=127.0.0.1'",
        dir);
    std::ofstream(dir / "server.ext") << "subjectAltName=IP:127.0.0.1\n"
                                         "basicConstraints=CA:FALSE\n"
                                         "keyUsage=critical,digitalSignature\n"
                                         "extendedKeyUsage=serverAuth\n";
    run_openssl("x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 1 -days 2 -out server.pem -extfile server.ext",
                dir);
}

const TestCa& TestCa::shared() {
    static TestCa ca;
    return ca;
}

EnvOverride::EnvOverride(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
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

TestHttpServer::TestHttpServer(const std::function<void(httplib::Server&)>& routes, const TestCa* tls) : tls_(tls != nullptr) {
    if (tls != nullptr)
        server_ = std::make_unique<httplib::SSLServer>(tls->cert_file().c_str(), tls->key_file().c_str());
    else
        server_ = std::make_unique<httplib::Server>();
    if (!server_->is_valid()) throw std::runtime_error("the test server could not be set up");
    // One request per connection: a connection kept open for reuse would hold the server's
    // stop for its whole keep-alive time.
    server_->set_keep_alive_max_count(1);
    routes(*server_);
    int port = server_->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("the test server could not bind");
    port_ = static_cast<std::uint16_t>(port);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    if (!eventually([this] { return server_->is_running(); }, 5s))
        throw std::runtime_error("the test server did not start");
}

TestHttpServer::~TestHttpServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string TestHttpServer::url(std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
}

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
        if (got <= 0) return true;
    }
    return false;
}

void RawConnection::idle(std::chrono::milliseconds limit) {
    (void)eventually([this] { return stopping_.load(); }, limit);
}

RawServer::RawServer(std::function<void(RawConnection&)> handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
        if (::poll(&p, 1, 20) <= 0) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++accepted_;
        std::lock_guard guard(lock_);
        open_fds_.push_back(fd);
        handlers_.emplace_back([this, fd] {
            RawConnection connection(fd, stopping_);
            handler_(connection);
            // Only shut down here: the descriptor is closed once every handler is done, so
            // its number cannot be reused by a later connection meanwhile.
            ::shutdown(fd, SHUT_RDWR);
        });
    }
}

RawServer::~RawServer() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> handlers;
    {
        std::lock_guard guard(lock_);
        handlers.swap(handlers_);
    }
    for (auto& handler : handlers) handler.join();
    for (int fd : open_fds_) ::close(fd);
    ::close(listener_);
}

std::string RawServer::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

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
