// HTTP clients over libcurl. A client is a set of options every request starts from.
#pragma once

#include "base/core.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace lumexa {

struct HttpOptions {
    std::optional<std::string> user_agent;
    std::optional<std::chrono::seconds> connect_timeout;
    // false: no proxy at all, neither configured nor taken from the environment.
    bool use_proxy = true;
};

class HttpClient {
public:
    static std::expected<std::shared_ptr<HttpClient>, std::string> create(HttpOptions options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const HttpOptions& options() const { return options_; }
    // A new easy handle with the client's options applied; the caller owns it.
    void* new_handle() const;

private:
    explicit HttpClient(HttpOptions options, void* handle) : options_(std::move(options)), template_(handle) {}
    HttpOptions options_;
    void* template_;
};

}  // namespace lumexa
