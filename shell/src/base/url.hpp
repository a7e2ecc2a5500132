// URL parsing on Boost.URL, with the normalisations that matter to us: schemes and hosts
// in lower case, and the default ports of the special schemes.
#pragma once

#include "base/core.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

namespace lumexa {

// An absolute URL, or the parser's reason. Special schemes (http, https, ws, wss, ftp)
// need a host.
std::expected<boost::urls::url, std::string> parse_absolute_url(std::string_view text);

// The port a scheme implies when none is written: http/ws 80, https/wss 443, ftp 21.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// `base` joined with a relative reference (RFC 3986 resolution).
std::expected<boost::urls::url, std::string> join_url(const boost::urls::url& base, std::string_view reference);

}  // namespace lumexa
