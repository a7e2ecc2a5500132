/*
 * Tests the digest and base64 helpers. SHA-256 is checked against known vectors through three
 * entry points, which must agree: text, a byte vector, and a raw digest passed to hex_lower.
 * base64 encoding and decoding are checked on standard vectors and on round trips of every byte
 * value. The decoder must refuse each non-canonical form, with an error naming the offending byte
 * and offset. decode_base64_text must trim white space only at the ends, require its decoded bytes
 * to be UTF-8, and begin each error with the label it was given.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/digest.hpp"

namespace lumexa {
namespace {

// Copies the characters byte for byte, embedded NULs included, so the byte-based overloads see the
// same input as the text-based ones.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Sha256, KnownVectors) {
    struct Case {
        std::string input;
        const char* hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Two blocks: the padding spills into a second block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // The input is cut to 20 characters in the trace, so the million-byte case stays readable on
    // failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 20));
        EXPECT_EQ(sha256_hex(c.input).value(), c.hex);
        EXPECT_EQ(sha256_hex(bytes_of(c.input)).value(), c.hex);
        EXPECT_EQ(hex_lower(sha256(bytes_of(c.input)).value()), c.hex);
    }
}

TEST(Sha256, EmbeddedNulIsPartOfTheInput) {
    // The explicit length of 3 keeps the NUL, and the byte after it, in the input. A bare C string
    // would end at the NUL.
    EXPECT_EQ(sha256_hex(std::string_view("a\0b", 3)).value(),
              "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
}

TEST(Base64, EncodesTheRfcVectorsAndDecodesThemBack) {
    struct Case {
        // The cases cover each remainder of length modulo 3: 0, 1 and 2 bytes, and so two, one and
        // no padding characters.
        const char* plain;
        const char* encoded;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(base64_encode(std::string_view(c.plain)), c.encoded);
        auto decoded = base64_decode(c.encoded);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(*decoded, bytes_of(c.plain));
    }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryTailLength) {
    std::vector<std::uint8_t> all;
    // Descending byte values put every value 0 to 255 in the full input, and the shorter prefixes
    // start with the high bytes.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(255 - i));
    // Lengths 253, 254, 255 and 256 leave remainders of 1, 2, 0 and 1 when divided by 3, so every
    // tail length is round-tripped with mixed byte values.
    for (std::size_t len = 253; len <= 256; ++len) {
        std::span<const std::uint8_t> part(all.data(), len);
        auto text = base64_encode(part);
        auto back = base64_decode(text);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(*back, std::vector<std::uint8_t>(part.begin(), part.end()));
    }
}

TEST(Base64, RefusesEveryNonCanonicalForm) {
    // Each case is matched on a fragment of the error text rather than on the whole message. The
    // fragments pin the reason and, for bad characters, the byte and its zero-based offset.
    struct Case {
        const char* what;
        std::string_view text;
        const char* error_contains;
    } cases[] = {
        {"padding left out", "Zg", "multiple of 4"},
        {"padding partly left out", "Zg=", "multiple of 4"},
        {"a lone character in the last group", "Zm9vY===", "too much padding"},
        {"only padding", "====", "too much padding"},
        {"padding followed by more data", "Zm9vYQ==Zg==", "padding '=' inside"},
        {"non-zero leftover bits with two pads", "Zh==", "non-zero bits"},
        {"non-zero leftover bits with one pad", "Zm9=", "non-zero bits"},
        {"a line end inside", "Zm9v\nYmFy", "0x0a at offset 4"},
        {"a trailing line end", "Zm9v\n", "offset 4"},
        {"a leading space", " Zm9v", "offset 0"},
        {"the URL-safe alphabet", "Zm-v", "'-' at offset 2"},
        {"a NUL byte", std::string_view("Zm9\0", 4), "0x00 at offset 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto decoded = base64_decode(c.text);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_NE(decoded.error().find(c.error_contains), std::string::npos) << decoded.error();
    }
}

TEST(DecodeBase64Text, TrimsUnicodeWhiteSpaceAtTheEndsOnly) {
    // The encoded text itself contains a newline, so the test also shows that line ends inside the
    // decoded plain text are kept.
    const std::string encoded = base64_encode(std::string_view("untrusted comment: x\nkey\n"));
    // Line ends, a no-break space and an ideographic space around the text.
    const std::string padded = "\r\n\t \u00a0" + encoded + "\u3000\n ";
    // The expected text is exactly the original: none of the Unicode blanks around the encoding
    // survive.
    auto text = decode_base64_text("公钥", padded);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, "untrusted comment: x\nkey\n");

    // A line end inserted inside the encoding is not trimmed. It is refused, with the error
    // starting with the label.
    const std::string split = encoded.substr(0, 8) + "\n" + encoded.substr(8);
    auto refused = decode_base64_text("公钥", split);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("公钥 不是 base64：")) << refused.error();
}

TEST(DecodeBase64Text, ReasonsNameTheLabel) {
    struct Case {
        // Each reason must begin with the label, then the fixed phrase, then, for base64 errors,
        // the decoder's own detail.
        std::string text;
        std::string reason_prefix;
    } cases[] = {
        {"Zm9", "platform.json.sig 不是 base64：length 3"},
        {base64_encode(std::string_view("\xff\xfe")), "platform.json.sig 不是文本"},
        // An overlong encoding of "/" is not UTF-8 either.
        {base64_encode(std::string_view("\xc0\xaf")), "platform.json.sig 不是文本"},
        // Not white space, so not trimmed: a U+FEFF byte-order mark.
        {"\ufeff" + base64_encode(std::string_view("x")),
         "platform.json.sig 不是 base64：invalid character byte 0xef at offset 0"},
        // Nor an overlong encoding of a blank, which is not UTF-8.
        {"\xc0\xa0" + base64_encode(std::string_view("x")),
         "platform.json.sig 不是 base64：invalid character byte 0xc0 at offset 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = decode_base64_text("platform.json.sig", c.text);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_TRUE(decoded.error().starts_with(c.reason_prefix)) << decoded.error();
    }
}

// Nothing to decode means no output buffer at all; libsodium must not be handed it (the
// sanitizer build reports a null pointer passed where the library promises none).
TEST(Base64, AnEmptyTextDecodesToNoBytes) {
    // A default string_view has a null data pointer, while "" does not. Both must decode to an
    // empty result.
    for (std::string_view empty : {std::string_view(), std::string_view("")}) {
        auto decoded = base64_decode(empty);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_TRUE(decoded->empty());
    }
}

TEST(DecodeBase64Text, EmptyAndBlankTextsDecodeToNothing) {
    // A missing key is reported by the key reader, not here.
    for (std::string_view blank : {"", " \n\t "}) {
        auto decoded = decode_base64_text("公钥", blank);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(*decoded, "");
    }
}

}  // namespace
}  // namespace lumexa
