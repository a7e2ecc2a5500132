/*
 * Parses version text into a SemVer and orders two SemVers by semantic-version precedence.
 * parse_semver works from the back: it checks and drops build metadata after the first '+', then
 * collects pre-release identifiers after the first '-', then requires exactly three numeric
 * release fields. split_on keeps empty pieces, so "1..2.3" or "1.0.0-rc." yields an empty
 * identifier that is refused. semver_compare orders by the release numbers, then by the
 * pre-release identifiers pair by pair, then by how many there are.
 */
#include "base/semver.hpp"

#include <charconv>
#include <tuple>

#include "base/text.hpp"

namespace lumexa {

namespace {

// An empty piece counts as not numeric, so callers treat it by their other checks rather than as
// zero.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Returns the value of a digit-only field without a leading zero: "0" and "42" pass, "01" and ""
// give nullopt. A field above 2^64 - 1 makes from_chars report out of range, so it is refused as
// well.
std::optional<std::uint64_t> numeric_part(std::string_view s) {
    // Semantic versions allow no leading zeros in numbers.
    if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// ASCII letters, digits and '-' only, and at least one of them; "a_b" and "" are refused.
bool identifier_ok(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    return true;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    // The '+' is looked for first, so a hyphen inside build metadata, as in "1.0.0+build-7", is
    // never taken for the start of a pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto id : split_on(text.substr(plus + 1), '.'))
            if (!identifier_ok(id)) return std::nullopt;
        text = text.substr(0, plus);
    }
    SemVer v;
    // Only the first hyphen splits, so in "1.0.0-rc-1" the one pre-release identifier is "rc-1".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto id : split_on(text.substr(dash + 1), '.')) {
            // A numeric pre-release identifier must not have a leading zero ("01" is refused),
            // while "0a" is alphanumeric and passes.
            if (!identifier_ok(id) || (all_digits(id) && !numeric_part(id))) return std::nullopt;
            v.pre.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    auto release = split_on(text, '.');
    if (release.size() != 3) return std::nullopt;
    auto major = numeric_part(release[0]), minor = numeric_part(release[1]), patch = numeric_part(release[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::strong_ordering semver_compare(const SemVer& a, const SemVer& b) {
    // std::tie compares lexicographically: major first, minor only when majors are equal, patch
    // last.
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
    // A release ranks above every pre-release of it.
    if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
    if (a.pre.empty()) return std::strong_ordering::greater;
    if (b.pre.empty()) return std::strong_ordering::less;
    // Numeric identifiers compare by value, so "rc.2" ranks below "rc.10", which a byte comparison
    // would reverse.
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const auto& x = a.pre[i];
        const auto& y = b.pre[i];
        bool xn = all_digits(x), yn = all_digits(y);
        if (xn && yn) {
            if (auto c = *numeric_part(x) <=> *numeric_part(y); c != 0) return c;
        } else if (xn != yn) {
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;  // numbers rank lower
        } else if (auto c = x.compare(y); c != 0) {
            // Bytewise ASCII order: upper case sorts before lower case, so "RC" ranks below
            // "alpha".
            return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        }
    }
    // Every shared identifier is equal, so more identifiers ranks higher: 1.0.0-alpha <
    // 1.0.0-alpha.1.
    return a.pre.size() <=> b.pre.size();
}

}  // namespace lumexa
