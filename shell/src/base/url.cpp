#include "base/url.hpp"

#include <boost/url/parse.hpp>

namespace lumexa {

namespace {
bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}
}  // namespace

std::expected<boost::urls::url, std::string> parse_absolute_url(std::string_view text) {
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) {
        // A text without a scheme is the usual mistake; say so in the words people know.
        if (text.find(':') == std::string_view::npos) return std::unexpected(std::string("relative URL without a base"));
        return std::unexpected(parsed.error().message());
    }
    boost::urls::url url(*parsed);
    url.normalize_scheme();
    if (url.has_authority()) {
        std::string host = url.host();
        for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (url.host_type() == boost::urls::host_type::name) url.set_host(host);
    }
    if (is_special(url.scheme()) && (!url.has_authority() || url.host().empty()))
        return std::unexpected(std::string("empty host"));
    return url;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::expected<boost::urls::url, std::string> join_url(const boost::urls::url& base, std::string_view reference) {
    auto ref = boost::urls::parse_uri_reference(reference);
    if (!ref) return std::unexpected(ref.error().message());
    boost::urls::url out;
    auto r = boost::urls::resolve(base, *ref, out);
    if (!r) return std::unexpected(r.error().message());
    return out;
}

}  // namespace lumexa
