// The platform plan: which platform release the shell needs, given what is installed,
// what is published and the shell's own version. All of it is pure.
#pragma once

#include "base/core.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/version.hpp"

namespace lumexa {

// The oldest platform release the shell runs; kept as text and parsed where it is used.
inline constexpr std::string_view MIN_PLATFORM = "1.9.0";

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

std::string debug_plan(const PlatformPlan& plan);

}  // namespace lumexa
