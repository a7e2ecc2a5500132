/*
 * Derives an Origin from a parsed or raw address, giving none when parsing fails or the host is
 * absent or empty.
 */
#include "base/origin.hpp"

namespace lumexa {

std::optional<Origin> url_origin(const Url& url) {
    if (!url.has_host() || url.host.empty()) return std::nullopt;
    return Origin{url.scheme, url.host, url.port ? url.port : default_port(url.scheme)};
}

std::optional<Origin> url_origin(std::string_view text) {
    auto url = parse_url(text);
    if (!url) return std::nullopt;
    return url_origin(*url);
}

}  // namespace lumexa
