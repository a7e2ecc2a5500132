// The signed manifest against a real HTTPS distribution server on 127.0.0.1, with keys and
// signatures made at test time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "record/shell.hpp"
#include "record/state.hpp"
#include "base/digest.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "dist/dist_server.hpp"
#include "lifecycle/manifest.hpp"
#include "support/https_server.hpp"
#include "support/minisign_keys.hpp"
#include "support/read_file.hpp"
#include "support/recording_sink.hpp"
#include "support/shell_fixture.hpp"
#include "support/temp_dir.hpp"
#include "entry/setup.hpp"

namespace lumexa {
namespace {

using namespace std::chrono_literals;
using namespace lumexa::testing;
namespace fs = std::filesystem;

const std::string sh_hash = fake_sha256("install.sh");
const std::string ps1_hash = fake_sha256("install.ps1");
const std::string wheel_hash = fake_sha256("wheel");

// Builds a manifest that passes every check: the given version, min_desktop 1.9.0, and the three
// shared hashes, so a test can change only the version.
std::string good_json(std::string_view version = "1.10.0") {
    return manifest_json(version, "1.9.0", sh_hash, ps1_hash, wheel_hash);
}

// Trusts the test authority and keeps the machine's proxies out of the requests.
struct TestNetwork {
    // Points TLS verification at the test authority's CA file, so the locally served certificate
    // verifies. The proxy overrides below keep any proxy variable set on the machine from
    // rerouting requests meant for 127.0.0.1.
    EnvOverride trust{"SSL_CERT_FILE", TestCa::shared().ca_file().string()};
    EnvOverride p1{"https_proxy", std::nullopt}, p2{"HTTPS_PROXY", std::nullopt}, p3{"all_proxy", std::nullopt},
        p4{"ALL_PROXY", std::nullopt}, p5{"http_proxy", std::nullopt};
};

class FetchManifest : public ::testing::Test {
protected:
    // Declared first, so the environment overrides are in place before the client and server below
    // are constructed.
    TestNetwork network;
    // As the shell builds its distribution client.
    std::shared_ptr<HttpClient> client =
        *HttpClient::create(HttpOptions{.user_agent = "LUMEXA/1.9.0", .connect_timeout = 10s});
    DistServer server;
    DistKey key = make_dist_key();

