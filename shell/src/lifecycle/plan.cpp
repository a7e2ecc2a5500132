#include "lifecycle/plan.hpp"

#include <fmt/format.h>

namespace lumexa {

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
