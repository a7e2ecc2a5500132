#include "base/http.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/library.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace lumexa {

namespace asio = boost::asio;

namespace {

// libcurl and what it pulls in (TLS, LDAP, RTMP, SSH...) are loaded with the first request,
// on the runtime, so the process's start does not pay for their relocation.
#define LUMEXA_CURL_FUNCTIONS(X, P) \
    X(P, global_init)               \
    X(P, easy_strerror)             \
    X(P, easy_init)                 \
    X(P, easy_cleanup)              \
    X(P, easy_duphandle)            \
    X(P, easy_setopt)               \
    X(P, easy_getinfo)              \
    X(P, easy_pause)                \
    X(P, multi_init)                \
    X(P, multi_add_handle)          \
    X(P, multi_remove_handle)       \
    X(P, multi_perform)             \
    X(P, multi_info_read)           \
    X(P, multi_poll)                \
    X(P, multi_wakeup)
LUMEXA_LIBRARY_TABLE(CurlApi, curl_, LUMEXA_CURL_FUNCTIONS);

Result<const CurlApi*> open_curl() {
    auto loaded = load_table<CurlApi>("libcurl.so.4");
    if (!loaded) return loaded;
    if (CURLcode code = (*loaded)->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
        return std::unexpected(std::string((*loaded)->easy_strerror(code)));
    return loaded;
}

// Loaded once; a failure is kept, so every request gives the same reason.
const Result<const CurlApi*>& loaded_curl() {
    static const Result<const CurlApi*> loaded = open_curl();
    return loaded;
}

// Only where a handle exists, so loaded_curl() has already succeeded.
const CurlApi& curl() { return **loaded_curl(); }

Result<CurlEasy> template_handle(const HttpOptions& options) {
    if (auto loaded = loaded_curl(); !loaded) return std::unexpected(loaded.error());
    CurlEasy h(curl().easy_init());
    if (h == nullptr) return std::unexpected(std::string("curl_easy_init failed"));
    CURLcode rc = CURLE_OK;
    if (options.user_agent) rc = curl().easy_setopt(h.get(), CURLOPT_USERAGENT, options.user_agent->c_str());
    if (rc == CURLE_OK && options.connect_timeout)
        rc = curl().easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS,
                                static_cast<long>(options.connect_timeout->count() * 1000));
    // An empty proxy and "*" for no_proxy: neither the options nor the environment's
    // http_proxy/https_proxy/all_proxy reach a request.
    if (rc == CURLE_OK && !options.use_proxy) rc = curl().easy_setopt(h.get(), CURLOPT_PROXY, "");
    if (rc == CURLE_OK && !options.use_proxy) rc = curl().easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
    // Less than a byte a second over the whole limit: nothing is coming any more.
    if (rc == CURLE_OK && options.stall_limit) rc = curl().easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    if (rc == CURLE_OK && options.stall_limit)
        rc = curl().easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME,
                                static_cast<long>(std::max<std::int64_t>(1, options.stall_limit->count())));
    if (rc != CURLE_OK) return std::unexpected(std::string(curl().easy_strerror(rc)));
    return h;
}

}  // namespace

void CurlEasyCleanup::operator()(void* easy) const noexcept { curl().easy_cleanup(static_cast<CURL*>(easy)); }

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpOptions options) {
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(options)));
}

HttpClient::~HttpClient() = default;

Result<CurlEasy> HttpClient::new_handle() const {
    return template_.with([this](CurlEasy& model) -> Result<CurlEasy> {
        // Made with the first request rather than with the client, which the start-up makes on
        // the main thread before the window shows.
        if (model == nullptr) {
            auto made = template_handle(options_);
            if (!made) return std::unexpected(made.error());
            model = std::move(*made);
        }
        CurlEasy copy(curl().easy_duphandle(model.get()));
        if (copy == nullptr) return std::unexpected(std::string("curl_easy_duphandle failed"));
        return copy;
    });
}

// ---------------------------------------------------------------------------------------

