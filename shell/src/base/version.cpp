/*
 * Reads version strings such as "v1.2.3-rc.4" or "1.2.3.dev1" into a Version, which holds three
 * release numbers, a stage and a stage number, and writes Versions back out. parse_clean does the
 * reading, parse_version attaches the refused input to a failure, and version_error_text turns
 * that failure into a message. fmt_version and version_dir spell the same Version two ways,
 * cmp_version orders Versions field by field, and the debug functions print a structure-style
 * view.
 */
#include "base/version.hpp"

#include "base/text.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace lumexa {
namespace {

// A non-empty run of ASCII digits whose value fits in 64 bits; leading zeros never overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (!is_ascii_digit(c)) return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // The bound is checked before multiplying, so value * 10 + d cannot wrap: a digit is
        // refused exactly when the result would pass UINT64_MAX.
        if (value > (UINT64_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

// Both the short and the long spellings are accepted for alpha and beta; any other label,
// including an empty one, is refused.
std::optional<Stage> stage_from_label(std::string_view label) {
    if (label == "a" || label == "alpha") return Stage::Alpha;
    if (label == "b" || label == "beta") return Stage::Beta;
    if (label == "rc") return Stage::Rc;
    if (label == "dev") return Stage::Dev;
    if (label == "post") return Stage::Post;
    return std::nullopt;
}

// For example, " v1.2.3-rc.4+build" trims to "1.2.3-rc.4". That splits into the release "1.2.3"
// and the rest "-rc.4", and the rest gives label "rc" and number 4.
std::optional<Version> parse_clean(std::string_view s) {
    s = utf8::trim_space(s);
    while (s.starts_with('v')) s.remove_prefix(1);
    if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);

    std::size_t end = 0;
    while (end < s.size() && (is_ascii_digit(s[end]) || s[end] == '.')) ++end;
    std::string_view release_text = s.substr(0, end);
    while (release_text.ends_with('.')) release_text.remove_suffix(1);

    Version v{{0, 0, 0}, Stage::Final, 0};
    std::size_t field = 0;
    std::string_view fields = release_text;
    while (true) {
        // Exactly three fields are required. A fourth is refused here, fewer are refused after the
        // loop, and an empty field, as in "1..3", fails parse_u64.
        if (field == 3) return std::nullopt;
        const auto dot = fields.find('.');
        auto n = parse_u64(fields.substr(0, dot));
        if (!n) return std::nullopt;
        v.release[field++] = *n;
        if (dot == std::string_view::npos) break;
        fields.remove_prefix(dot + 1);
    }
    if (field != 3) return std::nullopt;

    // The rest begins where the trimmed release ends, so the dots cut off above reappear here and
    // are skipped along with any '-'.
    std::string_view rest = s.substr(release_text.size());
    if (rest.empty()) return v;

    while (rest.starts_with('-') || rest.starts_with('.')) rest.remove_prefix(1);
    std::size_t first_digit = 0;
    while (first_digit < rest.size() && !is_ascii_digit(rest[first_digit])) ++first_digit;
    // A stage label with no number, as in "1.2.3rc", is refused.
    if (first_digit == rest.size()) return std::nullopt;

    std::string_view label = rest.substr(0, first_digit);
    while (label.ends_with('.')) label.remove_suffix(1);
    auto stage = stage_from_label(label);
    if (!stage) return std::nullopt;
    auto number = parse_u64(rest.substr(first_digit));
    if (!number) return std::nullopt;

    v.stage = *stage;
    v.number = *number;
    return v;
}

}  // namespace

// The error keeps the input exactly as given, untrimmed.
std::expected<Version, VersionError> parse_version(std::string_view text) {
    if (auto v = parse_clean(text)) return *v;
    return std::unexpected(VersionError{std::string(text)});
}

std::string_view stage_name(Stage stage) {
    switch (stage) {
        case Stage::Dev: return "Dev";
        case Stage::Alpha: return "Alpha";
        case Stage::Beta: return "Beta";
        case Stage::Rc: return "Rc";
        case Stage::Final: return "Final";
        case Stage::Post: return "Post";
    }
    return "Final";
}

bool is_pre_release(Stage stage) {
    return stage == Stage::Dev || stage == Stage::Alpha || stage == Stage::Beta || stage == Stage::Rc;
}

std::string fmt_version(const Version& v) {
    auto out = fmt::format("{}.{}.{}", v.release[0], v.release[1], v.release[2]);
    switch (v.stage) {
        case Stage::Dev: return out + fmt::format("-dev.{}", v.number);
        case Stage::Alpha: return out + fmt::format("-alpha.{}", v.number);
        case Stage::Beta: return out + fmt::format("-beta.{}", v.number);
        case Stage::Rc: return out + fmt::format("-rc.{}", v.number);
        case Stage::Final: return out;
        case Stage::Post: return out + fmt::format("-post.{}", v.number);
    }
    return out;
}

// It uses the same fields as fmt_version in a compact spelling: rc 4 gives "1.2.3rc4" and dev 1
// gives "1.2.3.dev1".
std::string version_dir(const Version& v) {
    auto out = fmt::format("{}.{}.{}", v.release[0], v.release[1], v.release[2]);
    switch (v.stage) {
        case Stage::Dev: return out + fmt::format(".dev{}", v.number);
        case Stage::Alpha: return out + fmt::format("a{}", v.number);
        case Stage::Beta: return out + fmt::format("b{}", v.number);
        case Stage::Rc: return out + fmt::format("rc{}", v.number);
        case Stage::Final: return out;
        case Stage::Post: return out + fmt::format(".post{}", v.number);
    }
    return out;
}

// The release triples compare lexicographically, then the stages by their enumerator values, then
// the stage numbers.
std::strong_ordering cmp_version(const Version& a, const Version& b) {
    if (auto c = a.release <=> b.release; c != 0) return c;
    if (auto c = static_cast<int>(a.stage) <=> static_cast<int>(b.stage); c != 0) return c;
    return a.number <=> b.number;
}

// Only the release triple is compared, and stage and number are ignored, so 1.2.3-rc.1 is not
// below 1.2.3.
bool release_below(const Version& a, const Version& b) { return a.release < b.release; }

Result<Version> version_error_text(std::expected<Version, VersionError> parsed) {
    if (parsed) return *parsed;
    // The message quotes the raw input that the parser refused.
    return std::unexpected(fmt::format("看不懂的版本号：{}", parsed.error().input));
}

std::string debug_version(const Version& v) {
    return fmt::format("Version {{ release: [{}, {}, {}], stage: {}, number: {} }}", v.release[0], v.release[1],
                       v.release[2], stage_name(v.stage), v.number);
}

std::string debug_version(const std::optional<Version>& v) {
    if (!v) return "None";
    return fmt::format("Some({})", debug_version(*v));
}

std::string debug_version_error(const VersionError& e) { return "VersionError(" + debug_quoted(e.input) + ")"; }

}  // namespace lumexa
