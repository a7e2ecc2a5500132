// What the supervisor and the monitors of its children both speak of: a child's kind and
// how it ended. Kept apart so that neither has to include the other.
#pragma once

#include "base/core.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/runtime.hpp"

namespace lumexa {

enum class ChildKind { version, install, setup, serve };

std::string_view kind_text(ChildKind kind) noexcept;

// How a child ended, as published once by its monitor. The code is present only when the
// child exited by itself; never after a kill request was acted on or an end by a signal.
struct ChildStatus {
    bool exited = false;
    std::optional<std::int32_t> code;

    static ChildStatus running() { return {}; }
    static ChildStatus exited_with(std::optional<std::int32_t> code) { return {true, code}; }
    bool operator==(const ChildStatus&) const = default;
};

using StatusReceiver = rt::WatchReceiver<ChildStatus>;
using StatusSender = rt::WatchSender<ChildStatus>;

}  // namespace lumexa

template <>
struct fmt::formatter<lumexa::ChildKind> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(lumexa::ChildKind kind, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(lumexa::kind_text(kind), ctx);
    }
};
