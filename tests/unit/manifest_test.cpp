/*
 * Checks the manifest reader and the helpers around it. read_raw turns JSON text into a raw record
 * of version, min_desktop and a name-to-hash map, and accepts either an object in any key order or
 * a three-element array in field order; its errors carry a position. manifest_sha256 picks one
 * named hash out of that map and checks that it is 64 hex digits, returning it in lower case.
 * platform_release copies the install fields out of a parsed Manifest, and read_shipped_key
 * decodes the updater key carried in the bundled config, keeping the decoder's or the parser's
 * reason when that fails.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <fmt/format.h>

#include "record/config.hpp"
#include "base/digest.hpp"
#include "base/minisign.hpp"
#include "lifecycle/manifest.hpp"

namespace lumexa {
namespace {

// Sixty-four repeated hex digits pass manifest_sha256's check, so these serve as distinct,
// well-formed hashes where only their identity matters.
const std::string hash_a(64, 'a');
const std::string hash_b(64, 'b');
const std::string hash_c(64, 'c');

TEST(ManifestRaw, ReadsTheObjectAndTheArrayForm) {
    struct Case {
        const char* name;
        std::string json;
    } cases[] = {
        {"object", R"({"version":"1.10.0","min_desktop":"1.9.0","sha256":{"install.sh":"A","wheel":"W"}})"},
        {"keys in another order",
         R"({"sha256":{"install.sh":"A","wheel":"W"},"min_desktop":"1.9.0","version":"1.10.0"})"},
        {"array in field order", R"(["1.10.0","1.9.0",{"install.sh":"A","wheel":"W"}])"},
        {"white space around",
         " \n\t{\"version\":\"1.10.0\",\"min_desktop\":\"1.9.0\",\"sha256\":{\"install.sh\":\"A\",\"wheel\":\"W\"}}"
         "\r\n "},
        // Keys of other names are skipped whatever their value.
        {"extra keys", R"({"notes":"changes","version":"1.10.0","extra":{"deep":[1,{"x":null}]},"min_desktop":"1.9.0",)"
                       R"("sha256":{"install.sh":"A","wheel":"W"},"size":12.5})"},
    };
    // All five spellings must give the same three fields; the trace names the case that broke.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto raw = read_raw(c.json);
        ASSERT_TRUE(raw.has_value()) << raw.error();
        EXPECT_EQ(raw->version, "1.10.0");
        EXPECT_EQ(raw->min_desktop, "1.9.0");
        // The hash values are short letters, so read_raw leaves the form of a hash unchecked; that
        // check belongs to manifest_sha256.
        EXPECT_EQ(raw->sha256, (std::map<std::string, std::string>{{"install.sh", "A"}, {"wheel", "W"}}));
    }
}

// Each case pins only the start of the error, so the position text that follows may vary.
TEST(ManifestRaw, RefusesWhatIsNotARaw) {
    struct Case {
        std::string json;
        std::string error_prefix;
    } cases[] = {
        {R"({"version":"1.10.0","version":"1.11.0","min_desktop":"1.9.0","sha256":{}})", "duplicate field `version`"},
        {R"({"version":"1.10.0","min_desktop":"1.9.0","min_desktop":"1.9.0","sha256":{}})",
         "duplicate field `min_desktop`"},
        {R"({"version":"1.10.0","sha256":{}})", "missing field `min_desktop`"},
        {R"({"version":"1.10.0","min_desktop":"1.9.0"})", "missing field `sha256`"},
        {R"({"version":null,"min_desktop":"1.9.0","sha256":{}})", "invalid type: null, expected a string"},
        {R"(["1.10.0","1.9.0"])", "missing field `sha256`"},
        {R"(["1.10.0","1.9.0",{},"more"])", "too many elements"},
        {R"("1.10.0")", "invalid type: string \"1.10.0\", expected struct Raw"},
        {"null", "invalid type: null, expected struct Raw"},
        {R"({"version":1.1,"min_desktop":"1.9.0","sha256":{}})", "invalid type"},
        {R"({"version":"1.10.0","min_desktop":"1.9.0","sha256":{"wheel":7}})", "invalid type"},
        {R"({"version":"1.10.0","min_desktop":"1.9.0","sha256":{}} x)", "syntax error"},
        {"", "syntax error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto raw = read_raw(c.json);
        // ASSERT stops the case here, so error() is read only when there is one.
        ASSERT_FALSE(raw.has_value());
        EXPECT_TRUE(raw.error().starts_with(c.error_prefix)) << raw.error();
        // Where the reader stopped, so a bad file on the server can be found.
        EXPECT_NE(raw.error().find(" at line "), std::string::npos) << raw.error();
    }
}

TEST(ManifestSha256, TakesSixtyFourHexDigitsInLowerCase) {
    // Each bad entry breaks one rule: 63 or 65 characters, a non-hex 'g', or a leading space.
    // "prefixed" is 2 + 62 = 64 characters, and "spaced" is 1 + 63 = 64, so those two fail on
    // content rather than length.
    const std::map<std::string, std::string> sha256{
        {"install.sh", "0123456789ABCDEFabcdef" + std::string(42, 'F')},
        {"wheel", hash_b},
        {"short", std::string(63, 'a')},
        {"long", std::string(65, 'a')},
        {"g", std::string(63, 'a') + "g"},
        {"spaced", fmt::format(" {}", std::string(63, 'a'))},
        {"prefixed", "0x" + std::string(62, 'a')},
        {"empty", ""},
    };
    // Upper-case hex digits are accepted and folded to lower case, not refused.
    auto upper = manifest_sha256(sha256, "install.sh");
    ASSERT_TRUE(upper.has_value()) << upper.error();
    EXPECT_EQ(*upper, "0123456789abcdefabcdef" + std::string(42, 'f'));
    EXPECT_EQ(manifest_sha256(sha256, "wheel"), hash_b);

    // Every malformed value gets the same message, which names its key.
    for (const char* bad : {"short", "long", "g", "spaced", "prefixed", "empty"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(manifest_sha256(sha256, bad),
                  std::unexpected(fmt::format("platform.json 的 sha256.{} 不是 sha256", bad)));
    }
    // An absent name gives a different message from a malformed value.
    EXPECT_EQ(manifest_sha256(sha256, "install.ps1"),
              std::unexpected(std::string("platform.json 缺 sha256.install.ps1")));
    // Names are matched exactly.
    EXPECT_EQ(manifest_sha256(sha256, "WHEEL"), std::unexpected(std::string("platform.json 缺 sha256.WHEEL")));
}

TEST(ManifestRelease, CopiesWhatAnInstallNeeds) {
    // The version has a suffix, which must reach the release unchanged.
    Manifest manifest{
        .install_sh_sha256 = hash_a,
        .install_ps1_sha256 = hash_b,
        .wheel_sha256 = hash_c,
        .version = *parse_version("1.10.0-post.1"),
        .min_desktop = *parse_version("1.9.0"),
    };
    auto release = platform_release(manifest);
    EXPECT_EQ(release.version, manifest.version);
    EXPECT_EQ(release.install_sh_sha256, hash_a);
    EXPECT_EQ(release.wheel_sha256, hash_c);
}

TEST(ManifestKey, TheUpdaterKeyOfTheBundleIsAMinisignPublicKey) {
    // Builds the context from the assets compiled into the program, so this reads the key that
    // actually ships.
    auto context = build_app_context(embedded_asset_table());
    const std::string_view shipped = context.config.updater.pubkey;
    // 152 characters is also the length of the bundled base64 form of a freshly made key in the
    // minisign tests.
    EXPECT_EQ(shipped.size(), 152u);
    auto text = decode_base64_text("公钥", shipped);
    ASSERT_TRUE(text.has_value()) << text.error();
    auto parsed = parse_public_key(*text);
    ASSERT_TRUE(parsed.has_value());
    // read_shipped_key must give the same id and key bytes as decoding and parsing by hand.
    auto key = read_shipped_key(shipped);
    ASSERT_TRUE(key.has_value()) << key.error().text;
    EXPECT_EQ(key->key_id, parsed->key_id);
    EXPECT_EQ(key->key, parsed->key);
}

// Each reason is the one the decoder or the parser gives, told apart by whether the base64
// held a text at all.
TEST(ManifestKey, AShippedKeyThatCannotBeReadKeepsItsReason) {
    // The space and '!' are outside the base64 alphabet, so decoding fails and decoded stays
    // false.
    auto not_base64 = read_shipped_key("not base64!");
    ASSERT_FALSE(not_base64.has_value());
    EXPECT_FALSE(not_base64.error().decoded);
    EXPECT_EQ(not_base64.error().text, decode_base64_text("公钥", "not base64!").error());

    // This is valid base64 of a text whose second line is no key, so decoding succeeds and the
    // parser's reason is kept.
    const std::string no_key = base64_encode(std::string_view("untrusted comment: x\nnot a key\n"));
    auto unparsable = read_shipped_key(no_key);
    ASSERT_FALSE(unparsable.has_value());
    EXPECT_TRUE(unparsable.error().decoded);
    EXPECT_EQ(unparsable.error().text, parse_public_key(*decode_base64_text("公钥", no_key)).error().text);
}

}  // namespace
}  // namespace lumexa
