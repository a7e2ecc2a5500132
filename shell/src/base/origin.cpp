#include "base/origin.hpp"

#include "base/url.hpp"

namespace lumexa {

std::optional<Origin> url_origin(const boost::urls::url_view& url) {
    if (!url.has_authority() || url.host().empty()) return std::nullopt;
    Origin origin{std::string(url.scheme()), std::string(url.host()), std::nullopt};
    if (url.has_port() && !url.port().empty())
        origin.port = static_cast<std::uint16_t>(url.port_number());
    else
        origin.port = default_port(origin.scheme);
    return origin;
}

std::optional<Origin> url_origin(std::string_view text) {
    auto url = parse_absolute_url(text);
    if (!url) return std::nullopt;
    return url_origin(*url);
}

}  // namespace lumexa
