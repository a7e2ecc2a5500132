// A shell set up on the recording desktop, in a fresh folder, for tests of what the core
// does with it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "record/config.hpp"
#include "record/app.hpp"
#include "record/shell.hpp"
#include "children/shutdown.hpp"
#include "desktop/fake/fake_desktop.hpp"
#include "support/https_server.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"
#include "entry/setup.hpp"

namespace lumexa::testing {

// A page channel that keeps what it was sent, and can be told to fail.
class RecordingChannel final : public PageChannel {
public:
    bool send(const std::string& json) override {
        std::lock_guard lock(lock_);
        if (fail) return false;
        sent_.push_back(json);
        return true;
    }
    std::vector<std::string> sent() {
        std::lock_guard lock(lock_);
        return sent_;
    }
    bool fail = false;

private:
    std::mutex lock_;
    std::vector<std::string> sent_;
};

// What the shell's exit does, for an application a test made: a start-up the test set off
// ends first (it holds the application), whatever was left running is stopped, and no task
// of the application may still run when the test's objects go.
inline void end_application(App& app, std::chrono::milliseconds startup_limit, std::chrono::milliseconds grace) {
    auto shell = app.try_shell();
    if (!shell) return;
    shell->quitting.store(true);
    eventually([&] { return !shell->starting.load(); }, startup_limit);
    rt::block_on(shutdown_children(children_of(app), grace));
    EXPECT_TRUE(eventually([&] { return app.tasks_in_flight() == 0; }))
        << app.tasks_in_flight() << " tasks of the application still running";
}

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"ORVANE_HOME", "ORVANE_DESKTOP_CLI"}) unsetenv(v);
        // Nothing a test starts by accident may reach the real distribution server: a test
        // that needs one sets shell().dist_base to its own.
        setenv("ORVANE_DIST", "http://127.0.0.1:9/unused/", 1);
        desktop.use_root(root.path());
        // Each test starts what it needs itself; a start-up of its own would race with it.
        app.startup_at_setup = false;
        ASSERT_TRUE(setup_shell(app).has_value());
        clear_logs();
    }
    void TearDown() override {
        end_application(app, std::chrono::seconds(30), std::chrono::seconds(1));
        unsetenv("ORVANE_DIST");
    }
    Shell& shell() { return app.shell(); }

    TempDir root;
    FakeDesktop desktop;
    AppContext context = build_app_context(embedded_asset_table());
    App app{desktop, context};
};

}  // namespace lumexa::testing
