/*
 * Turns progress lines from a child's output into rows on the splash page. parse_progress_line
 * checks the shape step by step: two leading spaces, one of progress_marks, exactly one space,
 * then a name and an optional detail with trailing white space removed. show_progress_line upserts
 * whatever row that yields, and progress_line_handler wraps it in a handler that reaches the shell
 * through a stored App pointer.
 */
#include "lifecycle/progress.hpp"

#include <string>

#include "record/app.hpp"
#include "record/shell.hpp"
#include "base/text.hpp"

namespace lumexa {
namespace {

// The text without its trailing Unicode white space.
std::string_view trim_end(std::string_view text) {
    const std::string_view kept = utf8::trim_space(text);
    if (kept.empty()) return {};
    // The length runs from the start of text to the end of kept, so leading white space stays in
    // place and the caller's check on body.front() still sees it.
    return text.substr(0, static_cast<std::size_t>(kept.data() + kept.size() - text.data()));
}

}  // namespace

std::optional<SplashRow> parse_progress_line(std::string_view line) {
    if (!line.starts_with("  ")) return std::nullopt;
    std::string_view rest = line.substr(2);

    std::string_view mark;
    for (std::string_view candidate : progress_marks) {
        if (rest.starts_with(candidate)) {
            mark = candidate;
            break;
        }
    }
    if (mark.empty()) return std::nullopt;
    rest.remove_prefix(mark.size());

    if (!rest.starts_with(' ')) return std::nullopt;
    const std::string_view body = trim_end(rest.substr(1));
    // More than one space after the mark is not the format; neither is an empty name.
    if (body.empty() || body.front() == ' ') return std::nullopt;

    std::string_view name = body;
    std::string_view detail;
    // A double space wins over a single one: "Claude Code  ready" gives name "Claude Code" and
    // detail "ready", while "git 2.43.0" splits at its first space into "git" and "2.43.0".
    if (auto pair = body.find("  "); pair != std::string_view::npos) {
        name = body.substr(0, pair);
        detail = utf8::trim_space(body.substr(pair + 2));
    } else if (auto space = body.find(' '); space != std::string_view::npos) {
        name = body.substr(0, space);
        detail = utf8::trim_space(body.substr(space + 1));
    }
    return SplashRow{std::string(mark), std::string(name), std::string(detail)};
}

void show_progress_line(Shell& shell, std::string_view line) {
    if (auto row = parse_progress_line(line)) splash_upsert_row(shell.splash, *row);
}

LineHandler progress_line_handler(App& app) {
    App* owner = &app;
    return LineHandler(
        [owner](ChildKind, OutputStream, std::string_view line) { show_progress_line(owner->shell(), line); });
}

}  // namespace lumexa
