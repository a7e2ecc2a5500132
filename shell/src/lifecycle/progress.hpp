// Progress lines: the install script, "setup" and "serve" print lines such as
// "  ✓ git  2.43.0" among their ordinary output, and each becomes a row of the splash page.
#pragma once

#include "base/core.hpp"

#include <optional>
#include <string_view>

#include "record/splash.hpp"
#include "children/supervise.hpp"

namespace lumexa {

class App;
struct Shell;

// The marks a progress line may carry, in the order they are tried.
inline constexpr std::string_view progress_marks[] = {"✓", "✗", "!", "…", "↓"};

// Two spaces, a mark, one space, then the name and its optional detail (after two spaces,
// or else after the first space). Any other line gives nothing.
std::optional<SplashRow> parse_progress_line(std::string_view line);

// Puts the line's row on the splash page; other lines are left alone.
void show_progress_line(Shell& shell, std::string_view line);

// The last handler of the chains of the install script, "setup" and "serve": every line,
// of any kind and from either stream, goes to show_progress_line. The application must
// outlive the child's readers (it lives for the whole process).
LineHandler progress_line_handler(App& app);

}  // namespace lumexa