namespace {

// Wakes the awaiting task; one slot, so wake-ups that come while it is busy merge into one.
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The most the engine holds for a streaming task before it pauses the transfer.
constexpr std::uint64_t hand_over_cap = 4 * 1024 * 1024;

// What a transfer brought over the last window, from one sample a second (or four a window,
// for a shorter one). The oldest sample kept is the newest one at least a window old, so the
// stretch judged is never shorter than the window. Two rules are judged on it, both only
// once a whole window has been seen: the floor (the window brought less than its bytes) and,
// with a deadline and an announced length, the outlook (at the window's rate the rest cannot
// come before the deadline).
class RateWatch {
public:
    using Clock = std::chrono::steady_clock;
    using Millis = std::chrono::milliseconds;
    struct Seen {
        std::uint64_t brought = 0;
        Millis stretch{0};
    };
    // Why the transfer ends: the window's bytes, and for the outlook what was left and how
    // long it would take (none: nothing came, so never).
    struct Verdict {
        Seen seen;
        bool below_floor = false;
        std::uint64_t remaining = 0;
        std::optional<Millis> needed;
    };

    RateWatch(std::optional<RateFloor> floor, Millis window, std::optional<Millis> deadline, Clock::time_point started)
        : floor_(floor), window_(std::max(window, Millis(1))), deadline_(deadline), started_(started) {
        samples_.emplace_back(started, 0);
    }
    Millis window() const { return window_; }
    std::optional<Millis> deadline() const { return deadline_; }

    std::optional<Verdict> judge(Clock::time_point now, std::uint64_t received, std::optional<std::uint64_t> total) {
        const Millis step = std::min<Millis>(std::chrono::seconds(1), window_ / 4);
        if (now - samples_.back().first >= step) samples_.emplace_back(now, received);
        const auto window_start = now - window_;
        while (samples_.size() >= 2 && samples_[1].first <= window_start) samples_.pop_front();
        if (now - started_ < window_) return std::nullopt;
        const Seen seen{.brought = received - samples_.front().second,
                        .stretch = std::chrono::duration_cast<Millis>(now - samples_.front().first)};
        if (floor_ && seen.brought < floor_bytes())
            return Verdict{.seen = seen, .below_floor = true, .remaining = 0, .needed = std::nullopt};
        if (!deadline_ || !total || received >= *total) return std::nullopt;
        const std::uint64_t remaining = *total - received;
        const auto left = *deadline_ - std::chrono::duration_cast<Millis>(now - started_);
        if (seen.brought == 0)
            return Verdict{.seen = seen, .below_floor = false, .remaining = remaining, .needed = std::nullopt};
        // remaining / (brought / stretch), in a double: the product overflows for large files.
        const auto needed = Millis(
            static_cast<std::int64_t>(static_cast<double>(remaining) * static_cast<double>(seen.stretch.count()) /
                                      static_cast<double>(seen.brought)));
        if (needed <= left) return std::nullopt;
        return Verdict{.seen = seen, .below_floor = false, .remaining = remaining, .needed = needed};
    }

private:
    // The floor's bytes for this watch's window.
    std::uint64_t floor_bytes() const {
        const auto floor_window = std::chrono::duration_cast<Millis>(floor_->window);
        if (floor_window == window_ || floor_window.count() <= 0) return floor_->bytes;
        return static_cast<std::uint64_t>(static_cast<double>(floor_->bytes) * static_cast<double>(window_.count()) /
                                          static_cast<double>(floor_window.count()));
    }

    std::optional<RateFloor> floor_;
    Millis window_;
    std::optional<Millis> deadline_;
    Clock::time_point started_;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

// One request, shared by the awaiting task and the engine thread. The easy handle belongs
// to the engine from the moment it was handed over; the engine frees it as soon as the
// transfer leaves the multi handle, not when the last owner of the transfer lets go.
struct Transfer {
    explicit Transfer(const asio::any_io_executor& ex) : signal(ex, 1) {}

