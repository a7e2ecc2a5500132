// HTTP clients over libcurl. A client is a set of options every request starts from.
//
// Requests are awaited from coroutines. One process-wide thread drives every transfer
// through curl's multi interface and hands results back to the awaiting task, so no runtime
// worker ever blocks on the network. A task that stops waiting (it lost a race, its time
// limit passed, it was cancelled) takes its transfer down with it: the transfer is removed
// and its connection closed.
#pragma once

#include "base/core.hpp"

#include "base/curl_handle.hpp"
#include "base/guarded.hpp"
#include "base/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lumexa {

// A transfer that receives nothing for this long fails, whatever time limit it has.
inline constexpr auto default_stall_limit = std::chrono::seconds(30);

// The least a transfer must bring in every stretch of `window`; less is a stall too. A
// trickle of a byte now and then never trips the no-progress rule, and a deadline set by a
// size the server announced (or did not) can be hours away.
struct RateFloor {
    std::uint64_t bytes = 0;
    std::chrono::seconds window{0};
};
// 1 KiB a second, averaged over a minute. The minute is also the window of the rate rule of
// a request with a timeout (HttpRequestOptions).
inline constexpr RateFloor default_rate_floor{.bytes = 60 * 1024, .window = std::chrono::seconds(60)};
// The most the head of an answer may hold, redirects included.
inline constexpr std::uint64_t head_size_cap = 64 * 1024;

struct HttpOptions {
    std::optional<std::string> user_agent;
    std::optional<std::chrono::seconds> connect_timeout;
    // false: no proxy at all, neither configured nor taken from the environment.
    bool use_proxy = true;
    // A connection that died without a word (a network switch, a sleep) sends nothing ever
    // again; this ends its transfer. None: no such limit.
    std::optional<std::chrono::seconds> stall_limit = default_stall_limit;
    // None: no floor.
    std::optional<RateFloor> rate_floor = default_rate_floor;
};

class HttpClient {
public:
    static Result<std::shared_ptr<HttpClient>> create(HttpOptions options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const HttpOptions& options() const { return options_; }
    // A new easy handle with the client's options applied; the first one loads libcurl.
    Result<CurlEasy> new_handle() const;

private:
    explicit HttpClient(HttpOptions options) : options_(std::move(options)) {}
    HttpOptions options_;
    // curl does not promise that copying one handle from several threads at once is safe.
    mutable Guarded<CurlEasy> template_;
};

// One piece of a streamed body, as it arrived.
struct HttpChunk {
    std::string_view data;
    // Bytes of the body received so far, this piece included.
    std::uint64_t received = 0;
    // The length the server announced, when it announced one.
    std::optional<std::uint64_t> total;
};

struct HttpRequestOptions {
    // Covers the whole exchange: connecting, redirects, headers and the last byte of the body.
    // Once a whole window of the rate has been seen (the client's floor's window, a minute
    // unless `rate_window` says otherwise), a body whose announced length cannot come in
    // before the timeout at the rate of the last window ends then and there, as too slow:
    // nobody waits for a deadline that is already lost. A transfer that keeps up is never
    // cut short before its timeout.
    std::optional<std::chrono::milliseconds> timeout = std::nullopt;
    // The stretch the rate is judged over, in place of the client floor's own window; the
    // floor's bytes scale with it. Shorter only in tests.
    std::optional<std::chrono::milliseconds> rate_window = std::nullopt;
    // Off: a final status from 400 to 599 is an error and its body is not read.
    bool accept_any_status = false;
    // When set, the body is handed over piece by piece on the awaiting task instead of being
    // collected into the response. An exception thrown here ends the request with it. A task
    // that falls behind pauses the transfer: the pieces waiting for it never grow past a
    // few mebibytes, however fast the server sends.
    std::function<void(const HttpChunk&)> on_chunk = nullptr;
    // The most the body may hold; a longer one (announced or not) ends the request as
    // too_large before more of it is taken in.
    std::optional<std::uint64_t> max_body = std::nullopt;
    // With a timeout: it alone ends a slow transfer. Neither the client's stall limit, its
    // rate floor nor the rate rule above cuts it short, so a request whose deadline is its
    // whole rule keeps it.
    bool deadline_only = false;
};

struct HttpResponse {
    long status = 0;
    // Empty when the body was streamed.
    std::string body;
    // The address the body came from, after redirects.
    std::string url;
};

enum class HttpErrorKind {
    timeout,    // the time limit passed
    connect,    // no connection: refused, unreachable, name or proxy not resolved
    tls,        // the TLS handshake failed or the server's certificate was not trusted
    status,     // the server answered 400-599
    too_large,  // the head or the body went past its cap
    other,      // anything else: the connection broke or stalled mid-way, a malformed answer...
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::other;
    // The final status for kind status, else 0.
    long status = 0;
    std::string text;
};

// "1 MiB", "64 KiB" or "100 字节": a cap as the reasons name it.
std::string size_text(std::uint64_t bytes);

// A GET of url. Redirects are followed only to the request's own scheme: an https request
// never ends on plain http. No request asks for a transfer coding, and an answer that uses
// one all the same (anything but chunked) is refused when its head arrives: decoded, a
// small body could become gigabytes. A content coding is handed over as it came. The client
// must outlive the call. Cancelling the awaiting task ends the transfer at once and throws
// the cancellation on, as every asynchronous operation does.
rt::Task<std::expected<HttpResponse, HttpError>> http_get(const HttpClient& client, std::string url,
                                                          HttpRequestOptions options = {});

// Which of the two requests of http_get_both failed first, and how.
struct HttpBothError {
    std::size_t index = 0;  // 0: the first address, 1: the second
    HttpError error;
};

// Two GETs at once with the same options; the time limit, if any, is one deadline for both.
// The first failure ends the other transfer and is the result.
rt::Task<std::expected<std::pair<HttpResponse, HttpResponse>, HttpBothError>> http_get_both(
    const HttpClient& client, std::string first, std::string second, HttpRequestOptions options = {});

// How many transfers the engine is driving right now (those started and not yet removed).
std::size_t http_transfers_in_flight();

}  // namespace lumexa
