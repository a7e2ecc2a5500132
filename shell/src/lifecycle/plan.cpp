#include "lifecycle/plan.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "lumexa/bundle_config.hpp"

namespace lumexa {

Version min_platform() {
    auto parsed = parse_version(MIN_PLATFORM);
    if (!parsed) {
        const auto message = fmt::format("MIN_PLATFORM 是合法的版本: {}\n", debug_version_error(parsed.error()));
        std::fputs(message.c_str(), stderr);
        std::abort();
    }
    return *parsed;
}

std::optional<Version> desktop_version(std::string_view package_version) {
    if (package_version == "0.0.0") return std::nullopt;
    auto parsed = parse_version(package_version);
    if (!parsed) return std::nullopt;
    return *parsed;
}

std::optional<Version> desktop_version() { return desktop_version(bundle::version); }

PlatformPlan plan_platform(std::optional<Version> installed, std::optional<Version> latest,
                           std::optional<Version> desktop, const Version& minimum) {
    if (installed && !release_below(*installed, minimum)) {
        // An older latest never causes a downgrade.
        if (!latest || cmp_version(*latest, *installed) <= 0) return PlanReady{};
        return PlanInstall{*latest, false};
    }
    // A pre-release shell pairs with the platform of its own version, which is not the
    // newest published one.
    std::optional<Version> target = (desktop && is_pre_release(desktop->stage)) ? desktop : latest;
    if (target) return PlanInstall{*target, true};
    return PlanNoTarget{};
}

std::string debug_plan(const PlatformPlan& plan) {
    struct Writer {
        std::string operator()(const PlanReady&) const { return "Ready"; }
        std::string operator()(const PlanNoTarget&) const { return "NoTarget"; }
        std::string operator()(const PlanInstall& p) const {
            return fmt::format("Install {{ version: {}, required: {} }}", debug_version(p.version), p.required);
        }
    };
    return std::visit(Writer{}, plan);
}

}  // namespace lumexa
