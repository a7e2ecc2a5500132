/*
 * Checks and splits text that children print, with white space in the Unicode sense. valid scans
 * for UTF-8 using an eight-byte fast path over ASCII. trim_space and split_space walk code points
 * forward with utf8_decode. trim_space also walks backward through char_start, which finds where
 * the last character begins without rescanning the text from its start.
 */
#include "children/text.hpp"

#include <cstdint>

#include "base/text.hpp"

namespace lumexa::utf8 {
namespace {

// Where the character that ends at text[end - 1] begins, not before begin. The text must
// be UTF-8 from begin on.
std::size_t char_start(std::string_view text, std::size_t begin, std::size_t end) noexcept {
    // Steps back over continuation bytes (10xxxxxx), at most three of them, so start never goes
    // below end - 4 or begin; for "é" (C3 A9) with end just after A9, start moves from A9 back to
    // C3 and stops.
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
            // A set high bit in any of the eight bytes means a non-ASCII byte; i stays at the
            // word's first byte, and the bytes before the high one are then taken singly below.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        // An invalid sequence anywhere fails the whole text at once; a valid one advances by its
        // decoded length.
        const Utf8Char c = utf8_decode(bytes.substr(i));
        if (!c.valid) return false;
        i += c.length;
    }
    return true;
}

bool is_space(char32_t c) noexcept {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // U+2000 to U+200A are the eleven spaces of the general punctuation block, covered by
            // one range test.
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_space(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        const Utf8Char c = utf8_decode(text.substr(begin));
        if (!is_space(c.code_point)) break;
        begin += c.length;
    }
    while (end > begin) {
        // Only the last character's bytes are decoded, so trailing space is trimmed backwards;
        // begin already lies past any leading space, so this loop cannot cross it.
        const std::size_t start = char_start(text, begin, end);
        if (!is_space(utf8_decode(text.substr(start, end - start)).code_point)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t pos = 0, start = std::string_view::npos;
    while (pos < text.size()) {
        const Utf8Char c = utf8_decode(text.substr(pos));
        const bool space = is_space(c.code_point);
        // start is npos between pieces; for "  a  b " the pieces are "a" and "b", and runs of
        // space never produce empty pieces.
        if (space && start != std::string_view::npos) {
            pieces.push_back(text.substr(start, pos - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = pos;
        }
        pos += c.length;
    }
    // A piece that runs to the end of the text has no closing space, so it is taken here.
    if (start != std::string_view::npos) pieces.push_back(text.substr(start));
    return pieces;
}

}  // namespace lumexa::utf8