    CurlEasy easy;
    bool streaming = false;
    // Touched by the engine thread only.
    std::optional<RateWatch> rate;
    bool accept_any_status = false;
    std::optional<std::uint64_t> max_body;
    // The scheme of the address asked for; redirects keep it.
    std::string scheme;
    char error_buffer[CURL_ERROR_SIZE] = {};
    // Touched by the engine thread only, while the transfer runs.
    std::uint64_t head_bytes = 0;

    std::mutex lock;
    // Guarded by lock from here on.
    std::string body;
    std::deque<std::string> pieces;
    // Bytes in pieces; past hand_over_cap the transfer waits for the task.
    std::uint64_t waiting_bytes = 0;
    bool paused = false;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    long refused_status = 0;
    // Set when the rate rules ended the transfer.
    std::optional<RateWatch::Verdict> too_slow;
    // A transfer coding nobody asked for, as the head named it.
    std::string refused_coding;
    bool body_too_large = false;
    bool head_too_large = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    long status = 0;
    std::string error_text;
    std::string effective_url;
    std::string redirect_url;
    // Whether the request went out: a connection (and its TLS) was made.
    bool connected = false;

    Signal signal;

    void wake() { signal.try_send(boost::system::error_code{}); }
};

std::optional<std::uint64_t> announced_length(CURL* easy) {
    curl_off_t length = -1;
    if (curl().easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(length);
}

bool is_error_status(long status) { return status >= 400 && status <= 599; }

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    long status = 0;
    curl().easy_getinfo(transfer->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    {
        std::lock_guard guard(transfer->lock);
        // An error page is of no use to the caller; stop before reading it.
        if (!transfer->accept_any_status && is_error_status(status)) {
            transfer->refused_status = status;
            return 0;
        }
        // curl hands this very piece over again once the task has caught up.
        if (transfer->streaming && transfer->waiting_bytes >= hand_over_cap) {
            transfer->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // Stopped before the piece is kept: a server that never ends its body costs no more
        // than the cap.
        if (transfer->max_body && transfer->received + length > *transfer->max_body) {
            transfer->body_too_large = true;
            return 0;
        }
        transfer->received += length;
        if (!transfer->streaming) {
            transfer->body.append(data, length);
            return length;
        }
        transfer->total = announced_length(transfer->easy.get());
        transfer->pieces.emplace_back(data, length);
        transfer->waiting_bytes += length;
    }
    transfer->wake();
    return length;
}

// The first coding but chunked that a Transfer-Encoding line names; empty when there is none
// (or the line is another header).
std::string unasked_coding(std::string_view line) {
    constexpr std::string_view name = "transfer-encoding:";
    if (line.size() < name.size()) return {};
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return {};
    for (auto coding : split_on(line.substr(name.size()), ',')) {
        while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
        while (!coding.empty() && std::isspace(static_cast<unsigned char>(coding.back()))) coding.remove_suffix(1);
        std::string lower(coding);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!lower.empty() && lower != "chunked") return std::string(coding);
    }
    return {};
}

size_t on_head(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    transfer->head_bytes += length;
    if (transfer->head_bytes > head_size_cap) {
        std::lock_guard guard(transfer->lock);
        transfer->head_too_large = true;
        return 0;
    }
    // curl would undo the coding it never asked for before the body reaches the caps.
    if (auto coding = unasked_coding(std::string_view(data, length)); !coding.empty()) {
        std::lock_guard guard(transfer->lock);
        transfer->refused_coding = std::move(coding);
        return 0;
    }
    return length;
}

// The thread that drives every transfer. It only polls curl and hands results over; the
// tasks do everything else on the runtime.
class Engine {
public:
    static Engine& get() {
        // Never destroyed: transfers may still be finishing while the process exits.
        static Engine* engine = new Engine();
        return *engine;
    }

    Result<void> start(std::shared_ptr<Transfer> transfer) {
        if (multi_ == nullptr) return std::unexpected(std::string("curl_multi_init failed"));
        {
            std::lock_guard guard(lock_);
            adds_.push_back(std::move(transfer));
            ++in_flight_;
        }
        curl().multi_wakeup(multi_);
        return {};
    }

    void cancel(const std::shared_ptr<Transfer>& transfer) {
        {
            std::lock_guard guard(lock_);
            removes_.push_back(transfer);
        }
        curl().multi_wakeup(multi_);
    }

    // The task took the pieces of a paused transfer: it may go on.
    void resume(const std::shared_ptr<Transfer>& transfer) {
        {
            std::lock_guard guard(lock_);
            resumes_.push_back(transfer);
        }
        curl().multi_wakeup(multi_);
    }

    std::size_t in_flight() const { return in_flight_.load(); }

private:
    Engine() : multi_(curl().multi_init()) {
        if (multi_ != nullptr) std::thread([this] { run(); }).detach();
    }

    void run() {
        for (;;) {
            take_requests();
            int running = 0;
            curl().multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* message = curl().multi_info_read(multi_, &left)) {
                if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
            }
            end_too_slow();
            // At most a second between passes, so the rate floor is judged even when nothing comes.
            curl().multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    void take_requests() {
        std::vector<std::shared_ptr<Transfer>> adds;
        std::vector<std::shared_ptr<Transfer>> removes;
        std::vector<std::shared_ptr<Transfer>> resumes;
        {
            std::lock_guard guard(lock_);
            adds.swap(adds_);
            removes.swap(removes_);
            resumes.swap(resumes_);
        }
        for (auto& transfer : resumes) {
            auto found = active_.find(transfer->easy.get());
            if (found == active_.end() || found->second != transfer) continue;
            // May hand the held piece over at once, through on_body.
            curl().easy_pause(transfer->easy.get(), CURLPAUSE_CONT);
        }
        for (auto& transfer : adds) {
            CURL* easy = transfer->easy.get();
            if (curl().multi_add_handle(multi_, easy) != CURLM_OK) {
                deliver(*transfer, CURLE_FAILED_INIT);
                transfer->easy.reset();
                --in_flight_;
                continue;
            }
            active_.emplace(easy, std::move(transfer));
        }
        for (auto& transfer : removes) {
            auto found = active_.find(transfer->easy.get());
            // Already finished: nothing left to take down.
            if (found == active_.end() || found->second != transfer) continue;
            curl().multi_remove_handle(multi_, transfer->easy.get());
            transfer->easy.reset();
            active_.erase(found);
            --in_flight_;
        }
    }

    // Ends every transfer the rate rules give up on.
    void end_too_slow() {
        const auto now = RateWatch::Clock::now();
        std::vector<std::shared_ptr<Transfer>> slow;
        for (auto& [easy, transfer] : active_) {
            if (!transfer->rate) continue;
            std::uint64_t received = 0;
            {
                std::lock_guard guard(transfer->lock);
                received = transfer->received;
            }
            auto verdict = transfer->rate->judge(now, received, announced_length(easy));
            if (!verdict) continue;
            {
                std::lock_guard guard(transfer->lock);
                transfer->too_slow = *verdict;
            }
            slow.push_back(transfer);
        }
        for (auto& transfer : slow) finish(transfer->easy.get(), CURLE_ABORTED_BY_CALLBACK);
    }

    void finish(CURL* easy, CURLcode result) {
        auto found = active_.find(easy);
        if (found == active_.end()) return;
        auto transfer = std::move(found->second);
        active_.erase(found);
        curl().multi_remove_handle(multi_, easy);
        deliver(*transfer, result);
        transfer->easy.reset();
        --in_flight_;
        transfer->wake();
    }

    static void deliver(Transfer& transfer, CURLcode result) {
        long status = 0;
        curl().easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
        char* url = nullptr;
        curl().easy_getinfo(transfer.easy.get(), CURLINFO_EFFECTIVE_URL, &url);
        char* redirect = nullptr;
        curl().easy_getinfo(transfer.easy.get(), CURLINFO_REDIRECT_URL, &redirect);
        curl_off_t pretransfer = 0;
        curl().easy_getinfo(transfer.easy.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        std::lock_guard guard(transfer.lock);
        transfer.done = true;
        transfer.result = result;
        transfer.status = status;
        transfer.connected = pretransfer > 0;
        if (url != nullptr) transfer.effective_url = url;
        if (redirect != nullptr) transfer.redirect_url = redirect;
        transfer.error_text = transfer.error_buffer[0] != '\0' ? std::string(transfer.error_buffer)
                                                               : std::string(curl().easy_strerror(result));
        if (!transfer.error_text.empty() && transfer.error_text.back() == '\n') transfer.error_text.pop_back();
        if (!transfer.total) transfer.total = announced_length(transfer.easy.get());
    }

    CURLM* multi_;
    std::mutex lock_;
    std::vector<std::shared_ptr<Transfer>> adds_;
    std::vector<std::shared_ptr<Transfer>> removes_;
    std::vector<std::shared_ptr<Transfer>> resumes_;
    std::atomic<std::size_t> in_flight_ = 0;
    // Touched by the engine thread only.
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

HttpErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return HttpErrorKind::timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return HttpErrorKind::connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED: return HttpErrorKind::tls;
        default: return HttpErrorKind::other;
    }
}

HttpError status_error(long status) {
    return HttpError{
        .kind = HttpErrorKind::status, .status = status, .text = fmt::format("the server answered {}", status)};
}

// Takes the transfer down unless it already ended, whichever way the awaiting task leaves.
struct CancelOnExit {
    std::shared_ptr<Transfer> transfer;
    bool ended = false;
    ~CancelOnExit() {
        if (!ended) Engine::get().cancel(transfer);
    }
};

Result<void> configure(CURL* easy, Transfer& transfer, const std::string& url, const HttpRequestOptions& options) {
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl().easy_setopt(easy, option, value);
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect never lowers the request's protection: https only to https, and the local
    // service's plain http only to http.
    transfer.scheme = scheme_of(url) == "https" ? "https" : "http";
    set(CURLOPT_REDIR_PROTOCOLS_STR, transfer.scheme.c_str());
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_ERRORBUFFER, transfer.error_buffer);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    set(CURLOPT_HEADERFUNCTION, &on_head);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    // An announced length past the cap is refused before any of the body comes.
    if (options.max_body)
        set(CURLOPT_MAXFILESIZE_LARGE,
            static_cast<curl_off_t>(std::min<std::uint64_t>(*options.max_body, static_cast<std::uint64_t>(INT64_MAX))));
    // The request's own deadline is its one rule: the client's limits for slow lines are off.
    if (options.deadline_only) {
        set(CURLOPT_LOW_SPEED_LIMIT, 0L);
        set(CURLOPT_LOW_SPEED_TIME, 0L);
    }
    if (options.timeout)
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, options.timeout->count())));
    // What OpenSSL's own tools do: a trust file named in the environment replaces the
    // default store. Read per request, so it follows the environment of the moment.
    if (const char* trust = std::getenv("SSL_CERT_FILE"); trust != nullptr && *trust != '\0')
        set(CURLOPT_CAINFO, trust);
    if (rc != CURLE_OK) return std::unexpected(std::string(curl().easy_strerror(rc)));
    return {};
}

