/*
 * Tests of the updater's input handling: semantic-version parsing and ordering, reading an update
 * description for one target, checking a downloaded archive against a signature text, and the
 * download progress note. read_update_description returns an expected whose value is itself
 * optional. An error means the description cannot be used; an empty optional means no newer
 * version is offered. The signature test makes a real key pair and signature in a temporary
 * directory, so verify_update_archive runs against actual file contents.
 */
#include <fcntl.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "base/fd.hpp"
#include "base/minisign.hpp"
#include "lifecycle/updater.hpp"
#include "lifecycle/update.hpp"
#include "support/minisign_keys.hpp"
#include "support/temp_dir.hpp"

namespace lumexa {
namespace {

// Parses a version the test itself writes. A refused text throws with that text, so a typo fails
// loudly rather than dereferencing an empty optional.
SemVer v(std::string_view text) {
    auto parsed = parse_semver(text);
    if (!parsed) throw std::runtime_error(std::string(text));
    return *parsed;
}

// Both directions of each adjacent pair are checked, so the whole list must be strictly ascending.
// Pre-releases sort below their release, numeric identifiers compare as numbers (beta.2 < beta.11,
// 1.9.0 < 1.10.0), and build metadata after '+' is ignored. The refused texts have missing or
// extra components, leading zeros, an empty or zero-led pre-release, a 'v' prefix, no text at all,
// or a non-digit part.
TEST(UpdateSemver, OrdersBySemanticVersionPrecedence) {
    // Each is below the next.
    const std::vector<std::string> ascending = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                                "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                                "1.9.0",        "1.9.1",         "1.10.0",           "2.0.0"};
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        SCOPED_TRACE(ascending[i] + " < " + ascending[i + 1]);
        EXPECT_EQ(semver_compare(v(ascending[i]), v(ascending[i + 1])), std::strong_ordering::less);
        EXPECT_EQ(semver_compare(v(ascending[i + 1]), v(ascending[i])), std::strong_ordering::greater);
    }
    EXPECT_EQ(semver_compare(v("1.9.0+build.5"), v("1.9.0")), std::strong_ordering::equal);
    for (const char* bad : {"1.9", "1.9.0.1", "01.9.0", "1.9.0-", "1.9.0-01", "v1.9.0", "", "1.9.x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_semver(bad).has_value());
    }
}

// A minimal valid description with one linux-x86_64 entry; only the version string varies.
std::string description(std::string_view version) {
    return R"({"version": ")" + std::string(version) +
           R"(", "notes": "x", "platforms": {"linux-x86_64": {"url": "https://h/a.tar.gz", "signature": "c2ln"}}})";
}

// An equal version, a lower one and a pre-release of the running version all read without error
// but offer nothing. Only a strictly higher version yields the entry, with url and signature
// passed through as written.
TEST(UpdateDescription, OffersOnlyAHigherVersion) {
    const SemVer running = v("1.9.0");
    for (const char* version : {"1.9.0", "1.8.9", "1.9.0-rc.1", "0.1.0"}) {
        SCOPED_TRACE(version);
        auto got = read_update_description(description(version), "linux-x86_64", running);
        ASSERT_TRUE(got.has_value()) << got.error().text;
        EXPECT_FALSE(got->has_value());
    }
    auto got = read_update_description(description("1.9.1"), "linux-x86_64", running);
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->version, "1.9.1");
    EXPECT_EQ((*got)->url, "https://h/a.tar.gz");
    EXPECT_EQ((*got)->signature, "c2ln");
}

