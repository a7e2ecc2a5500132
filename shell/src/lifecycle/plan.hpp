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
