// Semantic versions, the grammar the update description announces the shell's releases in
// (major.minor.patch, dot-separated pre-release identifiers, no leading zeros, build metadata
// ignored), ordered by semantic-version precedence. See base/version.hpp for why the shell's
// own version is read in this grammar as well as in the platform's.
#pragma once

#include "base/core.hpp"

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumexa {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // dot-separated identifiers; empty for a release

    bool operator==(const SemVer&) const = default;
};
std::optional<SemVer> parse_semver(std::string_view text);
std::strong_ordering semver_compare(const SemVer& a, const SemVer& b);

}  // namespace lumexa
