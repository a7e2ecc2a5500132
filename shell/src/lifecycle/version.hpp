// Version values: the one grammar every version text is read with, the display and folder
// forms, the order, the shell's own version and the platform plan. All of it is pure.
#pragma once

#include "base/core.hpp"

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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
    friend std::strong_ordering operator<=>(const Version& a, const Version& b) {
        return cmp_version(a, b);
    }
};

// Holds the text exactly as given, surrounding white space included.
struct VersionError {
    std::string input;

    bool operator==(const VersionError&) const = default;
};

// The oldest platform release the shell runs; kept as text and parsed where it is used.
inline constexpr std::string_view MIN_PLATFORM = "1.9.0";

std::expected<Version, VersionError> parse_version(std::string_view text);

// "1.10.0-rc.2": the form of versions in log lines, user-facing texts and remembered state.
std::string fmt_version(const Version& v);
// "1.10.0rc2": the form of a version's folder on the distribution server.
std::string version_dir(const Version& v);

// True when a's three release numbers are below b's; stage and stage number are ignored.
bool release_below(const Version& a, const Version& b);

// A failure becomes "看不懂的版本号：{}" with the text as it was given.
std::expected<Version, std::string> version_error_text(std::expected<Version, VersionError> parsed);

// MIN_PLATFORM parsed; a failure is a broken invariant and aborts the process.
Version min_platform();

// The shell's own version from its package version text: none for "0.0.0" (a development
// build) and for a text that does not parse.
std::optional<Version> desktop_version(std::string_view package_version);
// The same for the version this shell was built with.
std::optional<Version> desktop_version();

struct PlanReady {
    bool operator==(const PlanReady&) const = default;
};
struct PlanInstall {
    Version version;
    bool required;  // false for an optional upgrade of a usable platform

    bool operator==(const PlanInstall&) const = default;
};
struct PlanNoTarget {
    bool operator==(const PlanNoTarget&) const = default;
};
using PlatformPlan = std::variant<PlanReady, PlanInstall, PlanNoTarget>;

PlatformPlan plan_platform(std::optional<Version> installed, std::optional<Version> latest,
                           std::optional<Version> desktop, const Version& minimum);

// True for Dev, Alpha, Beta and Rc.
bool is_pre_release(Stage stage);
std::string_view stage_name(Stage stage);

// Debug forms, as written in "platform.plan installed={} plan={}".
std::string debug_version(const Version& v);
std::string debug_version(const std::optional<Version>& v);
std::string debug_plan(const PlatformPlan& plan);
std::string debug_version_error(const VersionError& e);

}  // namespace lumexa