// Every row must fail with the description kind, never a signature kind, so a malformed
// description is not reported as a signature problem. Beyond missing fields and a plain-http
// archive url, the rows refuse trailing bytes, duplicate keys at any depth and a leading byte
// order mark.
TEST(UpdateDescription, RefusesADescriptionItCannotUse) {
    const SemVer running = v("1.9.0");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not JSON", "{"},
        {"not an object", "[]"},
        {"no version", R"({"platforms": {}})"},
        {"version not semantic", R"({"version": "1.10", "platforms": {}})"},
        {"no platforms", R"({"version": "2.0.0"})"},
        {"no entry for the target",
         R"({"version": "2.0.0", "platforms": {"darwin-aarch64": {"url": "https://h/a", "signature": "x"}}})"},
        {"no url", R"({"version": "2.0.0", "platforms": {"linux-x86_64": {"signature": "x"}}})"},
        {"no signature", R"({"version": "2.0.0", "platforms": {"linux-x86_64": {"url": "https://h/a"}}})"},
        {"plain http archive",
         R"({"version": "2.0.0", "platforms": {"linux-x86_64": {"url": "http://h/a", "signature": "x"}}})"},
        // Read as strictly as the platform manifest.
        {"a NUL byte after the object", description("2.0.0") + std::string(1, '\0')},
        {"bytes after the object", description("2.0.0") + " x"},
        {"the version given twice", R"({"version": "2.0.0", "version": "3.0.0", "platforms": {}})"},
        {"the target's entry given twice",
         R"({"version": "2.0.0", "platforms": {"linux-x86_64": {"url": "https://h/a", "signature": "x"}, "linux-x86_64": {"url": "https://h/b", "signature": "y"}}})"},
        {"the url given twice",
         R"({"version": "2.0.0", "platforms": {"linux-x86_64": {"url": "https://h/a", "url": "https://h/b", "signature": "x"}}})"},
        {"a byte order mark", "\xEF\xBB\xBF" + description("2.0.0")},
    };
    for (const auto& [name, json] : cases) {
        SCOPED_TRACE(name);
        auto got = read_update_description(json, "linux-x86_64", running);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, UpdateErrorKind::description);
        EXPECT_FALSE(refused_for_signature(got.error().kind));
    }
}

// An archive's signature text is read as the manifest's is: the same white space around it
// is dropped (a no-break or an ideographic space from a copied text included), and the same
// texts are refused.
TEST(UpdateArchiveSignature, ReadsItsTextAsTheManifestsSignatureIsRead) {
    // Makes a fresh key pair in the temporary directory, signs app.tar.gz there, and
    // base64-encodes the signature into the text the updater would receive.
    testing::TempDir dir;
    const auto key_files = testing::make_minisign_key(dir.path(), "release");
    auto key = parse_public_key(key_files.public_text());
    ASSERT_TRUE(key.has_value()) << key.error().text;
    const std::string signature =
        base64_encode(testing::minisign_sign_bytes(key_files, dir.path(), "app.tar.gz", "archive", "version:1.9.1"));
    // Opened after the signing call, and the same descriptor is reused for every case below.
    const proc::Fd archive(::open((dir.path() / "app.tar.gz").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(archive);

    // Each case names the error kind it expects, or none when the text must verify. Unicode white
    // space around the text is dropped, but a byte order mark is not white space and breaks the
    // base64, as does a line end inside it. Base64 of bytes that are not UTF-8 is refused as not
    // text.
    const struct {
        const char* name;
        std::string text;
        std::optional<UpdateErrorKind> refused;
    } cases[] = {
        {"as written", signature, std::nullopt},
        {"a line end after it", signature + "\r\n", std::nullopt},
        {"a no-break space after it", signature + "\u00a0", std::nullopt},
        {"an ideographic space around it", "\u3000" + signature + "\u3000", std::nullopt},
        {"a byte-order mark before it", "\ufeff" + signature, UpdateErrorKind::signature_not_base64},
        {"a line end inside it", signature.substr(0, 8) + "\n" + signature.substr(8),
         UpdateErrorKind::signature_not_base64},
        {"bytes that are not text", base64_encode(std::string_view("\xff\xfe")), UpdateErrorKind::signature_not_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto verified = verify_update_archive(archive.get(), c.text, *key, "1.9.1", true);
        EXPECT_EQ(verified.has_value(), !c.refused) << (verified ? "" : verified.error().text);
        // Guarded so that a case which wrongly verifies reports only the mismatch above, without
        // reading an error that is not there.
        if (c.refused && !verified) {
            EXPECT_EQ(verified.error().kind, *c.refused);
        }
        // The manifest's signature reader gets the same text and must accept or refuse it alike.
        EXPECT_EQ(decode_base64_text("platform.json.sig", c.text).has_value(), !c.refused);
    }
}

// Byte counts are divided by 1,048,576 and rounded down: 3,145,727 shows 2 and 3,145,728 shows 3,
// and a total of 10,485,759 shows 9, not 10. With no known total, only the downloaded part
// appears.
TEST(UpdateDownloadNote, CountsWholeMebibytesRoundedDown) {
    EXPECT_EQ(download_note(3'145'727, 10'485'760), "已下 2 MB / 共 10 MB");
    EXPECT_EQ(download_note(3'145'727, std::nullopt), "已下 2 MB");
    EXPECT_EQ(download_note(3'145'728, 10'485'759), "已下 3 MB / 共 9 MB");
    EXPECT_EQ(download_note(0, std::nullopt), "已下 0 MB");
}

}  // namespace
}  // namespace lumexa
