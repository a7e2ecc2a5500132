// The whole road of a launch, headless: the recording desktop, the real stand-in platform
// tool installed by a real install script from the real HTTPS distribution server, with
// manifests signed by a key the shell under test trusts. Each launch is a fresh
// application on the same folders, as a new process of the shell would be.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "record/config.hpp"
#include "record/app.hpp"
#include "record/shell.hpp"
#include "record/splash.hpp"
#include "record/state.hpp"
#include "base/digest.hpp"
#include "children/shutdown.hpp"
#include "desktop/fake/fake_desktop.hpp"
#include "dist/dist_server.hpp"
#include "lifecycle/startup.hpp"
#include "support/https_server.hpp"
#include "support/recording_sink.hpp"
#include "support/shell_fixture.hpp"
#include "support/temp_dir.hpp"
#include "entry/setup.hpp"
#include "children/serve.hpp"

namespace lumexa::testing {

// One run of the shell: set up on the recording desktop, its start-up started by hand.
struct Launch {
    Launch(const std::filesystem::path& root, const AppContext& context, bool start = true) : app(desktop, context) {
        desktop.use_root(root);
        app.startup_at_setup = false;
        auto ok = setup_shell(app);
        EXPECT_TRUE(ok.has_value()) << (ok ? std::string() : ok.error());
        if (!ok) return;
        splash_attach(shell().splash, channel);
        if (start) start_startup(app);
    }
    ~Launch() { end_application(app, std::chrono::seconds(60), std::chrono::seconds(2)); }
    Shell& shell() { return app.shell(); }

    // Waits for the start-up under way to end.
    bool finished(std::chrono::milliseconds limit = hang_guard) {
        return eventually([&] { return !shell().starting.load(); }, limit);
    }
    // The statuses the splash page was shown after it attached, in order (a reset shows its
    // own).
    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        auto sent = channel->sent();
        if (!sent.empty()) sent.erase(sent.begin());  // what the page saw on attaching
        for (const auto& text : sent) {
            auto m = nlohmann::json::parse(text);
            if (m["kind"] == "status") out.push_back(m["text"]);
            if (m["kind"] == "snapshot") out.push_back(m["status"]);
        }
        return out;
    }
    // A page attached anew (the service took the old one's place in the window).
    void reattach() {
        channel = std::make_shared<RecordingChannel>();
        splash_attach(shell().splash, channel);
    }
    std::optional<Problem> problem() { return shell().splash.copy().problem; }
    std::optional<std::string> service_url() {
        auto s = current_service(app);
        if (!s) return std::nullopt;
        return std::string(s->url.buffer());
    }
    Remembered remembered() { return read_remembered(shell().state_file); }

    FakeDesktop desktop;
    App app;
    std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
};

class RoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        context.config.updater.pubkey = pubkey;
        context.config.updater.endpoint = endpoint;
        clear_logs();
    }
    void TearDown() override { clear_logs(); }

    // Publishes a platform version: its install script (which installs a launcher of the
    // stand-in tool reporting that version) and its signed manifest, in its own folder and,
    // unless told otherwise, as the newest one at the base.
    // Publishes a platform version: its install script (which installs a launcher of the
    // stand-in tool reporting that version, with `launcher_extra` as shell lines before it
    // runs the tool) and its signed manifest, in its own folder and, unless told otherwise,
    // as the newest one at the base.
    void publish(const std::string& version, const std::string& min_desktop = "1.9.0", bool newest = true,
                 const std::string& launcher_extra = "") {
        const std::string script = install_script(version, launcher_extra);
        server.put(version + "/install.sh", script);
        const std::string json =
            manifest_json(version, min_desktop, sha256_hex(script).value(), unused_hash, unused_hash);
        server.put_manifest(version + "/", json, key);
        if (newest) server.put_manifest("", json, key);
    }
    std::string install_script(const std::string& version, const std::string& launcher_extra) const {
        return fmt::format(
            "#!/bin/sh\nset -e\nmkdir -p \"$ORVANE_HOME/bin\"\n"
            "printf '  \u2713 platform  {v}\\n'\n"
            "cat > \"$ORVANE_HOME/bin/orvane\" <<'LAUNCHER'\n#!/bin/sh\n{extra}\n"
            "ORVANE_FAKE_VERSION={v} exec {fake} \"$@\"\nLAUNCHER\n"
            "chmod +x \"$ORVANE_HOME/bin/orvane\"\n",
            fmt::arg("extra", launcher_extra), fmt::arg("v", version), fmt::arg("fake", LUMEXA_ORVANE_FAKE));
    }
    // A platform tool of the test's own making, given through ORVANE_DESKTOP_CLI.
    std::filesystem::path write_cli(const std::string& extra) const {
        auto path = root.path() / "source-cli";
        std::ofstream(path) << fmt::format("#!/bin/sh\n{}\nexec {} \"$@\"\n", extra, LUMEXA_ORVANE_FAKE);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }
    std::unique_ptr<Launch> launch(bool start = true) { return std::make_unique<Launch>(root.path(), context, start); }
    std::filesystem::path platform_home() const { return root.path() / "platform"; }

    TempDir root;
    DistServer server;
    DistKey key = make_dist_key();
    std::string pubkey = key.public_base64();
    std::string endpoint = server.url("desktop/latest.json");
    std::string unused_hash = sha256_hex("not shipped").value();
    EnvOverride trust{"SSL_CERT_FILE", TestCa::shared().ca_file().string()};
    EnvOverride dist{"ORVANE_DIST", server.base()};
    EnvOverride home{"ORVANE_HOME", (root.path() / "platform").string()};
    EnvOverride cli{"ORVANE_DESKTOP_CLI", std::nullopt};
    // The login-shell probe has tests of its own; here a quick login shell keeps a user's
    // slow start files from costing each launch the probe's whole time limit.
    EnvOverride login_shell{"SHELL", "/bin/sh"};
    AppContext context = build_app_context(embedded_asset_table());
};

}  // namespace lumexa::testing
