// The installed-version probe: "orvane --version", and the first line of its standard
// output that starts with the tool's name. It never fails; every problem ends in no
// version.
#pragma once

#include "base/core.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "base/runtime.hpp"
#include "children/env.hpp"
#include "children/supervise.hpp"
#include "lifecycle/limits.hpp"
#include "base/version.hpp"

namespace lumexa {

inline constexpr std::string_view version_line_prefix = "orvane ";

// The standard-output lines of one probe, in the order they were read.
using CollectedLines = Guarded<std::vector<std::string>>;

// Keeps every standard-output line; standard error is ignored. Passes nothing on.
LineHandler collect_stdout_lines(std::shared_ptr<CollectedLines> collected);

// The version of the first collected line that starts with "orvane "; later lines are
// never looked at, so a first line that does not parse gives none.
std::optional<Version> version_from_lines(const std::vector<std::string>& lines);

// The installed platform's version, used only when the tool exited with code 0 within the
// limit (the limit is shorter only in tests).
rt::Task<std::optional<Version>> installed_platform_version(
    std::filesystem::path cli, std::filesystem::path work_dir, Supervisor supervisor, ChildEnv env,
    std::chrono::milliseconds limit = startup_limits.version_probe);

}  // namespace lumexa