// A count of bytes that came, in whole KiB once there is one, in whole MiB past 10 MiB.
std::string received_text(std::uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} 字节", bytes);
    if (bytes < 10 * 1024 * 1024) return fmt::format("{} KiB", bytes / 1024);
    return fmt::format("{} MiB", bytes / (1024 * 1024));
}

// A span of time in the unit a person reads it in: seconds up to two minutes, minutes up to
// two hours, then hours.
std::string span_text(std::chrono::milliseconds span) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span).count();
    if (seconds < 120) return fmt::format("{} 秒", seconds);
    if (seconds < 120 * 60) return fmt::format("{} 分钟", seconds / 60);
    return fmt::format("{} 小时", seconds / 3600);
}

HttpError too_slow_error(const RateWatch::Verdict& verdict, const RateWatch& rate) {
    const auto window_seconds = std::chrono::duration_cast<std::chrono::seconds>(rate.window()).count();
    if (verdict.below_floor)
        return HttpError{.kind = HttpErrorKind::other,
                         .status = 0,
                         .text = fmt::format("{} 秒里只收到 {}", window_seconds, received_text(verdict.seen.brought))};
    const std::string needed = verdict.needed ? fmt::format("要 {}才收得完", span_text(*verdict.needed)) : "永远收不完";
    return HttpError{.kind = HttpErrorKind::other,
                     .status = 0,
                     .text = fmt::format("最近 {} 秒只收到 {}，照这样剩下的 {} {}，过了 {}的期限", window_seconds,
                                         received_text(verdict.seen.brought), received_text(verdict.remaining), needed,
                                         span_text(rate.deadline().value_or(std::chrono::milliseconds(0))))};
}

