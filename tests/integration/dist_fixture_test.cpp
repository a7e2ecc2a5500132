// The distribution server fixture and its keys, checked against the real tools: what it
// signs the `minisign` tool accepts, what the tool signs with its secret file verifies, and
// each misbehaviour reaches a real HTTPS client as the tests that use it expect.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/http.hpp"
#include "base/minisign.hpp"
#include "base/runtime.hpp"
#include "dist/dist_server.hpp"
#include "support/https_server.hpp"
#include "support/minisign_keys.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace lumexa {
namespace {

using namespace std::chrono_literals;
using namespace lumexa::testing;
namespace fs = std::filesystem;

// Views the text's own bytes without copying them, so the span is only valid while the string it
// points into lives; every caller passes a named std::string that outlives the verify call.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Binary mode writes the bytes exactly as given, and the temporary stream is flushed and closed at
// the end of the statement, so the file is complete before the tool or a reader opens it; write
// errors are not reported.
void write_whole(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The same manifest bytes cross both ways between our signing and verifying code and the minisign
// tool, so a format difference on either side fails here.
TEST(DistKey, ItsSignaturesAreTheToolsSignatures) {
    TempDir dir;
    auto key = make_dist_key();
    key.write_public(dir.path() / "key.pub");
    key.write_secret(dir.path() / "key.sec");
    // The tool helpers read the key from these two files, not from the in-memory `key`, so this
    // also checks what write_public and write_secret put on disk.
    const MinisignKey as_tool{dir.path() / "key.pub", dir.path() / "key.sec"};
    const std::string manifest = manifest_json("1.10.0", "1.9.0", fake_sha256("a"), fake_sha256("b"), fake_sha256("c"));
    write_whole(dir.path() / "platform.json", manifest);

    // Ours, checked by the tool, in both forms.
    EXPECT_TRUE(minisign_tool_verifies(as_tool, dir.path() / "platform.json", key.sign(manifest)));
    EXPECT_TRUE(
        minisign_tool_verifies(as_tool, dir.path() / "platform.json", key.sign(manifest, "version:1.10.0", false)));
    // The tool is not merely lenient: a signature of other bytes is refused.
    EXPECT_FALSE(minisign_tool_verifies(as_tool, dir.path() / "platform.json", key.sign(manifest + " ")));

    // The tool's, made with our secret-key file, checked by our verifier.
    auto tool_signature = minisign_sign_file(as_tool, dir.path() / "platform.json", "made by the tool");
    // Our side checks through the parsed public text of the same key, so the tool's signature must
    // verify against what make_dist_key produced.
    auto public_key = parse_public_key(key.public_text());
    ASSERT_TRUE(public_key.has_value()) << public_key.error().text;
    auto verified = verify(*public_key, bytes_of(manifest), tool_signature);
    ASSERT_TRUE(verified.has_value()) << verified.error().text;
    EXPECT_EQ(verified->trusted_comment, "made by the tool");

    // The base64 form is what the bundle configuration holds: one line, the whole file.
    auto decoded = decode_base64_text("公钥", key.public_base64());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, key.public_text());
    // The configuration holds this as one line, so a newline anywhere in the encoding would break
    // it.
    EXPECT_EQ(key.public_base64().find('\n'), std::string::npos);
}

// One reader must take both our own secret-file format and the one the tool writes.
TEST(DistKey, ReadsBackItsSecretFileAndTheToolsOwn) {
    TempDir dir;
    auto key = make_dist_key();
    key.write_secret(dir.path() / "key.sec");
    auto back = read_dist_key(dir.path() / "key.sec");
    EXPECT_EQ(back.key_id, key.key_id);
    EXPECT_EQ(back.public_key, key.public_key);
    EXPECT_EQ(back.secret_key, key.secret_key);

    // The key is made by the tool under the name "tool"; equal public text shows the reader
    // recovers the public key the tool wrote beside the secret.
    auto tool_key = make_minisign_key(dir.path(), "tool");
    auto from_tool = read_dist_key(tool_key.secret_file);
    EXPECT_EQ(from_tool.public_text(), tool_key.public_text());
}

// Members are built in declaration order, so the certificate trust and the cleared proxies are in
// place before the client and server exist, and destruction runs in reverse, so the server stops
// before the environment is restored.
class DistServerTest : public ::testing::Test {
protected:
    // Points the client at the shared test CA, which it needs to accept the server's certificate.
    EnvOverride trust{"SSL_CERT_FILE", TestCa::shared().ca_file().string()};
    // Proxy variables are removed so requests to the loopback server go to it directly.
    EnvOverride p1{"https_proxy", std::nullopt}, p2{"HTTPS_PROXY", std::nullopt}, p3{"all_proxy", std::nullopt},
        p4{"ALL_PROXY", std::nullopt};
    // No user agent is sent, and connecting is bounded at five seconds.
    std::shared_ptr<HttpClient> client =
        *HttpClient::create(HttpOptions{.user_agent = std::nullopt, .connect_timeout = 5s});
    DistServer server;

