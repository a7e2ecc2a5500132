/*
 * Decodes, checks, trims and splits UTF-8, plus a few byte-level helpers. utf8_decode is the one
 * strict decoder; utf8_lossy, valid, trim_space, split_space and first_chars all step through text
 * by the length it reports, so an invalid sequence is skipped or replaced in the same place
 * everywhere. is_space is the single white-space table used by the trimming and splitting.
 * split_on, env_nonempty and debug_quoted work on bytes and need no decoding.
 */
#include "base/text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>

namespace lumexa {

Utf8Char utf8_decode(std::string_view s) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // Reads s[0] unchecked: the caller must pass a non-empty view.
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t need;
    char32_t code;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 as lead bytes could only encode ASCII again (overlong), so they fall through to
    // the invalid branch with 80..BF and F5..FF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        code = lead & 0x0F;
        // After E0 the next byte must be A0..BF, which rules out overlong three-byte forms; after
        // ED it must be 80..9F, which rules out the surrogates D800..DFFF.
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        code = lead & 0x07;
        // After F0 the next byte must be 90..BF (no overlong four-byte forms); after F4 it must be
        // 80..8F, which keeps the result at or below U+10FFFF.
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return {0xFFFD, 1, false};
    }
    // The first continuation byte has the narrowed range; the rest are plain 80..BF.
    for (std::size_t i = 1; i <= need; ++i) {
        // The valid prefix of the sequence counts as one invalid subpart.
        if (i >= s.size() || byte(i) < lo || byte(i) > hi) return {0xFFFD, i, false};
        // Each continuation byte adds six low bits. E2 82 AC gives 0x2, then 0x82, then 0x20AC,
        // with length 3.
        code = (code << 6) | (byte(i) & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    return {code, need + 1, true};
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::size_t i = 0;
    while (i < s.size()) {
        // ASCII is copied directly without calling the decoder.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            out.push_back(s[i]);
            ++i;
            continue;
        }
        const Utf8Char c = utf8_decode(s.substr(i));
        // c.length is at least 1, so the loop always advances, and each maximal invalid subpart
        // becomes exactly one U+FFFD.
        out.append(c.valid ? s.substr(i, c.length) : replacement);
        i += c.length;
    }
    return out;
}

// "a..b" gives "a", "", "b"; "" gives one empty piece; a trailing separator gives a trailing empty
// piece.
std::vector<std::string_view> split_on(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        // A count of npos makes substr take the rest of the text for the last piece.
        pieces.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return pieces;
        start = end + 1;
    }
}

std::optional<std::string> env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    // An unset variable and a set but empty one both give nullopt.
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

// The reason in quotes the way a debug form writes a text: quote, backslash and the control
// characters escaped, everything else as it is.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            // The C1 controls are control characters too.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
            ++i;
        } else {
            // Every other byte is copied unchanged, so other multi-byte characters and invalid
            // bytes pass through as they are.
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace lumexa

namespace lumexa::utf8 {
namespace {

// Where the character that ends at text[end - 1] begins, not before begin.
std::size_t char_start(std::string_view text, std::size_t begin, std::size_t end) noexcept {
    // Steps back over continuation bytes, at most three because a character is at most four bytes
    // long, and never past begin. A run of stray continuation bytes therefore yields a start that
    // utf8_decode will not read as one whole character.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    return start;
}

}  // namespace

bool valid(std::string_view bytes) noexcept {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        // Runs of ASCII, eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            __builtin_memcpy(&word, bytes.data() + i, 8);
            // Masks the high bit of each of the eight bytes; any byte of 0x80 or more leaves the
            // fast path. memcpy reads the bytes without any alignment requirement.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        // A non-ASCII lead byte: the first ill-formed sequence makes the whole text invalid.
        const Utf8Char c = utf8_decode(bytes.substr(i));
        if (!c.valid) return false;
        i += c.length;
    }
    return true;
}

bool is_space(char32_t c) noexcept {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        // U+2000..U+200A are the typographic spaces, from en quad to hair space.
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_space(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        // An invalid sequence decodes to U+FFFD, which is not a space, so the leading cut stops at
        // it.
        const Utf8Char c = utf8_decode(text.substr(begin));
        if (!is_space(c.code_point)) break;
        begin += c.length;
    }
    while (end > begin) {
        // The trailing cut decodes only the slice from the last character's start to end, so it
        // never reads bytes already cut off.
        const std::size_t start = char_start(text, begin, end);
        const Utf8Char c = utf8_decode(text.substr(start, end - start));
        // Stray continuation bytes after a space are not part of it.
        if (c.length != end - start || !is_space(c.code_point)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t pos = 0, start = std::string_view::npos;
    while (pos < text.size()) {
        // Invalid sequences decode to U+FFFD, which is not a space, so they stay inside a piece.
        const Utf8Char c = utf8_decode(text.substr(pos));
        const bool space = is_space(c.code_point);
        // A space closes the open piece, and a non-space opens one only when none is open, so runs
        // of spaces produce no empty pieces.
        if (space && start != std::string_view::npos) {
            pieces.push_back(text.substr(start, pos - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = pos;
        }
        pos += c.length;
    }
    if (start != std::string_view::npos) pieces.push_back(text.substr(start));
    return pieces;
}

// Counts characters by decoder length, so each invalid subpart counts as one. With "héllo" and
// limit 2 the result is "hé" (3 bytes); limit 0 gives ""; a text with fewer characters comes back
// whole.
std::string_view first_chars(std::string_view text, std::size_t limit) {
    std::size_t seen = 0, at = 0;
    while (at < text.size()) {
        if (seen == limit) return text.substr(0, at);
        at += utf8_decode(text.substr(at)).length;
        ++seen;
    }
    return text;
}

}  // namespace lumexa::utf8