HttpError too_large(std::string text) {
    return HttpError{.kind = HttpErrorKind::too_large, .status = 0, .text = std::move(text)};
}

// The error of a transfer that ended without its answer, in the words the reasons show.
HttpError failure_of(const Transfer& transfer, const HttpClient& client, const HttpRequestOptions& options,
                     std::chrono::steady_clock::duration elapsed) {
    if (transfer.head_too_large) return too_large(fmt::format("回答的头超过 {} 的上限", size_text(head_size_cap)));
    if (transfer.body_too_large || transfer.result == CURLE_FILESIZE_EXCEEDED)
        return too_large(fmt::format("回答超过 {} 的上限，没收完", size_text(transfer.max_body.value_or(0))));
    // curl gives up on a head line it cannot hold with nothing but "Out of memory".
    if (transfer.result == CURLE_OUT_OF_MEMORY && transfer.received == 0)
        return too_large(fmt::format("回答的头超过 {} 的上限", size_text(head_size_cap)));
    if (transfer.result == CURLE_UNSUPPORTED_PROTOCOL && transfer.status >= 300 && transfer.status < 400) {
        const std::string& to = transfer.redirect_url.empty() ? transfer.effective_url : transfer.redirect_url;
        return HttpError{
            .kind = HttpErrorKind::other,
            .status = 0,
            .text = fmt::format("不跟转到 {} 的跳转：{} 地址只跟 {}", to, transfer.scheme, transfer.scheme)};
    }
    if (!transfer.refused_coding.empty())
        return HttpError{
            .kind = HttpErrorKind::other,
            .status = 0,
            .text = fmt::format("回答用了没要过的传输编码 {}，不收", json::quote(transfer.refused_coding))};
    if (transfer.too_slow) return too_slow_error(*transfer.too_slow, *transfer.rate);
    if (transfer.result == CURLE_OPERATION_TIMEDOUT) {
        // curl says "timed out" for three limits; only the request's own is a timeout.
        const bool deadline_passed = options.timeout && elapsed >= *options.timeout * 9 / 10;
        if (!deadline_passed) {
            if (!transfer.connected)
                return HttpError{.kind = HttpErrorKind::connect, .status = 0, .text = transfer.error_text};
            if (client.options().stall_limit && !options.deadline_only)
                return HttpError{.kind = HttpErrorKind::other,
                                 .status = 0,
                                 .text = fmt::format("{} 秒没收到任何数据", client.options().stall_limit->count())};
        }
    }
    return HttpError{.kind = kind_of(transfer.result), .status = 0, .text = transfer.error_text};
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t kib = 1024, mib = 1024 * 1024;
    if (bytes >= mib && bytes % mib == 0) return fmt::format("{} MiB", bytes / mib);
    if (bytes >= kib && bytes % kib == 0) return fmt::format("{} KiB", bytes / kib);
    return fmt::format("{} 字节", bytes);
}