    // Runs the asynchronous GET to completion on the test thread; `rel` is resolved against the
    // server's base, and the options apply to this request only.
    std::expected<HttpResponse, HttpError> get(const std::string& rel, HttpRequestOptions options = {}) {
        return rt::block_on(http_get(*client, server.url(rel), std::move(options)));
    }
};

// Requests are recorded as paths relative to the base folder, in the order they arrive.
TEST_F(DistServerTest, ServesTheFolderAndRecordsEachRequest) {
    EXPECT_TRUE(server.base().ends_with("/dist/"));
    server.put("1.10.0/install.sh", "#!/bin/sh\necho hi\n");
    auto got = get("1.10.0/install.sh");
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->body, "#!/bin/sh\necho hi\n");

    auto missing = get("nothing.json");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().status, 404);
    // The folder is the limit of what is served.
    EXPECT_FALSE(get("../../etc/passwd").has_value());

    EXPECT_EQ(server.requests()[0], "1.10.0/install.sh");
    EXPECT_EQ(server.requests()[1], "nothing.json");
}

// put_manifest serves the JSON and its signature, the signature base64-encoded under
// platform.json.sig; decoding then verifying shows the trusted comment is carried through.
TEST_F(DistServerTest, SignedManifestVerifiesWithTheKey) {
    auto key = make_dist_key();
    const auto json = manifest_json("1.10.0", "1.9.0", fake_sha256("a"), fake_sha256("b"), fake_sha256("c"));
    server.put_manifest("1.10.0/", json, key, "version:1.10.0");
    auto sig_b64 = get("1.10.0/platform.json.sig");
    ASSERT_TRUE(sig_b64.has_value());
    auto sig_text = decode_base64_text("platform.json.sig", sig_b64->body);
    ASSERT_TRUE(sig_text.has_value());
    auto verified = verify(*parse_public_key(key.public_text()), bytes_of(json), *sig_text);
    ASSERT_TRUE(verified.has_value()) << verified.error().text;
    EXPECT_EQ(verified->trusted_comment, "version:1.10.0");
}

// Each behaviour is set on the same path just before the next request, and the expectations assume
// the newest setting is what that request meets; clear_behaviours brings back plain serving of the
// stored body.
TEST_F(DistServerTest, EachMisbehaviourReachesTheClient) {
    // 2000 bytes leaves room for a cut at 100 to be clearly short and for slow delivery to arrive
    // in many chunks.
    const std::string body(2000, 'x');
    server.put("f", body);

    server.answer_status("f", 503);
    auto refused = get("f");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().status, 503);

    server.cut_after("f", 100);
    auto cut = get("f");
    ASSERT_FALSE(cut.has_value()) << "a body cut short must not pass as whole";
    // A kind other than status shows the failure came from the broken transfer, not from an HTTP
    // status.
    EXPECT_NE(cut.error().kind, HttpErrorKind::status);

    server.slow("f", 1ms);
    std::size_t pieces = 0;
    auto slow = get("f", {.on_chunk = [&](const HttpChunk&) { ++pieces; }});
    ASSERT_TRUE(slow.has_value()) << slow.error().text;
    // More than ten chunks shows the slowed body arrives in pieces rather than at once.
    EXPECT_GT(pieces, 10u);

    server.hang("f");
    // The hang never answers, so only the 300 ms per-request timeout ends the call.
    auto hung = get("f", {.timeout = 300ms});
    ASSERT_FALSE(hung.has_value());
    EXPECT_EQ(hung.error().kind, HttpErrorKind::timeout);

    server.clear_behaviours();
    auto whole = get("f");
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->body, body);
}

