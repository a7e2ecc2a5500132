/*
 * Exercises the minisign reader and verifier against real files written by the command-line tool.
 * A fixture makes two key pairs once per suite in a temporary folder, and sign() writes the
 * message there and has the tool sign it in prehashed or legacy form. Tests parse public keys and
 * signature files, verify untouched and tampered signatures, and check that each failure carries
 * the expected SignatureErrorKind and a text naming its cause. Small helpers split and rejoin
 * lines, and they decode and re-encode one base64 line so that a single byte can change while the
 * rest of the file stays well formed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "base/minisign.hpp"
#include "support/minisign_keys.hpp"
#include "support/temp_dir.hpp"

namespace lumexa {
namespace {

using testing::MinisignKey;
using testing::SignMode;

// Views the string's bytes without copying, so the string must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Splits on '\n' and drops the separators; a '\r' stays at the end of its line. A final newline
// adds no empty line, but "a\n\n" gives "a" and "". For a last line with no newline, nl is npos
// and substr clamps the count to the end of the text.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return lines;
}

// Puts end after every line, the last one included.
std::string join_lines(const std::vector<std::string>& lines, std::string_view end = "\n") {
    std::string out;
    for (const auto& l : lines) out += l + std::string(end);
    return out;
}

// Decodes one base64 line of a file, lets the test change the bytes, and writes the line
// back in canonical form, so only the change under test is seen by the verifier.
std::string edit_blob(const std::string& file_text, std::size_t line,
                      const std::function<void(std::vector<std::uint8_t>&)>& change) {
    auto lines = lines_of(file_text);
    auto bytes = base64_decode(lines.at(line));
    EXPECT_TRUE(bytes.has_value());
    change(*bytes);
    lines[line] = base64_encode(*bytes);
    return join_lines(lines);
}

// A failed parse records a test failure, and the returned default key lets the test go on.
PublicKey parse_ok(const std::string& text) {
    auto key = parse_public_key(text);
    EXPECT_TRUE(key.has_value()) << key.error().text;
    return key.value_or(PublicKey{});
}

// Two key pairs and a signed message, made once: the tool is slow enough to matter when
// every case makes its own keys.
class Minisign : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so every test shares the same two key pairs
    // and folder.
    static void SetUpTestSuite() {
        dir_ = std::make_unique<testing::TempDir>();
        key_ = testing::make_minisign_key(dir_->path(), "release");
        other_ = testing::make_minisign_key(dir_->path(), "other");
    }
    // Destroys the TempDir after the last test of the suite.
    static void TearDownTestSuite() { dir_.reset(); }

    // Writes the message to a file named "message" in the shared folder, which
    // OurFilesAreTheToolsFiles reads back. By default it signs prehashed with the release key.
    static std::string sign(std::string_view message, const std::optional<std::string>& comment,
                            SignMode mode = SignMode::prehashed, const MinisignKey& key = key_) {
        return testing::minisign_sign_bytes(key, dir_->path(), "message", message, comment, mode);
    }

    // Static inline members are shared by every TEST_F instance. message_ belongs to each
    // instance.
    static inline std::unique_ptr<testing::TempDir> dir_;
    static inline MinisignKey key_, other_;
    // The trailing newline is part of the signed bytes.
    const std::string message_ = "{\"version\": \"1.9.1\"}\n";
};

TEST_F(Minisign, RealSignaturesOfBothFormsVerify) {
    const auto key = parse_ok(key_.public_text());
    for (auto mode : {SignMode::prehashed, SignMode::legacy}) {
        SCOPED_TRACE(mode == SignMode::prehashed ? "prehashed" : "legacy");
        const auto sig_text = sign(message_, "version:1.9.1\tfile:platform.json", mode);

        auto sig = parse_signature(sig_text);
        ASSERT_TRUE(sig.has_value()) << sig.error().text;
        // The algorithm read from the file must follow the mode the tool was asked for.
        EXPECT_EQ(sig->algorithm,
                  mode == SignMode::prehashed ? SignatureAlgorithm::prehashed : SignatureAlgorithm::legacy);
        EXPECT_EQ(sig->key_id, key.key_id);

        auto verified = verify(key, bytes_of(message_), sig_text);
        ASSERT_TRUE(verified.has_value()) << verified.error().text;
        // The comment comes back verbatim, including its tab.
        EXPECT_EQ(verified->trusted_comment, "version:1.9.1\tfile:platform.json");
    }
}

TEST_F(Minisign, ToolDefaultTrustedCommentAndEmptyMessageVerify) {
    const auto key = parse_ok(key_.public_text());
    // With no comment given, the tool writes its default, which starts with "timestamp:". An empty
    // span checks the signature of an empty message.
    const auto sig_text = sign("", std::nullopt);
    auto verified = verify(key, {}, sig_text);
    ASSERT_TRUE(verified.has_value()) << verified.error().text;
    EXPECT_TRUE(verified->trusted_comment.starts_with("timestamp:")) << verified->trusted_comment;
}

TEST_F(Minisign, EachTamperedPartFailsWithItsOwnKind) {
    const auto key = parse_ok(key_.public_text());
    struct Case {
        const char* what;
        SignMode mode;
        std::function<void(std::string& message, std::string& sig)> tamper;
        SignatureErrorKind kind;
    };
    // Decodes the given line, flips the lowest bit of one byte, and re-encodes the line. In the
    // 74-byte signature blob, bytes 0 and 1 are the algorithm, bytes 2 to 9 the key id, and the
    // rest the signature, so index 10 + 20 lands 20 bytes into the signature itself.
    auto flip_in_blob = [](std::size_t line, std::size_t index) {
        return
            [=](std::string&, std::string& sig) { sig = edit_blob(sig, line, [&](auto& b) { b.at(index) ^= 0x01; }); };
    };
    const Case cases[] = {
        {"a byte of the message, prehashed", SignMode::prehashed, [](auto& m, auto&) { m[3] ^= 0x20; },
         SignatureErrorKind::signature_invalid},
        {"a byte of the message, legacy", SignMode::legacy, [](auto& m, auto&) { m[3] ^= 0x20; },
         SignatureErrorKind::signature_invalid},
        {"a byte appended to the message", SignMode::prehashed, [](auto& m, auto&) { m += ' '; },
         SignatureErrorKind::signature_invalid},
        {"a byte of the signature", SignMode::prehashed, flip_in_blob(1, 10 + 20),
         SignatureErrorKind::signature_invalid},
        {"a legacy signature relabelled as prehashed", SignMode::legacy,
         [](auto&, auto& s) { s = edit_blob(s, 1, [](auto& b) { b[1] = 'D'; }); },
         SignatureErrorKind::signature_invalid},
        {"a byte of the trusted comment", SignMode::prehashed,
         [](auto&, auto& s) { s.replace(s.find("version:1.9.1"), 13, "version:1.9.2"); },
         SignatureErrorKind::trusted_comment_invalid},
        {"text appended to the trusted comment", SignMode::prehashed,
         [](auto&, auto& s) { s.insert(s.find("\n", s.find("trusted comment: version")), " extra"); },
         SignatureErrorKind::trusted_comment_invalid},
        {"a byte of the global signature", SignMode::prehashed, flip_in_blob(3, 40),
         SignatureErrorKind::trusted_comment_invalid},
        {"a byte of the key id", SignMode::prehashed, flip_in_blob(1, 2), SignatureErrorKind::key_id_mismatch},
        {"an unknown algorithm", SignMode::prehashed,
         [](auto&, auto& s) { s = edit_blob(s, 1, [](auto& b) { b[1] = 'X'; }); },
         SignatureErrorKind::bad_signature_format},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string message = message_;
        std::string sig = sign(message_, "version:1.9.1", c.mode);
        // Each signature must verify untouched, so the failure below comes from the tamper alone.
        ASSERT_TRUE(verify(key, bytes_of(message), sig).has_value());
        c.tamper(message, sig);
        auto verified = verify(key, bytes_of(message), sig);
        ASSERT_FALSE(verified.has_value());
        EXPECT_EQ(verified.error().kind, c.kind) << verified.error().text;
        EXPECT_FALSE(verified.error().text.empty());
    }
}

TEST_F(Minisign, AnotherKeyIsRefused) {
    const auto sig_text = sign(message_, "version:1.9.1");
    const auto other = parse_ok(other_.public_text());
    auto verified = verify(other, bytes_of(message_), sig_text);
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().kind, SignatureErrorKind::key_id_mismatch);
    // Both ids as minisign prints them, so the operator can tell which key signed.
    const auto signer = parse_ok(key_.public_text());
    // Both the expected id and the signer's id must appear in the error text.
    EXPECT_NE(verified.error().text.find(key_id_text(signer.key_id)), std::string::npos) << verified.error().text;
    EXPECT_NE(verified.error().text.find(key_id_text(other.key_id)), std::string::npos);
    EXPECT_NE(key_.public_text().find(key_id_text(signer.key_id)), std::string::npos)
        << "the tool's comment line names the key id the same way";

    // A key id is only a label: another key that claims the signer's id still fails on the
    // signature itself.
    auto impostor = other;
    // The impostor keeps the other key's bytes and takes the signer's id, so it passes the id
    // check and fails on the signature.
    impostor.key_id = signer.key_id;
    auto forged = verify(impostor, bytes_of(message_), sig_text);
    ASSERT_FALSE(forged.has_value());
    EXPECT_EQ(forged.error().kind, SignatureErrorKind::signature_invalid);
}

TEST_F(Minisign, PublicKeyFileAndItsBundledBase64FormReadTheSame) {
    const auto file = key_.public_text();
    const auto from_file = parse_ok(file);

    const auto bundled = key_.public_base64();
    // The base64 of the whole two-line key file is 152 characters.
    EXPECT_EQ(bundled.size(), 152u);
    auto text = decode_base64_text("公钥", bundled);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, file);
    const auto from_bundle = parse_ok(*text);
    EXPECT_EQ(from_bundle.key, from_file.key);
    EXPECT_EQ(from_bundle.key_id, from_file.key_id);

    // The key line alone, and Windows line ends, are the same key.
    const auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& variant :
         {lines[1], lines[1] + "\n", lines[0] + "\r\n" + lines[1] + "\r\n", lines[0] + "\n" + lines[1]}) {
        SCOPED_TRACE(variant);
        EXPECT_EQ(parse_ok(variant).key, from_file.key);
    }

    // A key read from the bundled form verifies a fresh signature.
    ASSERT_TRUE(verify(from_bundle, bytes_of(message_), sign(message_, "version:1.9.1")).has_value());
}

TEST_F(Minisign, MalformedPublicKeysAreRefused) {
    const auto lines = lines_of(key_.public_text());
    const std::string& comment = lines[0];
    const std::string& key_line = lines[1];
    // Decodes the key line, applies the change, and re-encodes it, so only the blob differs.
    auto reencode = [&](const std::function<void(std::vector<std::uint8_t>&)>& change) {
        auto blob = *base64_decode(key_line);
        change(blob);
        return base64_encode(blob);
    };
    struct Case {
        const char* what;
        std::string text;
        const char* error_contains;
    } cases[] = {
        {"empty", "", "empty"},
        {"only the comment line", comment + "\n", "missing"},
        {"a comment without its prefix", "comment: minisign public key\n" + key_line + "\n", "untrusted comment"},
        {"the prefix without its space", "untrusted comment:x\n" + key_line + "\n", "untrusted comment"},
        {"a blank line after the key", comment + "\n" + key_line + "\n\n", "found 3 lines"},
        {"a byte short", comment + "\n" + reencode([](auto& b) { b.pop_back(); }), "41 bytes"},
        {"a byte too many", comment + "\n" + reencode([](auto& b) { b.push_back(0); }), "43 bytes"},
        {"an unknown algorithm", comment + "\n" + reencode([](auto& b) { b[1] = 'D'; }), "\"ED\""},
        {"a space inside the key line", comment + "\n" + key_line.substr(0, 20) + " " + key_line.substr(20),
         "offset 20"},
        {"a trailing space", comment + "\n" + key_line + " \n", "0x20 at offset 56"},
        {"padding added", comment + "\n" + key_line + "====", "too much padding"},
        {"URL-safe alphabet", comment + "\n" + std::string("-_") + key_line.substr(2), "'-'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto key = parse_public_key(c.text);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error().kind, SignatureErrorKind::bad_public_key);
        EXPECT_NE(key.error().text.find(c.error_contains), std::string::npos) << key.error().text;
    }
}

TEST_F(Minisign, SignatureFileLayoutIsStrict) {
    const auto key = parse_ok(key_.public_text());
    const auto good = sign(message_, "version:1.9.1");
    const auto lines = lines_of(good);
    ASSERT_EQ(lines.size(), 4u);

    // Accepted spellings of the same file.
    const std::string accepted[] = {
        join_lines(lines, "\r\n"),
        good.substr(0, good.size() - 1),  // no final line end
        lines[0] + "\r\n" + lines[1] + "\n" + lines[2] + "\r\n" + lines[3],
    };
    for (const auto& text : accepted) {
        auto verified = verify(key, bytes_of(message_), text);
        ASSERT_TRUE(verified.has_value()) << verified.error().text;
        EXPECT_EQ(verified->trusted_comment, "version:1.9.1") << "the line end is not part of the comment";
    }

    // The 74-byte signature blob ends in a group of two bytes plus one pad, so its last
    // character carries two spare bits that must be zero.
    auto spare_bits_set = [&] {
        std::string l = lines[1];
        // The last data character sits just before the single '=' pad.
        char& last = l[l.size() - 2];
        const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // find gives the character's 6-bit value. OR 1 sets its lowest bit, which is one of the
        // two spare bits.
        last = alphabet[alphabet.find(last) | 1];
        return l;
    }();
    struct Case {
        const char* what;
        std::string text;
        const char* error_contains;
    } cases[] = {
        {"no untrusted comment line", join_lines({lines[1], lines[2], lines[3]}), "expected 4 lines"},
        {"untrusted prefix misspelt", join_lines({"untrusted comment:x", lines[1], lines[2], lines[3]}), "first line"},
        {"trusted prefix without its space",
         join_lines({lines[0], lines[1], "trusted comment:version:1.9.1", lines[3]}), "third line"},
        {"trusted prefix in upper case", join_lines({lines[0], lines[1], "Trusted comment: version:1.9.1", lines[3]}),
         "third line"},
        {"global signature missing", join_lines({lines[0], lines[1], lines[2]}), "found 3"},
        {"a blank line at the end", good + "\n", "found 5"},
        {"spare bits set in the signature line", join_lines({lines[0], spare_bits_set, lines[2], lines[3]}),
         "non-zero bits"},
        {"signature blob a byte short", edit_blob(good, 1, [](auto& b) { b.pop_back(); }), "73 bytes"},
        {"global signature truncated", join_lines({lines[0], lines[1], lines[2], lines[3].substr(0, 84)}), "63 bytes"},
        {"signature line wrapped",
         join_lines({lines[0], lines[1].substr(0, 50), lines[1].substr(50), lines[2], lines[3]}), "found 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto verified = verify(key, bytes_of(message_), c.text);
        ASSERT_FALSE(verified.has_value());
        EXPECT_EQ(verified.error().kind, SignatureErrorKind::bad_signature_format);
        EXPECT_NE(verified.error().text.find(c.error_contains), std::string::npos) << verified.error().text;
    }
}

TEST(SignedVersion, TheTrustedCommentMustNameExactlyThisVersion) {
    struct Case {
        const char* comment;
        std::optional<SignatureErrorKind> error;
    } cases[] = {
        {"version:1.9.1", std::nullopt},
        {"timestamp:1700000000\tfile:lumexa.tar.gz\tversion:1.9.1", std::nullopt},
        {"version:1.9.1 file:x", std::nullopt},
        {"version:1.9.1 version:1.9.1", std::nullopt},
        {"version:1.9.10", SignatureErrorKind::signed_version_mismatch},
        {"version:1.9", SignatureErrorKind::signed_version_mismatch},
        {"version:v1.9.1", SignatureErrorKind::signed_version_mismatch},
        {"version:1.9.1 version:2.0.0", SignatureErrorKind::signed_version_mismatch},
        {"version:1.9.1,file:x", SignatureErrorKind::signed_version_mismatch},
        {"", SignatureErrorKind::signed_version_missing},
        {"timestamp:1700000000\tfile:lumexa.tar.gz", SignatureErrorKind::signed_version_missing},
        {"version:", SignatureErrorKind::signed_version_missing},
        {"version: 1.9.1", SignatureErrorKind::signed_version_missing},
        {"app-version:1.9.1", SignatureErrorKind::signed_version_missing},
        {"Version:1.9.1", SignatureErrorKind::signed_version_missing},
        {"1.9.1", SignatureErrorKind::signed_version_missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        auto checked = verify_signed_version(c.comment, "1.9.1");
        if (!c.error) {
            EXPECT_TRUE(checked.has_value()) << checked.error().text;
            continue;
        }
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().kind, *c.error);
        // The error names the expected version.
        EXPECT_NE(checked.error().text.find("1.9.1"), std::string::npos) << checked.error().text;
    }
}

TEST_F(Minisign, SignedVersionOfARealSignature) {
    const auto key = parse_ok(key_.public_text());
    auto verified = verify(key, bytes_of(message_), sign(message_, "timestamp:1700000000\tversion:1.9.1"));
    ASSERT_TRUE(verified.has_value()) << verified.error().text;
    // The check works on the comment returned by verify, whose fields are separated by a tab.
    EXPECT_TRUE(verify_signed_version(verified->trusted_comment, "1.9.1").has_value());
    EXPECT_EQ(verify_signed_version(verified->trusted_comment, "1.10.0").error().kind,
              SignatureErrorKind::signed_version_mismatch);
}

TEST_F(Minisign, OurFilesAreTheToolsFiles) {
    // The tool accepts what it wrote and refuses our tampering the same way, so the cases
    // above are about real files, not about a format of our own.
    const auto path = dir_->path() / "message";
    const auto sig = sign(message_, "version:1.9.1");
    // The tool itself accepts the file sign() produced.
    EXPECT_TRUE(testing::minisign_tool_verifies(key_, path, sig));
    auto edited = sig;
    edited.replace(edited.find("version:1.9.1"), 13, "version:1.9.2");
    // Both the tool and our verify must refuse the same edit to the trusted comment.
    EXPECT_FALSE(testing::minisign_tool_verifies(key_, path, edited));
    EXPECT_FALSE(verify(parse_ok(key_.public_text()), bytes_of(message_), edited).has_value());
}

}  // namespace
}  // namespace lumexa
