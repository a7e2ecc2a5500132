// The origin of an address: what the shell compares to decide which page may be shown and
// who may call the shell.
#pragma once

#include "base/core.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"

namespace lumexa {

// Scheme, host and port; the port is the explicit one or the scheme's default.
struct Origin {
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;
    bool operator==(const Origin&) const = default;
};

// The origin of an address, or none for addresses that have no host.
std::optional<Origin> url_origin(const Url& url);
std::optional<Origin> url_origin(std::string_view url);

}  // namespace lumexa