TEST(DistServerLife, ADestroyedServerReleasesAHangingRequest) {
    EnvOverride trust{"SSL_CERT_FILE", TestCa::shared().ca_file().string()};
    auto client = *HttpClient::create(HttpOptions{});
    // Held in a unique_ptr so it can be destroyed on another thread while both requests are still
    // open.
    auto server = std::make_unique<DistServer>();
    server->put("f", "x");
    server->hang("f");
    // The slow behaviour is set before the path has content, so it must not depend on the file
    // being there first.
    server->slow("g", 10s);
    server->put("g", "y");
    // Both requests run concurrently with the test thread, each with a 20 s timeout far above the
    // 5 s waits below.
    auto hanging = rt::spawn_future(http_get(*client, server->url("f"), {.timeout = 20s}));
    auto slow = rt::spawn_future(http_get(*client, server->url("g"), {.timeout = 20s}));
    // The first request opens the HTTP library and both meet TLS: slow under a sanitizer on
    // two busy cores.
    ASSERT_TRUE(eventually([&] { return server->requests().size() == 2; }));
    // Joining the server's threads must not wait for the hanging handlers.
    auto destroyed = std::async(std::launch::async, [&] { server.reset(); });
    EXPECT_EQ(destroyed.wait_for(5s), std::future_status::ready);
    // Finishing within 5 s, well before the 20 s timeouts, shows the requests ended because the
    // server went away.
    EXPECT_EQ(hanging.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(slow.wait_for(5s), std::future_status::ready);
}

// The program form, as scripts drive it: a key, a signature, a CA and a server that stops on
// SIGTERM.
TEST(DistTool, KeygenSignCaAndServe) {
    TempDir dir;
    // Runs the tool through the shell and returns the raw status, 0 on success; paths are
    // single-quoted in the arguments so spaces in the temp path survive.
    auto run = [](const std::string& args) {
        return std::system((std::string(LUMEXA_DIST_TOOL) + " " + args).c_str());
    };
    const auto d = dir.path().string();
    ASSERT_EQ(run("keygen '" + d + "/keys'"), 0);
    ASSERT_EQ(run("ca '" + d + "/tls'"), 0);
    fs::create_directories(dir.path() / "root");
    const auto json = manifest_json("1.10.0", "1.9.0", fake_sha256("a"), fake_sha256("b"), fake_sha256("c"));
    write_whole(dir.path() / "root/platform.json", json);
    ASSERT_EQ(run("sign '" + d + "/keys' '" + d + "/root/platform.json'"), 0);

    // key.pub.b64 is the one-line base64 form; decoding yields the public text that
    // parse_public_key takes.
    auto key = decode_base64_text("公钥", read_file(dir.path() / "keys/key.pub.b64"));
    ASSERT_TRUE(key.has_value());
    auto sig = decode_base64_text("platform.json.sig", read_file(dir.path() / "root/platform.json.sig"));
    ASSERT_TRUE(sig.has_value());
    EXPECT_TRUE(verify(*parse_public_key(*key), bytes_of(json), *sig).has_value());

    std::vector<std::string> args{LUMEXA_DIST_TOOL,    "serve", "--root",           d + "/root",   "--cert",
                                  d + "/tls/cert.pem", "--key", d + "/tls/key.pem", "--port-file", d + "/port"};
    // posix_spawn wants mutable, null-terminated char pointers; they point into `args`, which must
    // outlive the call.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = d + "/serve.log";
    // Standard output goes to the log file and standard error is duplicated onto it, so the
    // failure message below shows both streams.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int spawned = posix_spawn(&pid, LUMEXA_DIST_TOOL, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    // Kills and reaps the child on any early return, such as a failed ASSERT, so no server
    // outlives the test; a pid of zero or below disables it.
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid <= 0) return;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    };
    // In place: a temporary Reap would kill the server on its way into the optional.
    std::optional<Reap> reap(std::in_place, pid);
    // On failure the lambda reports waitpid with WNOHANG, which returns 0 while the child is still
    // running, plus its exit status and log.
    ASSERT_TRUE(eventually([&] { return fs::exists(dir.path() / "port"); })) << [&] {
        int st = 0;
        auto r = waitpid(pid, &st, WNOHANG);
        return fmt::format("waitpid {} status {:#x}: {}", r, st, read_file(log));
    }();
    const auto port = std::stoi(read_file(dir.path() / "port"));

    // The client must trust the CA the tool generated, not the shared test CA.
    EnvOverride trust{"SSL_CERT_FILE", d + "/tls/ca.pem"};
    auto client = *HttpClient::create(HttpOptions{});
    auto got = rt::block_on(http_get(*client, fmt::format("https://127.0.0.1:{}/dist/platform.json", port)));
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->body, json);

    // SIGTERM asks the server to stop, and polling waitpid with WNOHANG reaps it and fills
    // `status`.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
    // Disarmed after reaping, so the destructor sends no SIGKILL to a pid that may already be
    // reused.
    reap->pid = -1;
    reap.reset();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace lumexa
