// The log's targets: the part of the shell a line of "shell.log" names as its source. One list,
// so that the files writing under one target share its spelling; it lies at the lowest layer,
// where the runtime and the window-system backend reach it too.
#pragma once

#include "base/core.hpp"

#include <string_view>

namespace lumexa::log_target {

inline constexpr std::string_view lumexa = "lumexa";
inline constexpr std::string_view commands = "lumexa::commands";
inline constexpr std::string_view desktop = "lumexa::desktop";
inline constexpr std::string_view env = "lumexa::env";
inline constexpr std::string_view install = "lumexa::install";
inline constexpr std::string_view page_scheme = "lumexa::page_scheme";
inline constexpr std::string_view quit = "lumexa::quit";
inline constexpr std::string_view runtime = "lumexa::runtime";
inline constexpr std::string_view serve = "lumexa::serve";
inline constexpr std::string_view shell = "lumexa::shell";
inline constexpr std::string_view splash = "lumexa::splash";
inline constexpr std::string_view startup = "lumexa::startup";
inline constexpr std::string_view state = "lumexa::state";
inline constexpr std::string_view supervise = "lumexa::supervise";
inline constexpr std::string_view update = "lumexa::update";
inline constexpr std::string_view window = "lumexa::window";
inline constexpr std::string_view window_state = "lumexa::window_state";

}  // namespace lumexa::log_target