    // Runs the asynchronous fetch to completion on the calling thread. The folder must parse as a
    // URL, because value() is taken unchecked. The key text goes through the same reader the shell
    // uses for its shipped key, so a bad key shows up in the fetch result rather than here.
    Result<Manifest> fetch(std::string folder, std::string key_text,
                           std::chrono::seconds deadline = manifest_deadline) {
        return rt::block_on(fetch_manifest(*client, parse_url(folder).value(), read_shipped_key(key_text), deadline));
    }
    // The normal path: the server's root folder with the public key matching the signing key.
    Result<Manifest> fetch() { return fetch(server.base(), key.public_base64()); }
};

TEST_F(FetchManifest, AcceptsASignedManifest) {
    server.put_manifest("", good_json(), key);
    auto manifest = fetch();
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    EXPECT_EQ(fmt_version(manifest->version), "1.10.0");
    EXPECT_EQ(fmt_version(manifest->min_desktop), "1.9.0");
    EXPECT_EQ(manifest->install_sh_sha256, sh_hash);
    EXPECT_EQ(manifest->install_ps1_sha256, ps1_hash);
    EXPECT_EQ(manifest->wheel_sha256, wheel_hash);
    // Both files, from the folder given.
    auto requests = server.requests();
    // Sorted because the two files may be requested in either order, so only the set of paths is
    // compared.
    std::sort(requests.begin(), requests.end());
    EXPECT_EQ(requests, (std::vector<std::string>{"platform.json", "platform.json.sig"}));
}

// The folder name and the version spelling inside the manifest differ on purpose. The version is
// read from the JSON, not from the path.
TEST_F(FetchManifest, AVersionFolderIsResolvedAgainstTheBase) {
    server.put_manifest("1.10.0rc2/", good_json("1.10.0-rc.2"), key);
    auto manifest = fetch(server.base() + "1.10.0rc2/", key.public_base64());
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    EXPECT_EQ(fmt_version(manifest->version), "1.10.0-rc.2");
    EXPECT_EQ(server.requests().size(), 2u);
    // Every request carries the folder prefix, so neither file was taken from the base's root.
    for (const auto& r : server.requests()) EXPECT_TRUE(r.starts_with("1.10.0rc2/")) << r;
}

TEST_F(FetchManifest, SignaturesOfEveryFormTheToolMakesAreAccepted) {
    TempDir dir;
    auto tool_key = make_minisign_key(dir.path());
    // Each pass overwrites both files on the server, so the second mode is checked against its own
    // signature only.
    for (auto mode : {SignMode::prehashed, SignMode::legacy}) {
        SCOPED_TRACE(mode == SignMode::legacy ? "legacy" : "prehashed");
        const auto json = good_json();
        server.put("platform.json", json);
        // The server stores the signature file as base64 of the signature text, the same form that
        // put_manifest produces.
        server.put("platform.json.sig",
                   base64_encode(minisign_sign_bytes(tool_key, dir.path(), "platform.json", json, std::nullopt, mode)));
        auto manifest = fetch(server.base(), tool_key.public_base64());
        EXPECT_TRUE(manifest.has_value()) << manifest.error();
    }
    // And the legacy form of our own signer.
    server.put("platform.json", good_json());
    // The third argument false asks our own signer for the legacy form, as the preceding comment
    // says.
    server.put("platform.json.sig", base64_encode(key.sign(good_json(), std::nullopt, false)));
    EXPECT_TRUE(fetch().has_value());
}

// Each row: how the server and key are set up, and the reason expected (or its beginning).
struct FailureCase {
    const char* name;
    // May replace key_text, which starts as the good public key. This lets key-parsing failures be
    // tested with a correct server.
    std::function<void(DistServer&, const DistKey&, std::string& key_text)> arrange;
    // Builds the reason from the server, because reasons that name a URL include the server's
    // port.
    std::function<std::string(const DistServer&)> reason;
    // When false, the reason only has to be a prefix of the error, for messages whose tail comes
    // from parsers or transport.
    bool exact = true;
};

// Returns the good manifest with one hash entry replaced, or removed when value is empty. std::map
// orders the keys, so the output is install.ps1, install.sh, wheel. For example,
// with_hash("install.ps1", "") leaves only install.sh and wheel.
std::string with_hash(std::string_view name, std::string_view value) {
    std::map<std::string, std::string> hashes{
        {"install.sh", sh_hash}, {"install.ps1", ps1_hash}, {"wheel", wheel_hash}};
    if (value.empty())
        hashes.erase(std::string(name));
    else
        hashes[std::string(name)] = value;
    std::string entries;
    // Puts ", " before every entry except the first, so the object has no leading comma.
    for (const auto& [k, v] : hashes) entries += fmt::format("{}\"{}\": \"{}\"", entries.empty() ? "" : ", ", k, v);
    return fmt::format(R"({{"version": "1.10.0", "min_desktop": "1.9.0", "sha256": {{{}}}}})", entries);
}

TEST_F(FetchManifest, EachFailureHasItsReason) {
    const FailureCase cases[] = {
        {"404 on the signature",
         [](DistServer& s, const DistKey& k, std::string&) {
             s.put_manifest("", good_json(), k);
             // The signature file exists, but the server is told to answer 404 for it. This
             // separates a status failure from a missing file.
             s.answer_status("platform.json.sig", 404);
         },
         [](const DistServer& s) {
             return fmt::format("取不到 {}：the server answered 404", s.url("platform.json.sig"));
         }},
        {"500 on the manifest",
         [](DistServer& s, const DistKey& k, std::string&) {
             s.put_manifest("", good_json(), k);
             s.answer_status("platform.json", 500);
         },
         [](const DistServer& s) { return fmt::format("取不到 {}：the server answered 500", s.url("platform.json")); }},
        {"no signature on the server",
         [](DistServer& s, const DistKey&, std::string&) { s.put("platform.json", good_json()); },
         [](const DistServer& s) {
             return fmt::format("取不到 {}：the server answered 404", s.url("platform.json.sig"));
         }},
        {"body cut short",
         [](DistServer& s, const DistKey& k, std::string&) {
             s.put_manifest("", good_json(), k);
             // The server stops after 20 bytes of the body. The transport error text varies, so
             // only the prefix naming the URL is checked.
             s.cut_after("platform.json", 20);
         },
         [](const DistServer& s) { return fmt::format("取不到 {}：", s.url("platform.json")); }, false},
        {"one byte changed after signing",
         [](DistServer& s, const DistKey& k, std::string&) {
             s.put_manifest("", good_json("1.10.0"), k);
             // Overwritten after signing, so the signature still covers the 1.10.0 text while the
             // file now says 1.10.1.
             s.put("platform.json", good_json("1.10.1"));
         },
         [](const DistServer&) {
             return std::string("platform.json 的签名对不上：the signature does not match the file");
         }},
        {"empty key",
         [](DistServer& s, const DistKey& k, std::string& key_text) {
             s.put_manifest("", good_json(), k);
             // The empty key is only reported after both downloads, as
             // AnEmptyKeyIsOnlyNoticedAfterBothFilesArrived shows.
             key_text = "";
         },
         [](const DistServer&) { return std::string("公钥读不出：public key: empty"); }},
        {"key not base64",
         [](DistServer& s, const DistKey& k, std::string& key_text) {
             s.put_manifest("", good_json(), k);
             key_text = "not a key!";
         },
         [](const DistServer&) { return std::string("公钥 不是 base64："); }, false},
        {"key not text",
         [](DistServer& s, const DistKey& k, std::string& key_text) {
             s.put_manifest("", good_json(), k);
             // This is valid base64, but the two decoded bytes are not valid UTF-8, so decoding
             // passes and the text check fails.
             key_text = base64_encode(std::string_view("\xff\xfe"));
         },
         [](const DistServer&) { return std::string("公钥 不是文本"); }},
        {"signature not base64",
         [](DistServer& s, const DistKey& k, std::string&) {
             s.put_manifest("", good_json(), k);
             // The raw signature text is stored without base64 encoding. Its spaces and colons
             // fall outside the base64 alphabet.
             s.put("platform.json.sig", k.sign(good_json()));
         },
         [](const DistServer&) { return std::string("platform.json.sig 不是 base64："); }, false},
        {"signature not a minisign signature",
         [](DistServer& s, const DistKey& k, std::string&) {
             s.put_manifest("", good_json(), k);
             // The text is valid base64 but decodes to a single line, while a minisign signature
             // has four lines.
             s.put("platform.json.sig", base64_encode(std::string_view("just some words\n")));
         },
         [](const DistServer&) {
             return std::string("platform.json.sig 读不出：signature: expected 4 lines, found 1");
         }},
        {"63 characters",
         [](DistServer& s, const DistKey& k, std::string&) {
             // A sha256 hex digest is 64 characters, so 63 is one short. The next case is one
             // over.
             s.put_manifest("", with_hash("wheel", std::string(63, 'a')), k);
         },
         [](const DistServer&) { return std::string("platform.json 的 sha256.wheel 不是 sha256"); }},
        {"65 characters",
         [](DistServer& s, const DistKey& k, std::string&) {
             s.put_manifest("", with_hash("install.sh", std::string(65, 'a')), k);
         },
         [](const DistServer&) { return std::string("platform.json 的 sha256.install.sh 不是 sha256"); }},
        {"a g",
         [](DistServer& s, const DistKey& k, std::string&) {
             // This is 64 characters, the right length, but 'g' is not a hex digit, so only the
             // character check can refuse it.
             s.put_manifest("", with_hash("install.ps1", std::string(63, 'a') + "g"), k);
         },
         [](const DistServer&) { return std::string("platform.json 的 sha256.install.ps1 不是 sha256"); }},
        {"missing install.ps1",
         [](DistServer& s, const DistKey& k, std::string&) { s.put_manifest("", with_hash("install.ps1", ""), k); },
         [](const DistServer&) { return std::string("platform.json 缺 sha256.install.ps1"); }},
        {"version twice",
         [](DistServer& s, const DistKey& k, std::string&) {
             // The parser has to refuse duplicate keys rather than keep the first or last.
             // Otherwise a signed file could be read as two versions.
             s.put_manifest("",
                            fmt::format(R"({{"version": "1.10.0", "version": "1.11.0", "min_desktop": "1.9.0", )"
                                        R"("sha256": {{"install.sh": "{}", "install.ps1": "{}", "wheel": "{}"}}}})",
                                        sh_hash, ps1_hash, wheel_hash),
                            k);
         },
         [](const DistServer&) { return std::string("platform.json 读不出：duplicate field `version`"); }, false},
        {"not JSON at all",
         [](DistServer& s, const DistKey& k, std::string&) { s.put_manifest("", "<html>moved</html>", k); },
         [](const DistServer&) { return std::string("platform.json 读不出：syntax error"); }, false},
        {"version 2.0",
         [](DistServer& s, const DistKey& k, std::string&) {
             // The signature and hashes are all valid here, so only the two-part version string
             // makes it fail.
             s.put_manifest("", manifest_json("2.0", "1.9.0", sh_hash, ps1_hash, wheel_hash), k);
         },
         [](const DistServer&) { return std::string("看不懂的版本号：2.0"); }},
        {"min_desktop unreadable, kept as written",
         [](DistServer& s, const DistKey& k, std::string&) {
             // The spaces around 1.9 stay in the message, showing that the text is reported
             // unchanged, not trimmed.
             s.put_manifest("", manifest_json("1.10.0", " 1.9 ", sh_hash, ps1_hash, wheel_hash), k);
         },
         [](const DistServer&) { return std::string("看不懂的版本号： 1.9 "); }},
        // Security: what an attacker on the path or on the server could try.
        {"signed with another key",
         [](DistServer& s, const DistKey&, std::string&) { s.put_manifest("", good_json(), make_dist_key()); },
         [](const DistServer&) { return std::string("platform.json 的签名对不上：signed with key "); }, false},
        {"trusted comment edited",
         [](DistServer& s, const DistKey& k, std::string&) {
             // The trusted comment is signed separately from the file. Editing it leaves the file
             // signature valid, so only the comment check can fail.
             auto text = k.sign(good_json(), "version:1.10.0");
             auto at = text.find("version:1.10.0");
             // Both strings are 14 characters, 8 for "version:" plus 6 for the number, so the rest
             // of the signature text keeps its offsets.
             text.replace(at, 14, "version:9.99.0");
             s.put("platform.json", good_json());
             s.put("platform.json.sig", base64_encode(text));
         },
         [](const DistServer&) {
             return std::string("platform.json 的签名对不上：the signature of the trusted comment does not hold");
         }},
        {"a genuine signature of another manifest",
         [](DistServer& s, const DistKey& k, std::string&) {
             // This is a real signature from the right key, but over different bytes. A valid
             // signature only counts for the file it was made over.
             s.put("platform.json", good_json("1.9.5"));
             s.put("platform.json.sig", base64_encode(k.sign(good_json("1.10.0"))));
         },
         [](const DistServer&) {
             return std::string("platform.json 的签名对不上：the signature does not match the file");
         }},
        {"a legacy signature whose algorithm was relabelled prehashed",
         [](DistServer& s, const DistKey& k, std::string&) {
             auto text = k.sign(good_json(), std::nullopt, false);
             // These lines cut out the second line of the signature text, the base64 blob that
             // holds the algorithm, key id and signature.
             auto lines_at = text.find('\n') + 1;
             auto line_end = text.find('\n', lines_at);
             auto blob = *base64_decode(text.substr(lines_at, line_end - lines_at));
             // In minisign the first two bytes name the algorithm: "Ed" is legacy and "ED" is
             // prehashed. Setting byte 1 to 'D' makes the verifier hash the file first, so the
             // legacy signature no longer matches.
             blob[1] = 'D';
             text.replace(lines_at, line_end - lines_at, base64_encode(std::span<const std::uint8_t>(blob)));
             s.put("platform.json", good_json());
             s.put("platform.json.sig", base64_encode(text));
         },
         [](const DistServer&) {
             return std::string("platform.json 的签名对不上：the signature does not match the file");
         }},
    };
    // Each case starts from a clean server: no behaviours, no request log, an empty file root, and
    // the good key text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_behaviours();
        server.clear_requests();
        fs::remove_all(server.root());
        fs::create_directories(server.root());
        std::string key_text = key.public_base64();
        c.arrange(server, key, key_text);
        auto got = fetch(server.base(), key_text);
        // ASSERT stops the whole test at the first case that unexpectedly succeeds. SCOPED_TRACE
        // names that case.
        ASSERT_FALSE(got.has_value());
        if (c.exact)
            EXPECT_EQ(got.error(), c.reason(server));
        else
            EXPECT_TRUE(got.error().starts_with(c.reason(server))) << got.error();
    }
}

TEST_F(FetchManifest, AnUpperCaseHashIsAcceptedAndKeptInLowerCase) {
    std::string upper = sh_hash;
    // The cast to unsigned char keeps std::toupper defined for any byte value.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    server.put_manifest("", with_hash("install.sh", upper), key);
    auto manifest = fetch();
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    // The stored hash is compared against the lower-case original, so the fetch has normalised the
    // case.
    EXPECT_EQ(manifest->install_sh_sha256, sh_hash);
}

// Unknown top-level keys, nested values of any type, and an unknown sha256 entry with a non-hash
// value are all passed over. Only the three named hashes are checked.
TEST_F(FetchManifest, AnExtraKeyIsIgnored) {
    server.put_manifest(
        "",
        fmt::format(R"({{"notes": "快一些", "version": "1.10.0", "min_desktop": "1.9.0", "size": [1, {{"a": null}}], )"
                    R"("sha256": {{"install.sh": "{}", "install.ps1": "{}", "wheel": "{}", "install.bat": "x"}}}})",
                    sh_hash, ps1_hash, wheel_hash),
        key);
    auto manifest = fetch();
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    EXPECT_EQ(manifest->wheel_sha256, wheel_hash);
}

TEST_F(FetchManifest, AnEmptyKeyIsOnlyNoticedAfterBothFilesArrived) {
    server.put_manifest("", good_json(), key);
    // An empty key is passed in while both files are served correctly.
    auto got = fetch(server.base(), "");
    EXPECT_EQ(got, std::unexpected(std::string("公钥读不出：public key: empty")));
    auto requests = server.requests();
    std::sort(requests.begin(), requests.end());
    // Both files were still requested, so the key is read only after the downloads finish.
    EXPECT_EQ(requests, (std::vector<std::string>{"platform.json", "platform.json.sig"}));
}

TEST_F(FetchManifest, AServerThatIsOfflineNamesTheFileThatFailed) {
    // Nothing listens on this port. Both files are requested, and either may fail first, so the
    // check accepts a reason naming either one.
    const auto base = fmt::format("https://127.0.0.1:{}/dist/", dead_port());
    auto got = fetch(base, key.public_base64());
    ASSERT_FALSE(got.has_value());
    const bool names_one = got.error().starts_with("取不到 " + base + "platform.json：") ||
                           got.error().starts_with("取不到 " + base + "platform.json.sig：");
    EXPECT_TRUE(names_one) << got.error();
}

TEST_F(FetchManifest, AServerNotTrustedIsRefused) {
    server.put_manifest("", good_json(), key);
    // No test authority: the certificate does not verify against the system's store.
    EnvOverride system_store{"SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt"};
    auto got = fetch();
    ASSERT_FALSE(got.has_value());
    // This prefix has no colon, so it also matches the .sig URL, and either file's failure passes.
    EXPECT_TRUE(got.error().starts_with("取不到 " + server.base() + "platform.json")) << got.error();
}

// The deadline covers both files and their bodies: a request that never answers, and one
// that answers too slowly to finish in time, both end at about 4 seconds.
// A body without end and a redirect to plain http: with the other downloads, in update_test.

// A redirect that stays on https is followed.
TEST_F(FetchManifest, ARedirectThatStaysOnHttpsIsFollowed) {
    server.put_manifest("", good_json(), key);
    server.put("moved/platform.json", good_json());
    // The signature stays at its original path. Only the manifest request is redirected, to
    // another https URL on the same server.
    server.redirect("platform.json", server.url("moved/platform.json"));
    auto moved = fetch();
    EXPECT_TRUE(moved.has_value()) << moved.error();
}

// The deadline is the test's own (a second), and the reason names it; the shell's own is
// four seconds.
TEST_F(FetchManifest, BothFilesMustArriveWithinTheDeadline) {
    // Each row makes one file miss the deadline, while the other file is served normally by
    // put_manifest.
    struct Case {
        const char* name;
        std::function<void(DistServer&)> arrange;
    } cases[] = {
        {"signature hangs", [](DistServer& s) { s.hang("platform.json.sig"); }},
        {"manifest hangs", [](DistServer& s) { s.hang("platform.json"); }},
        // 4 KiB in 16-byte pieces, 50 ms apart: about 13 seconds.
        {"manifest body too slow",
         [](DistServer& s) {
             // The padding is JSON whitespace, so the body is still valid. Only its pace can make
             // it fail.
             s.put("platform.json", good_json() + std::string(4096, ' '));
             s.slow("platform.json", 50ms);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_behaviours();
        server.put_manifest("", good_json(), key);
        c.arrange(server);
        // The reason names platform.json even when it is the signature that hangs, and states the
        // deadline that was passed in.
        EXPECT_EQ(fetch(server.base(), key.public_base64(), 1s),
                  std::unexpected(std::string("1 秒内没取到 platform.json")));
    }
    server.clear_behaviours();
    server.put_manifest("", good_json(), key);
    server.hang("platform.json.sig");
    // Without a deadline argument the default applies, and the reason reports 4 seconds.
    EXPECT_EQ(fetch(), std::unexpected(std::string("4 秒内没取到 platform.json")));
}

// ---------------------------------------------------------------------------------------
// The newest manifest of the distribution base, with the shell's own record and state.

class NewestManifest : public ShellTest {
protected:
    TestNetwork network;
    DistServer server;
    DistKey key = make_dist_key();

    // Points the shell at this fixture's server. Tests that need another base replace dist_base
    // after SetUp.
    void SetUp() override {
        ShellTest::SetUp();
        shell().dist_base = parse_url(server.base());
    }

    // Clears the logs first, so startup_logs() reports only what this call logged.
    std::optional<Manifest> newest() {
        clear_logs();
        return rt::block_on(fetch_newest_manifest(shell(), read_shipped_key(key.public_base64())));
    }
    // Reads the state file fresh on each call and gives the remembered entry as text, "<version>
    // <base>". It returns nullopt when nothing is remembered.
    std::optional<std::string> remembered() {
        auto seen = read_remembered(shell().state_file).newest_manifest;
        if (!seen) return std::nullopt;
        return seen_manifest_text(*seen);
    }
    // Written as the file's own bytes: a text the shell would never write must reach it too.
    void remember(const std::string& text) {
        // The state file's folder may not exist yet in a fresh shell directory.
        std::filesystem::create_directories(shell().state_file.path.parent_path());
        std::ofstream(shell().state_file.path, std::ios::binary | std::ios::trunc)
            << fmt::format(R"({{"newest_manifest": {}}})", json::quote(text));
    }
    // Keeps only startup records, formatted as "LEVEL message" so whole lines can be compared.
    std::vector<std::string> startup_logs() {
        std::vector<std::string> out;
        for (const auto& r : logged())
            if (r.target == "lumexa::startup") out.push_back(fmt::format("{} {}", log::level_word(r.level), r.message));
        return out;
    }
};

TEST_F(NewestManifest, MovesForwardAndNeverBackForOneBase) {
    const std::string base = server.base();

    server.put_manifest("", good_json("1.10.0"), key);
    auto first = newest();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(fmt_version(first->version), "1.10.0");
    // The remembered text pairs the version with the exact base URL, separated by one space.
    EXPECT_EQ(remembered(), "1.10.0 " + base);
    EXPECT_EQ(startup_logs(), (std::vector<std::string>{"INFO manifest.ok version=1.10.0 min_desktop=1.9.0"}));

    // The same version again: accepted, and the file is not written. Written in a form of
    // our own, so a save would show as the file's usual form.
    const std::string compact = fmt::format(R"({{"newest_manifest":"1.10.0 {}","port":4321}})", base);
    { std::ofstream(shell().state_file.path, std::ios::binary | std::ios::trunc) << compact; }
    // The same version is fetched again. It is accepted, and the byte-for-byte check below shows
    // the file was not rewritten.
    auto again = newest();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(testing::read_file(shell().state_file.path), compact);
    EXPECT_TRUE(has_log("lumexa::startup", "manifest.ok version=1.10.0"));

    // An older version than the one remembered for this base is refused with a warning. The file
    // is again left unchanged.
    server.put_manifest("", good_json("1.9.5"), key);
    EXPECT_FALSE(newest().has_value());
    EXPECT_EQ(startup_logs(),
              (std::vector<std::string>{
                  "WARN manifest.unavailable reason=最新的 platform.json 写的是 1.9.5，比见过的 1.10.0 旧"}));
    EXPECT_EQ(testing::read_file(shell().state_file.path), compact);

    // A post release of 1.10.0 counts as newer than 1.10.0, so it is accepted and remembered.
    server.put_manifest("", good_json("1.10.0-post.1"), key);
    auto post = newest();
    ASSERT_TRUE(post.has_value());
    EXPECT_EQ(remembered(), "1.10.0-post.1 " + base);
    // Only the one field changed.
    EXPECT_EQ(read_remembered(shell().state_file).port, 4321);
}

TEST_F(NewestManifest, AnotherBaseCountsAsNeverSeen) {
    // 1.10.0 is remembered for the root base only.
    remember("1.10.0 " + server.base());
    // Same server, another folder: another distribution base, as a changed ORVANE_DIST gives.
    const std::string other = server.base() + "mirror/";
    shell().dist_base = parse_url(other);
    // 1.9.5 is older than the remembered 1.10.0, but it is accepted because the remembered entry
    // belongs to another base.
    server.put_manifest("mirror/", good_json("1.9.5"), key);
    auto got = newest();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(fmt_version(got->version), "1.9.5");
    EXPECT_EQ(remembered(), "1.9.5 " + other);
}

TEST_F(NewestManifest, PreReleasesAreRefusedEvenWithNothingSeen) {
    // These are one pre-release in each spelling the version parser takes. Each is refused with
    // nothing remembered, so the refusal does not depend on an earlier version.
    for (const char* version : {"1.11.0-rc.1", "1.11.0a1", "1.11.0b2", "1.11.0.dev3"}) {
        SCOPED_TRACE(version);
        server.put_manifest("", good_json(version), key);
        EXPECT_FALSE(newest().has_value());
        // The warning shows the version in its formatted form, so the expected text is built
        // through the same parse and format.
        const auto shown = fmt_version(*parse_version(version));
        EXPECT_EQ(
            startup_logs(),
            (std::vector<std::string>{"WARN manifest.unavailable reason=最新的 platform.json 写的是预发布 " + shown}));
        // A refused manifest leaves the state without a remembered entry.
        EXPECT_EQ(remembered(), std::nullopt);
    }
    server.put_manifest("", good_json("1.10.0-post.1"), key);
    EXPECT_TRUE(newest().has_value());
    EXPECT_EQ(remembered(), "1.10.0-post.1 " + server.base());
}

TEST_F(NewestManifest, AnUnusableRememberedTextCountsAsNothingSeen) {
    const std::string base = server.base();
    // The five texts are: a version with no base, no separator, an unreadable version, two spaces,
    // and the base without its trailing slash. Each must count as nothing seen, so the older 1.9.5
    // is accepted.
    for (std::string text : {std::string("1.10.0"), "1.10.0" + base, "x.y " + base, "1.10.0  " + base,
                             "1.10.0 " + base.substr(0, base.size() - 1)}) {
        SCOPED_TRACE(text);
        // remember() truncates the file, so each text replaces the one before.
        remember(text);
        server.put_manifest("", good_json("1.9.5"), key);
        auto got = newest();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(remembered(), "1.9.5 " + base);
        EXPECT_EQ(startup_logs(), (std::vector<std::string>{"INFO manifest.ok version=1.9.5 min_desktop=1.9.0"}));
    }
}

TEST_F(NewestManifest, AFailedFetchIsLoggedWithItsReason) {
    server.put_manifest("", good_json(), key);
    server.answer_status("platform.json.sig", 404);
    EXPECT_FALSE(newest().has_value());
    EXPECT_EQ(
        startup_logs(),
        (std::vector<std::string>{fmt::format("WARN manifest.unavailable reason=取不到 {}：the server answered 404",
                                              server.url("platform.json.sig"))}));
    // A failed fetch remembers nothing.
    EXPECT_EQ(remembered(), std::nullopt);

    server.clear_behaviours();
    // A fresh key signs the manifest while the shell still holds the old public key, so
    // verification fails on the key id.
    server.put_manifest("", good_json(), make_dist_key());
    EXPECT_FALSE(newest().has_value());
    // Exactly one warning, because newest() cleared the logs before this fetch.
    ASSERT_EQ(startup_logs().size(), 1u);
    EXPECT_TRUE(
        startup_logs()[0].starts_with("WARN manifest.unavailable reason=platform.json 的签名对不上：signed with key "))
        << startup_logs()[0];
}

TEST_F(NewestManifest, APlainHttpBaseIsRefusedBeforeAnyRequest) {
    server.put_manifest("", good_json(), key);
    // The server's own address with the scheme the rule refuses.
    const std::string plain = fmt::format("http://127.0.0.1:{}/dist", server.port());
    // dist_base_from refuses the http scheme and stores the error in dist_base instead of a URL.
    shell().dist_base = dist_base_from(plain);
    ASSERT_FALSE(shell().dist_base.has_value());
    EXPECT_EQ(shell().dist_base.error(), fmt::format("ORVANE_DIST 只认 https，这里是 http：{}", plain));

    // With no usable base, newest() sends no request, logs no startup line, and writes no state.
    EXPECT_FALSE(newest().has_value());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(startup_logs().empty());
    EXPECT_EQ(remembered(), std::nullopt);
}

}  // namespace
}  // namespace lumexa
