#include "base/http.hpp"

#include <mutex>

#include <curl/curl.h>

namespace lumexa {

namespace {
std::expected<void, std::string> global_init() {
    static CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(code)));
    return {};
}
}  // namespace

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpOptions options) {
    if (auto ok = global_init(); !ok) return std::unexpected(ok.error());
    CURL* h = curl_easy_init();
    if (h == nullptr) return std::unexpected(std::string("curl_easy_init failed"));
    CURLcode rc = CURLE_OK;
    if (options.user_agent) rc = curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent->c_str());
    if (rc == CURLE_OK && options.connect_timeout)
        rc = curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count() * 1000));
    // An empty proxy and "*" for no_proxy: neither the options nor the environment's
    // http_proxy/https_proxy/all_proxy reach a request.
    if (rc == CURLE_OK && !options.use_proxy) rc = curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (rc == CURLE_OK && !options.use_proxy) rc = curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    if (rc != CURLE_OK) {
        curl_easy_cleanup(h);
        return std::unexpected(std::string(curl_easy_strerror(rc)));
    }
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(options), h));
}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(template_)); }

void* HttpClient::new_handle() const { return curl_easy_duphandle(static_cast<CURL*>(template_)); }

}  // namespace lumexa
