/*
 * Unit tests for the UTF-8 helpers: decoding one character, lossy decoding of a whole string,
 * validity checking, Unicode white-space classification, and trimming and splitting on that white
 * space. One shared table of byte strings and their exact lossy output drives both the lossy test
 * and the validity test. That makes validity a consequence of lossy decoding: a string is valid
 * exactly when decoding leaves it unchanged. The trim and split tables mix multibyte spaces with
 * near-misses that share trailing bytes with a space, so a helper that matched bytes from the end
 * without decoding would fail them.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace lumexa {
namespace {

using namespace std::string_literals;

// The UTF-8 encoding of U+FFFD, the replacement character the lossy decoder writes once per
// maximal invalid subpart.
constexpr std::string_view fffd = "\xEF\xBF\xBD";

// One row of the lossy table: a label printed on failure, the raw input, and the exact output
// utf8_lossy must give. Rows where decoded equals bytes are the valid inputs.
struct Lossy {
    const char* name;
    std::string bytes;
    std::string decoded;
};

// The corners of a strict decoder: the narrowed second-byte ranges after E0, ED, F0 and F4,
// leads that never start a sequence, and sequences cut short by a bad byte or the end.
const std::vector<Lossy>& lossy_cases() {
    // The table is built on the first call and returned by reference, so both tests that loop over
    // it see the same rows. Compare "overlong three bytes" with "cut three bytes": 80 is outside
    // E0's allowed second-byte range, so each of the three bytes is its own subpart and gives
    // three replacements, while E4 BD was valid so far and gives one. The s suffix keeps the
    // embedded NUL, and literals are split where a hex escape would otherwise swallow the next
    // letter.
    static const std::vector<Lossy> cases = {
        {"empty", "", ""},
        {"ascii", "plain text\n", "plain text\n"},
        {"nul kept", "a\0b"s, "a\0b"s},
        {"two bytes", "\xC3\xA9", "\xC3\xA9"},
        {"three bytes", "\xE4\xBD\xA0", "\xE4\xBD\xA0"},
        {"four bytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"smallest of each length", "\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80", "\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80"},
        {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"last before the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        {"lone continuation", "\x80", std::string(fffd)},
        {"continuations one each", "\x80\xBF", std::string(fffd) + std::string(fffd)},
        {"overlong lead C0", "\xC0\xAF", std::string(fffd) + std::string(fffd)},
        {"overlong lead C1", "\xC1\xBF", std::string(fffd) + std::string(fffd)},
        {"overlong three bytes", "\xE0\x80\x80", std::string(fffd) + std::string(fffd) + std::string(fffd)},
        {"surrogate", "\xED\xA0\x80", std::string(fffd) + std::string(fffd) + std::string(fffd)},
        {"overlong four bytes", "\xF0\x80\x80\x80",
         std::string(fffd) + std::string(fffd) + std::string(fffd) + std::string(fffd)},
        {"above the largest", "\xF4\x90\x80\x80",
         std::string(fffd) + std::string(fffd) + std::string(fffd) + std::string(fffd)},
        {"lead F5", "\xF5\x80", std::string(fffd) + std::string(fffd)},
        {"lead FF",
         "a\xFF"
         "b",
         "a" + std::string(fffd) + "b"},
        {"cut two bytes", "\xC3", std::string(fffd)},
        {"cut three bytes", "\xE4\xBD", std::string(fffd)},
        {"cut four bytes", "\xF0\x9F\x98", std::string(fffd)},
        {"cut by ascii",
         "\xF0\x9F"
         "a",
         std::string(fffd) + "a"},
        {"cut by a new lead", "\xE4\xC3\xA9", std::string(fffd) + "\xC3\xA9"},
        {"cut then valid", "\xF0\x9F\x98\xE4\xBD\xA0", std::string(fffd) + "\xE4\xBD\xA0"},
        {"bad third byte",
         "\xE4\xBD"
         "x",
         std::string(fffd) + "x"},
    };
    return cases;
}

// Expected utf8_decode result for the front of a string: the code point, the number of bytes
// consumed, and whether they formed a well-formed character. Invalid input reports U+FFFD.
struct Decoded {
    std::string bytes;
    char32_t code_point;
    std::size_t length;
    bool valid;
};

// The invalid rows pin down what length counts. A lead that cannot start a sequence, or whose
// second byte is outside its allowed range (E0 9F, ED A0, F0 8F, F4 90), consumes one byte. A
// sequence that was valid so far but is cut short consumes its valid prefix: E4 BD then 'z'
// consumes 2, and F0 9F 98 then C3 consumes 3. Bytes after a complete character, as in C3 A9 'z',
// are ignored.
TEST(Utf8Decode, ReadsOneCharacterOffTheFront) {
    const std::vector<Decoded> cases = {
        {"a", U'a', 1, true},
        {"\0"s, 0, 1, true},
        {"\x7F", 0x7F, 1, true},
        {"\xC2\x80", 0x80, 2, true},
        {"\xC3\xA9z", 0xE9, 2, true},
        {"\xDF\xBF", 0x7FF, 2, true},
        {"\xE0\xA0\x80", 0x800, 3, true},
        {"\xE4\xBD\xA0", 0x4F60, 3, true},
        {"\xED\x9F\xBF", 0xD7FF, 3, true},
        {"\xEF\xBF\xBD", 0xFFFD, 3, true},
        {"\xF0\x90\x80\x80", 0x10000, 4, true},
        {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
        {"\x80", 0xFFFD, 1, false},
        {"\xC1\xBF", 0xFFFD, 1, false},
        {"\xF5\x80\x80\x80", 0xFFFD, 1, false},
        {"\xC3", 0xFFFD, 1, false},
        {"\xC3z", 0xFFFD, 1, false},
        {"\xE0\x9F\x80", 0xFFFD, 1, false},
        {"\xED\xA0\x80", 0xFFFD, 1, false},
        {"\xE4\xBD", 0xFFFD, 2, false},
        {"\xE4\xBDz", 0xFFFD, 2, false},
        {"\xF0\x8F\x80\x80", 0xFFFD, 1, false},
        {"\xF4\x90\x80\x80", 0xFFFD, 1, false},
        {"\xF0\x9F\x98", 0xFFFD, 3, false},
        {"\xF0\x9F\x98\xC3", 0xFFFD, 3, false},
    };
    // Each field is checked on its own and the input bytes are printed, so a failure names its
    // row.
    for (const auto& c : cases) {
        const Utf8Char got = utf8_decode(c.bytes);
        EXPECT_EQ(got.code_point, c.code_point) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(got.length, c.length) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(got.valid, c.valid) << ::testing::PrintToString(c.bytes);
    }
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
    for (const auto& c : lossy_cases()) EXPECT_EQ(utf8_lossy(c.bytes), c.decoded) << c.name;
}

// The lossy table needs no separate expected flag, since input counts as valid exactly when lossy
// decoding returns it unchanged.
TEST(Utf8Valid, AgreesWithTheLossyDecoder) {
    for (const auto& c : lossy_cases()) EXPECT_EQ(utf8::valid(c.bytes), c.bytes == c.decoded) << c.name;
}

// A 19-byte ASCII run puts the interesting bytes away from the start of the string. A bad byte or
// a truncated sequence after the run must still be found, as must a stray continuation before it,
// and a valid three-byte character between two runs must be accepted.
TEST(Utf8Valid, LooksPastLongAsciiRuns) {
    const std::string ascii(19, 'a');
    EXPECT_TRUE(utf8::valid(ascii));
    EXPECT_TRUE(utf8::valid(ascii + "\xE4\xBD\xA0" + ascii));
    EXPECT_FALSE(utf8::valid(ascii + "\xFF"));
    EXPECT_FALSE(utf8::valid(ascii + "\xE4\xBD"));
    EXPECT_FALSE(utf8::valid("\x80" + ascii));
}

// The accepted list covers controls 09 to 0D, space, 0x85, 0xA0, and spaces from 0x1680 up to
// 0x3000. The refused list holds neighbours of each of those ranges, plus 0x200B, 0x2060, 0xFEFF
// and 0xFFFD, none of which counts as white space.
TEST(Utf8IsSpace, IsUnicodeWhiteSpace) {
    for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                       0x202F, 0x205F, 0x3000})
        EXPECT_TRUE(utf8::is_space(c)) << static_cast<unsigned>(c);
    for (char32_t c :
         {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E, 0x1FFF, 0x200B, 0x2060, 0xFEFF, 0xFFFD})
        EXPECT_FALSE(utf8::is_space(c)) << static_cast<unsigned>(c);
}

struct Trimmed {
    const char* name;
    std::string text;
    std::string kept;
};

// The two "85" rows stop trimming by trailing byte: E2 80 85 is a space and is removed, while E4
// 82 85 is not and stays whole. In the last row the text ends in a stray continuation byte after a
// no-break space, and nothing is trimmed because the final character is invalid and is not a
// space.
TEST(Utf8TrimSpace, TakesUnicodeSpaceOffBothEnds) {
    const std::vector<Trimmed> cases = {
        {"empty", "", ""},
        {"only spaces", " \t\r\n\v\f", ""},
        {"nothing to trim", "a b", "a b"},
        {"ascii both ends", "  a b\n", "a b"},
        {"two-byte spaces",
         "\xC2\xA0"
         "a"
         "\xC2\x85",
         "a"},
        {"three-byte spaces",
         "\xE3\x80\x80\xE2\x80\x8A"
         "a"
         "\xE2\x80\xA8\xE1\x9A\x80",
         "a"},
        {"multibyte text kept", " \xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80 ", "\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80"},
        {"ends in a four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"three-byte space ending in 85", "\xE2\x80\x85", ""},
        {"not a space though it ends in 85", "\xE4\x82\x85", "\xE4\x82\x85"},
        {"inner space kept",
         "a\xE3\x80\x80"
         "b",
         "a\xE3\x80\x80"
         "b"},
        {"replacement is not space", std::string(fffd), std::string(fffd)},
        {"a stray continuation byte after a space", "a\xC2\xA0\x80", "a\xC2\xA0\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::trim_space(c.text), c.kept) << c.name;
}

// trim_space returns a view into its argument, not a copy. The one-byte space and the two-byte
// no-break space put the kept "ab" at offset 3, and removing the trailing tab leaves size 2.
TEST(Utf8TrimSpace, GivesAViewIntoTheText) {
    const std::string text =
        " \xC2\xA0"
        "ab\t";
    const std::string_view kept = utf8::trim_space(text);
    EXPECT_EQ(kept.data(), text.data() + 3);
    EXPECT_EQ(kept.size(), 2u);
}

// Split case: a label, the input, and the expected pieces in order. Empty or all-space input gives
// none.
struct Split {
    const char* name;
    std::string text;
    std::vector<std::string> pieces;
};

// Pieces are the non-empty runs between white space, so leading, trailing and repeated separators
// yield no empty pieces. A replacement character is a piece, not a separator.
TEST(Utf8SplitSpace, CutsAtRunsOfUnicodeSpace) {
    const std::vector<Split> cases = {
        {"empty", "", {}},
        {"blank", " \t\xE3\x80\x80", {}},
        {"one piece", "abc", {"abc"}},
        {"ascii runs", "  12 \t 34\n", {"12", "34"}},
        {"unicode separators",
         "a\xC2\xA0"
         "b\xE2\x80\x83\xE2\x80\xAF"
         "c",
         {"a", "b", "c"}},
        {"multibyte pieces", "\xC3\xA9\xE4\xBD\xA0 \xF0\x9F\x98\x80", {"\xC3\xA9\xE4\xBD\xA0", "\xF0\x9F\x98\x80"}},
        {"not a space though it ends in 85",
         "a\xE4\x82\x85"
         "b",
         {"a\xE4\x82\x85"
          "b"}},
        {"replacement is a piece", " \xEF\xBF\xBD ", {std::string(fffd)}},
    };
    for (const auto& c : cases) {
        // The result is converted to a vector of strings so it compares directly with the expected
        // pieces.
        const auto got = utf8::split_space(c.text);
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.pieces) << c.name;
    }
}

}  // namespace
}  // namespace lumexa
