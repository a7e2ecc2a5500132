// Real servers on 127.0.0.1 for the HTTP tests: an HTTP(S) server on cpp-httplib with a
// test CA made at test time, and a raw TCP server for the answers no well-behaved server
// gives (stalling mid-body, cutting a body short, never answering, acting as a proxy).
#pragma once

// Every translation unit that sees httplib must see it with the same configuration.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "poll.hpp"
#include "temp_dir.hpp"

namespace lumexa::testing {

// A certificate authority and a server certificate for the address 127.0.0.1 it signed,
// made with the openssl command line.
class TestCa {
public:
    // Throws when the openssl tool fails.
    TestCa();
    const std::filesystem::path& ca_file() const { return ca_file_; }
    const std::filesystem::path& cert_file() const { return cert_file_; }
    const std::filesystem::path& key_file() const { return key_file_; }

    // One authority per test binary, made on first use.
    static const TestCa& shared();

private:
    TempDir dir_;
    std::filesystem::path ca_file_;
    std::filesystem::path cert_file_;
    std::filesystem::path key_file_;
};

// Sets (or, with nullopt, removes) an environment variable for the life of the object and
// puts the old value back afterwards.
class EnvOverride {
public:
    EnvOverride(std::string name, std::optional<std::string> value);
    ~EnvOverride();
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// cpp-httplib serving on 127.0.0.1 on a free port, over TLS with the CA's server
// certificate when a CA is given.
class TestHttpServer {
public:
    explicit TestHttpServer(const std::function<void(httplib::Server&)>& routes, const TestCa* tls = nullptr);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:{port}{path}" (or http).
    std::string url(std::string_view path) const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::uint16_t port_ = 0;
    bool tls_ = false;
};

// One accepted connection of a RawServer.
class RawConnection {
public:
    RawConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
    // Reads up to the end of the request head; empty when the peer closed first.
    std::string read_head();
    bool send(std::string_view bytes);
    // True once the peer closed the connection (or reset it) within the limit. Data the
    // peer sends meanwhile is read and dropped.
    bool wait_closed(std::chrono::milliseconds limit);
    // Waits until the server is being torn down or the limit passed.
    void idle(std::chrono::milliseconds limit);

private:
    int fd_;
    const std::atomic<bool>& stopping_;
};

// A TCP server on 127.0.0.1 that runs a handler per connection, each on its own thread.
// The connection is closed when the handler returns. Handlers should wait with the
// connection's own waits, which end when the server is torn down.
class RawServer {
public:
    explicit RawServer(std::function<void(RawConnection&)> handler);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path) const;
    std::size_t accepted() const { return accepted_.load(); }

private:
    void accept_loop();

    std::function<void(RawConnection&)> handler_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::atomic<std::size_t> accepted_ = 0;
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<std::thread> handlers_;
    std::vector<int> open_fds_;
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
std::uint16_t dead_port();

}  // namespace lumexa::testing
