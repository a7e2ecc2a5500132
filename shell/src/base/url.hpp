// Addresses read the way browsers read them: the WHATWG URL Standard's parser and
// serialiser, so that what WebKit shows in the window and what the shell decides about
// agree. Hosts of the special schemes go through UTS #46 (ICU); Boost.URL only carries
// the result where the rest of the shell joins paths onto a base.
#pragma once

#include "base/core.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

namespace lumexa {

// A parsed address as the Standard's URL record has it, every part already encoded.
struct Url {
    enum class HostKind { none, domain, ipv4, ipv6, opaque, empty };

    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    HostKind host_kind = HostKind::none;
    std::string host;                   // serialised: a domain in ASCII lower case, IPv4 dotted, IPv6 in brackets
    std::optional<std::uint16_t> port;  // never the scheme's default
    bool opaque_path = false;           // "mailto:", "data:", "about:": the path is one text
    std::vector<std::string> path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool special() const;
    bool has_host() const { return host_kind != HostKind::none; }

    std::string href() const;
    // "scheme://host[:port]" for the special schemes but file, "null" for every other.
    std::string origin() const;
    // The host with its port, as the `host` getter gives it; empty without a host.
    std::string host_port() const;
    std::string port_text() const;
    std::string pathname() const;
};

// The scheme written before the first ":", in lower case; empty when the text names none.
// It reads only that far, so an address the parser refuses can still be named in the log,
// and a request can tell https from the rest before the address is handed on.
std::string scheme_of(std::string_view text);

// http, https, ws, wss, ftp and file.
bool is_special_scheme(std::string_view scheme);

// The text without the C0 controls and spaces at its ends: what the parser drops first.
std::string_view trim_c0_control_or_space(std::string_view text);

// Parses `input` against `base` (none: the input must be absolute). A refusal carries the
// Standard's name for the error.
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// An absolute URL, or the parser's reason, carried by Boost.URL for the joins.
Result<boost::urls::url> parse_absolute_url(std::string_view text);

// The port a scheme implies when none is written: http/ws 80, https/wss 443, ftp 21.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The address as Boost.URL carries it: the RFC 3986 text requests are made with.
Result<boost::urls::url> rfc3986_url(const Url& url);

// `reference` read against `base`, as a browser resolves a link on a page at `base`.
Result<boost::urls::url> join_url(const Url& base, std::string_view reference);
Result<boost::urls::url> join_url(const boost::urls::url& base, std::string_view reference);

}  // namespace lumexa