rt::Task<std::expected<HttpResponse, HttpError>> http_get(const HttpClient& client, std::string url,
                                                          HttpRequestOptions options) {
    auto ex = co_await asio::this_coro::executor;
    auto transfer = std::make_shared<Transfer>(ex);
    transfer->streaming = static_cast<bool>(options.on_chunk);
    transfer->accept_any_status = options.accept_any_status;
    transfer->max_body = options.max_body;
    auto handle = client.new_handle();
    if (!handle)
        co_return std::unexpected(HttpError{.kind = HttpErrorKind::other, .status = 0, .text = handle.error()});
    transfer->easy = std::move(*handle);
    // Until the engine has it, the handle goes with the transfer on these returns.
    if (auto ok = configure(transfer->easy.get(), *transfer, url, options); !ok)
        co_return std::unexpected(HttpError{.kind = HttpErrorKind::other, .status = 0, .text = ok.error()});
    const auto started = std::chrono::steady_clock::now();
    if (!options.deadline_only && (client.options().rate_floor || options.timeout)) {
        const auto& floor = client.options().rate_floor;
        const auto window = options.rate_window.value_or(
            std::chrono::duration_cast<std::chrono::milliseconds>(floor ? floor->window : default_rate_floor.window));
        transfer->rate.emplace(floor, window, options.timeout, started);
    }
    if (auto ok = Engine::get().start(transfer); !ok)
        co_return std::unexpected(HttpError{.kind = HttpErrorKind::other, .status = 0, .text = ok.error()});
    CancelOnExit guard{transfer};

    for (;;) {
        auto [ec] = co_await transfer->signal.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) throw boost::system::system_error(ec);
        std::deque<std::string> pieces;
        std::optional<std::uint64_t> total;
        std::uint64_t received = 0;
        bool done = false;
        bool resume = false;
        {
            std::lock_guard lock(transfer->lock);
            pieces.swap(transfer->pieces);
            transfer->waiting_bytes = 0;
            resume = std::exchange(transfer->paused, false) && !transfer->done;
            total = transfer->total;
            received = transfer->received;
            done = transfer->done;
        }
        if (resume) Engine::get().resume(transfer);
        // received counts the pieces still waiting here too; hand each one its own count.
        std::uint64_t before = received;
        for (const auto& piece : pieces) before -= piece.size();
        for (const auto& piece : pieces) {
            before += piece.size();
            options.on_chunk(HttpChunk{.data = piece, .received = before, .total = total});
        }
        if (done) break;
    }
    guard.ended = true;

    std::lock_guard lock(transfer->lock);
    if (transfer->refused_status != 0) co_return std::unexpected(status_error(transfer->refused_status));
    if (transfer->result != CURLE_OK)
        co_return std::unexpected(failure_of(*transfer, client, options, std::chrono::steady_clock::now() - started));
    if (!options.accept_any_status && is_error_status(transfer->status))
        co_return std::unexpected(status_error(transfer->status));
    co_return HttpResponse{
        .status = transfer->status, .body = std::move(transfer->body), .url = transfer->effective_url};
}

