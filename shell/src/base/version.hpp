// Version values: the grammar the platform's versions are read with, the display and folder
// forms, and the order. All of it is pure.
//
// The shell's own version is read in both grammars, here and as a semantic version
// (`SemVer`, base/semver.hpp), once where it enters the application context, because it is
// compared in two worlds. Here it
// meets the manifest's min_desktop, written in the platform's grammar: "1.10.0rc2" and
// "1.10.0-rc.2" alike, a "v" before it, post-releases above the release. The update
// description announces semantic versions: any dot-separated pre-release identifiers
// ("1.9.1-beta.x.7"), no leading zeros, no post-releases, ordered by semantic-version
// precedence. Neither can stand in for the other: each refuses texts the other reads, and
// "1.10.0-post.1" is above 1.10.0 in one and below it in the other.
#pragma once

#include "base/core.hpp"

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace lumexa {

// Declaration order is the sort order.
enum class Stage { Dev, Alpha, Beta, Rc, Final, Post };

struct Version;
std::strong_ordering cmp_version(const Version& a, const Version& b);

struct Version {
    std::array<std::uint64_t, 3> release;  // major, minor, patch
    Stage stage;
    std::uint64_t number;  // 0 for Final

    bool operator==(const Version&) const = default;
    friend std::strong_ordering operator<=>(const Version& a, const Version& b) { return cmp_version(a, b); }
};

// Holds the text exactly as given, surrounding white space included.
struct VersionError {
    std::string input;

    bool operator==(const VersionError&) const = default;
};

std::expected<Version, VersionError> parse_version(std::string_view text);

// "1.10.0-rc.2": the form of versions in log lines, user-facing texts and remembered state.
std::string fmt_version(const Version& v);
// "1.10.0rc2": the form of a version's folder on the distribution server.
std::string version_dir(const Version& v);

// True when a's three release numbers are below b's; stage and stage number are ignored.
bool release_below(const Version& a, const Version& b);

// A failure becomes "看不懂的版本号：{}" with the text as it was given.
Result<Version> version_error_text(std::expected<Version, VersionError> parsed);

// True for Dev, Alpha, Beta and Rc.
bool is_pre_release(Stage stage);
std::string_view stage_name(Stage stage);

// Debug forms, as written in "platform.plan installed={} plan={}".
std::string debug_version(const Version& v);
std::string debug_version(const std::optional<Version>& v);
std::string debug_version_error(const VersionError& e);

}  // namespace lumexa