namespace {

// Carries a failed request out of its branch, so the group sees it as the failure it is.
struct BranchFailed {
    HttpError error;
};

rt::Task<HttpResponse> branch(const HttpClient& client, std::string url, HttpRequestOptions options) {
    auto got = co_await http_get(client, std::move(url), std::move(options));
    if (!got) throw BranchFailed{std::move(got.error())};
    co_return std::move(*got);
}

}  // namespace

rt::Task<std::expected<std::pair<HttpResponse, HttpResponse>, HttpBothError>> http_get_both(
    const HttpClient& client, std::string first, std::string second, HttpRequestOptions options) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, error0, response0, error1, response1] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, branch(client, std::move(first), options), asio::deferred),
            asio::co_spawn(ex, branch(client, std::move(second), options), asio::deferred))
            .async_wait(asio::experimental::wait_for_one_error(), asio::deferred);
    const std::exception_ptr errors[2] = {error0, error1};
    // The branch that ended first decides; the other one may only have been cancelled.
    for (std::size_t index : order) {
        if (!errors[index]) continue;
        try {
            std::rethrow_exception(errors[index]);
        } catch (BranchFailed& failed) {
            co_return std::unexpected(HttpBothError{.index = index, .error = std::move(failed.error)});
        }
    }
    co_return std::pair<HttpResponse, HttpResponse>(std::move(response0), std::move(response1));
}

std::size_t http_transfers_in_flight() {
    // Without curl no transfer has ever started.
    if (!loaded_curl()) return 0;
    return Engine::get().in_flight();
}

}  // namespace lumexa
